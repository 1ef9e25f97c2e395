#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// The system calls behind Files.h, gathered in one object so a test can make
// any one of them fail on demand: a close that reports a lost write, a read
// that comes up short, a disk that fills half-way. Each call behaves as its
// POSIX namesake, errno included; the base class makes the real calls.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int stat(const char* path, struct stat* info);
  virtual int open(const char* path, int flags, mode_t mode);
  virtual int fstat(int fd, struct stat* info);
  virtual ssize_t read(int fd, void* buffer, size_t count);
  virtual ssize_t write(int fd, const void* buffer, size_t count);
  virtual ssize_t pread(int fd, void* buffer, size_t count, off_t offset);
  virtual int ftruncate(int fd, off_t length);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  // rename that fails with EEXIST instead of replacing an existing `to`.
  virtual int renameNoReplace(const char* from, const char* to);
  virtual int unlink(const char* path);
  // The names in a folder ("." and ".." left out) in `names`: opendir,
  // readdir to the end, closedir; -1 with errno set when any of them fails.
  virtual int listFolder(const char* path, std::vector<std::string>& names);
};

// The calls in use: the real ones unless a test installed others.
FileCalls& fileCalls();

// Installs other calls for as long as it lives (tests only).
class ScopedFileCalls {
 public:
  explicit ScopedFileCalls(FileCalls& replacement);
  ~ScopedFileCalls();
  ScopedFileCalls(const ScopedFileCalls&) = delete;
  ScopedFileCalls& operator=(const ScopedFileCalls&) = delete;

 private:
  FileCalls* previous_;
};

}  // namespace platform
