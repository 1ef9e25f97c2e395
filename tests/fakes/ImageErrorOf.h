#pragma once

#include <optional>

#include "flash/ImageError.h"

namespace fakes {

// The ImageError `action` throws, or nothing when it throws none.
template <typename Action>
std::optional<flash::ImageError> imageErrorOf(Action&& action) {
  try {
    action();
  } catch (const flash::ImageError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace fakes
