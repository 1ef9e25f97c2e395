#pragma once

#include <QString>
#include <exception>
#include <string>

namespace platform {

// An error meant for the user: its message is shown in the error box as it
// stands. Handlers throw it; the one guard around every handler shows it.
//
// A file error also carries the system's reason ("No such file or
// directory"): message() is "Cannot open file x: No such file or directory",
// as the command line says it, and windowText() the windows' own wording
// "Cannot open file x", which they keep.
class UserError : public std::exception {
 public:
  explicit UserError(QString message) : UserError(std::move(message), QString()) {}
  UserError(QString message, QString systemReason)
      : window_(std::move(message)),
        message_(systemReason.isEmpty() ? window_ : window_ + ": " + systemReason),
        utf8_(message_.toStdString()) {}
  const QString& message() const noexcept { return message_; }
  const QString& windowText() const noexcept { return window_; }
  const char* what() const noexcept override { return utf8_.c_str(); }

 private:
  QString window_;
  QString message_;
  std::string utf8_;
};

}  // namespace platform
