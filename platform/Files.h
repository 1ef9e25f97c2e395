#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/Clock.h"

namespace platform {

// A whole file read into memory, with its last-write time in UTC when the
// file system could give it.
struct LoadedFile {
  std::vector<uint8_t> bytes;
  std::optional<DateTime> lastWriteUtc;
};

// Files are held whole in memory with signed 32-bit lengths.
inline constexpr int64_t MaxFileSize = 0x7FFFFFFF;

// Reads the whole file, opened read-only without locking anyone out. Throws
// UserError "Cannot open file %s" when it cannot be opened (or is a folder),
// and a clear error when it is too large or does not arrive whole; never
// returns part of a file.
LoadedFile readWholeFile(const QString& path);

enum class CreateMode {
  Replace,    // an existing file of that name is replaced
  Exclusive,  // fail if the name is taken (see createUniqueFile)
};

// Creates the file and writes all bytes. Throws UserError "Cannot create
// file %s" when it cannot be created, and "Cannot write file %s: reason"
// when the bytes do not all reach it (a full disk, an I/O error), so a
// caller never reports as saved what was not.
void writeWholeFile(const QString& path, std::span<const uint8_t> bytes, CreateMode mode = CreateMode::Replace);

// Writes the bytes to a new file named stem + suffix, or, if that name is
// taken, stem + "-2" + suffix, "-3" …; an existing file is never replaced.
// Returns the name used.
QString writeNewFile(const QString& stem, const QString& suffix, std::span<const uint8_t> bytes);

// Everything up to and including the last '/' of path; empty without one.
QString folderPart(const QString& path);

// The process's current directory with a trailing '/'.
QString currentDirectoryWithDelimiter();

// Writes the bytes to a new file of exactly that name; an existing file is
// never replaced (UserError "Cannot create file %s: a file of that name
// already exists"). On any failure no file is left under the name.
void writeFileNeverReplacing(const QString& path, std::span<const uint8_t> bytes);

}  // namespace platform
