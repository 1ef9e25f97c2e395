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
// UserError "Cannot open file %s" when it cannot be opened or is no regular
// file after following links (a folder, a named pipe, a device: refused
// before anything could block), and a clear error when it is too large or
// does not arrive whole; never returns part of a file.
LoadedFile readWholeFile(const QString& path);

// Saves the bytes as the file at path, replacing an existing one only once
// the new contents are complete: they go to a temporary file in the same
// folder, which is renamed over the old one after every byte was written,
// synced and closed. A failed save leaves the older file whole and no
// temporary behind. A link is followed, and the file it points at replaced;
// that file's permissions carry over. A target that is not a regular file (a
// device such as /dev/null, a named pipe) is written directly.
// Throws UserError "Cannot create file %s" when the file cannot be created
// (or an existing one may not be written), and "Cannot write file %s: reason"
// when the bytes do not all reach it (a full disk, a file-size limit, an I/O
// error), so a caller never reports as saved what was not.
void saveFile(const QString& path, std::span<const uint8_t> bytes);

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
