#pragma once

#include <cstdint>

#include "cli/Options.h"

// The flash range a command reads, judged before any traffic; a refusal is a
// usage error naming the option. (A file's range is judged where the image is
// placed, flash::placeImageFile.)
namespace cli {

struct FlashRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t size() const { return last - first + 1; }
};

// --start .. --end of read and blank-check.
FlashRange flashRange(const Options& o);

}  // namespace cli
