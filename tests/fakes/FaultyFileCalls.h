#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/FileCalls.h"

namespace fakes {

// The real file calls, except that one chosen call fails with the chosen
// errno. A failing write or read first lets `passBytes` bytes through (a
// disk that fills half-way, a file that ends early); a failing close still
// closes the descriptor, as a file system that reports a lost write on close
// does. Installed for as long as it lives.
class FaultyFileCalls : public platform::FileCalls {
 public:
  enum class Call { None, Write, Fsync, Close, Rename, Read, ListFolder };

  FaultyFileCalls(Call failing, int error, std::size_t passBytes = 0)
      : failing_(failing), error_(error), passBytes_(passBytes), scope_(*this) {}

  ssize_t write(int fd, const void* buffer, std::size_t count) override {
    if (failing_ != Call::Write) return FileCalls::write(fd, buffer, count);
    return passThen(count, [&](std::size_t n) { return FileCalls::write(fd, buffer, n); });
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    if (failing_ != Call::Read) return FileCalls::read(fd, buffer, count);
    const ssize_t n = passThen(count, [&](std::size_t allowed) { return FileCalls::read(fd, buffer, allowed); });
    // A read that comes up short ends the file, as if it had shrunk.
    if (n < 0 && error_ == 0) return 0;
    return n;
  }
  int fsync(int fd) override { return failing_ == Call::Fsync ? fail() : FileCalls::fsync(fd); }
  int close(int fd) override {
    if (failing_ != Call::Close) return FileCalls::close(fd);
    FileCalls::close(fd);
    return fail();
  }
  int rename(const char* from, const char* to) override {
    return failing_ == Call::Rename ? fail() : FileCalls::rename(from, to);
  }
  int listFolder(const char* path, std::vector<std::string>& names) override {
    return failing_ == Call::ListFolder ? fail() : FileCalls::listFolder(path, names);
  }

 private:
  int fail() const {
    errno = error_;
    return -1;
  }

  template <typename Pass>
  ssize_t passThen(std::size_t count, Pass pass) {
    if (passBytes_ == 0) return fail();
    const ssize_t n = pass(count < passBytes_ ? count : passBytes_);
    if (n > 0) passBytes_ -= static_cast<std::size_t>(n);
    return n;
  }

  Call failing_;
  int error_;
  std::size_t passBytes_;
  platform::ScopedFileCalls scope_;
};

}  // namespace fakes
