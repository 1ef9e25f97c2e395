#pragma once

#include <QString>
#include <exception>
#include <string>

namespace platform {

// An error meant for the user: its message is shown in the error box as it
// stands. Handlers throw it; the one guard around every handler shows it.
class UserError : public std::exception {
 public:
  explicit UserError(QString message) : message_(std::move(message)), utf8_(message_.toStdString()) {}
  const QString& message() const noexcept { return message_; }
  const char* what() const noexcept override { return utf8_.c_str(); }

 private:
  QString message_;
  std::string utf8_;
};

}  // namespace platform
