#pragma once

#include <cstdint>
#include <string>

#include "platform/UserError.h"

namespace flash {

// A file whose content is no valid image of the format it was read as, or an
// image that cannot go to the flash. Its message reads
// "FILE line 12: bad checksum (record says 0x3C, computed 0x3D)", or
// "FILE: reason" where the content is not made of lines.
//
// It derives from UserError so that any handler shows it, but it is a fault
// of the file's content, not of reading the file: a command line that maps
// UserError from platform::readWholeFile to its file status must catch this
// type first.
class ImageError : public platform::UserError {
 public:
  ImageError(std::string fileName, int64_t line, std::string reason);

  const std::string& fileName() const noexcept { return fileName_; }
  // 1-based; 0 when the fault is not on one line.
  int64_t line() const noexcept { return line_; }
  // The message without the file name and line.
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string fileName_;
  int64_t line_;
  std::string reason_;
};

}  // namespace flash
