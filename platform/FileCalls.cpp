/*
 * Forwards file operations to the system through virtual methods, so that callers going through
 * fileCalls() can be given another object. That function returns `current`, or one shared real
 * instance while it is null. ScopedFileCalls saves and restores the pointer, so nested ones must
 * end in reverse order.
 */
#include "platform/FileCalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {
namespace {

FileCalls* current = nullptr;

}  // namespace

int FileCalls::stat(const char* path, struct stat* info) { return ::stat(path, info); }

int FileCalls::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

int FileCalls::fstat(int fd, struct stat* info) { return ::fstat(fd, info); }

ssize_t FileCalls::read(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }

ssize_t FileCalls::write(int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); }

ssize_t FileCalls::pread(int fd, void* buffer, size_t count, off_t offset) {
  return ::pread(fd, buffer, count, offset);
}

int FileCalls::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int FileCalls::fsync(int fd) { return ::fsync(fd); }

int FileCalls::close(int fd) { return ::close(fd); }

int FileCalls::rename(const char* from, const char* to) { return std::rename(from, to); }

int FileCalls::renameNoReplace(const char* from, const char* to) {
  const int done = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  // EINVAL and ENOSYS mean that the file system or the kernel lacks this kind of rename. Success
  // and other errors, EEXIST among them, are final and go back with errno as set.
  if (done == 0 || (errno != EINVAL && errno != ENOSYS)) return done;
  // A file system that cannot rename so: a new link fails on a taken name.
  if (::link(from, to) != 0) return -1;
  // Until this call both names lead to the same file. If it fails, the result is -1 although `to`
  // already exists.
  return ::unlink(from);
}

int FileCalls::unlink(const char* path) { return ::unlink(path); }

int FileCalls::listFolder(const char* path, std::vector<std::string>& names) {
  DIR* folder = ::opendir(path);
  if (folder == nullptr) return -1;
  // Cleared only once the folder is open, so a failed opendir leaves the caller's list as it was.
  // A later readdir failure leaves the names read so far.
  names.clear();
  for (;;) {
    // readdir tells its end from its failure only through errno.
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) break;
    // Copied, because the next readdir may overwrite the entry.
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Saved before closedir, which may change errno.
  const int error = errno;
  ::closedir(folder);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

FileCalls& fileCalls() {
  static FileCalls real;
  return current != nullptr ? *current : real;
}

ScopedFileCalls::ScopedFileCalls(FileCalls& replacement) : previous_(current) { current = &replacement; }

ScopedFileCalls::~ScopedFileCalls() { current = previous_; }

}  // namespace platform
