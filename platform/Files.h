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

// Paths are QString as platform/FileNames.h holds them: any bytes a name has.

// Reads the whole file, opened read-only without locking anyone out. Throws
// UserError "Cannot open file %s: reason" when it cannot be opened or is no
// regular file after following links (a folder, a named pipe, a device:
// refused before anything could block), and a clear error when it is too
// large or does not arrive whole; never returns part of a file.
LoadedFile readWholeFile(const QString& path);

// A file written at the end of a long piece of work, opened before the work
// starts, so that a name that cannot be written is refused before anything
// is done ("Cannot create file %s: reason"). A regular file, or a new name,
// gets a hidden temporary beside it, which commit() fills and renames into
// place (a link is followed and the file it points at replaced, its
// permissions kept); until then the old file stays whole, and an uncommitted
// one leaves nothing behind. Anything else (a named pipe, a device) is opened
// write-only and written directly; a named pipe that no one reads is refused
// at once rather than waited on.
class OutputFile {
 public:
  enum class Existing {
    Replace,  // an existing file is replaced at commit
    Keep      // a taken name is refused, also if it is taken meanwhile
  };
  explicit OutputFile(const QString& path, Existing existing = Existing::Replace);
  // Throws as the constructor would, but leaves nothing open or behind: for
  // a file written later by other means. A named pipe or a device is only
  // checked for write permission (opening and closing a pipe would end the
  // reader's input).
  static void check(const QString& path, Existing existing = Existing::Replace);
  // Standard output, written directly and left open.
  static OutputFile standardOutput();
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const QString& path() const { return path_; }
  // Writes every byte and puts the file in place; with durable, the file and
  // its folder's entry are on disk before it returns. Throws UserError
  // "Cannot write file %s: reason" (or, for Keep, the taken name), after
  // which the old file, if any, is untouched. Once only.
  void commit(std::span<const uint8_t> bytes, bool durable = false);

 private:
  OutputFile() = default;
  QString path_;
  int fd_ = -1;
  bool ownsFd_ = true;
  Existing existing_ = Existing::Replace;
  QByteArray temporary_;  // empty when written directly
  QByteArray target_;
};

// Saves the bytes as the file at path, replacing an existing one only once
// the new contents are complete: they go to a temporary file in the same
// folder, which is renamed over the old one after every byte was written,
// synced and closed. A failed save leaves the older file whole and no
// temporary behind. A link is followed, and the file it points at replaced;
// that file's permissions carry over. A target that is not a regular file (a
// device such as /dev/null, a named pipe) is written directly.
// Throws UserError "Cannot create file %s: reason" when the file cannot be
// created (or an existing one may not be written), and "Cannot write file %s: reason"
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
// Both name their failures' reasons as saveFile does.
void writeFileNeverReplacing(const QString& path, std::span<const uint8_t> bytes);

}  // namespace platform
