// The Intel HEX reader on any text, and on the same text with its checksums
// made right so that mutations reach the record handling behind them: it
// refuses with an ImageError, or it gives an image that our writer writes and
// the reader reads back equal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "flash/Image.h"
#include "flash/ImageError.h"
#include "flash/IntelHex.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/ImageFuzzChecks.h"

namespace {

void check(const std::string& text) {
  std::optional<flash::Image> image;
  try {
    image = flash::readIntelHex(text, "fuzz.hex");
  } catch (const flash::ImageError& e) {
    FUZZ_CHECK(e.fileName() == "fuzz.hex");
    FUZZ_CHECK(e.line() >= 0 && e.line() <= static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    FUZZ_CHECK(!e.reason().empty());
    return;
  }
  FUZZ_CHECK(image->format == flash::ImageFormat::IntelHex);
  fuzz::checkReadShape(*image);

  const std::string written = flash::writeIntelHex(*image);
  std::optional<flash::Image> again;
  try {
    again = flash::readIntelHex(written, "fuzz.hex");
  } catch (const flash::ImageError& e) {
    std::fprintf(stderr, "our own file refused: %s\n", e.what());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(*again == *image);

  fuzz::checkPlacement(*image);
}

uint8_t twosComplement(const std::vector<uint8_t>& bytes) {
  uint8_t sum = 0;
  for (const uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return static_cast<uint8_t>(-sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check(text);
  const std::string repaired = fuzz::withRepairedChecksums(text, ':', 0, twosComplement);
  if (repaired != text) check(repaired);
  return 0;
}
