// A delay edit's text turned into counter ticks and into tenths of a
// microsecond, at any counter frequency.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "board/Ticks.h"
#include "fuzz/FuzzCheck.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace {

const QString InvalidOperation = QStringLiteral("Invalid floating point operation");

// The call's result, or nothing when it refused with a user error; any
// other exception escapes and is a finding.
template <typename Call>
std::optional<int64_t> attempt(Call&& call, QString& message) {
  try {
    return call();
  } catch (const platform::UserError& e) {
    message = e.message();
    return std::nullopt;
  }
}

}  // namespace

// Input: eight bytes of counter frequency, then the delay text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t ticksPerSecond = 0;
  if (size < sizeof ticksPerSecond) return 0;
  std::memcpy(&ticksPerSecond, data, sizeof ticksPerSecond);
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + sizeof ticksPerSecond),
                                         static_cast<qsizetype>(size - sizeof ticksPerSecond));
  const bool isNumber = platform::tryTextToFloat(text).has_value();
  const QString notANumber = "'" + text + "' is not a valid floating point value";

  QString message;
  const auto ticks = attempt([&] { return board::delayTicks(text, ticksPerSecond); }, message);
  FUZZ_CHECK(ticks || message == (isNumber ? InvalidOperation : notANumber));

  message.clear();
  const auto tenths = attempt([&] { return board::tenthsFromText(text); }, message);
  FUZZ_CHECK(tenths || message == (isNumber ? InvalidOperation : notANumber));
  if (!tenths) return 0;

  // Tenths are ticks of a 10 MHz counter: both routes agree but for the
  // rounding of the intermediate product, and tenths convert back exactly.
  message.clear();
  const auto atTenMegahertz = attempt([&] { return board::delayTicks(text, 10'000'000); }, message);
  if (atTenMegahertz) {
    const int64_t difference = *atTenMegahertz - *tenths;
    FUZZ_CHECK(difference >= -1 && difference <= 1);
  }
  // Exactly while tenths × 10^7 fits 64 bits; beyond, in extended precision,
  // to the nearest tenth.
  const auto back = attempt([&] { return board::ticksFromTenths(*tenths, 10'000'000); }, message);
  FUZZ_CHECK(back.has_value());
  constexpr int64_t exactLimit = INT64_MAX / 10'000'000;
  if (*tenths >= -exactLimit && *tenths <= exactLimit) {
    FUZZ_CHECK(*back == *tenths);
  } else {
    FUZZ_CHECK(*back - *tenths >= -1 && *back - *tenths <= 1);
  }

  // Without a counter every delay is no wait at all.
  FUZZ_CHECK(attempt([&] { return board::delayTicks(text, 0); }, message) == int64_t{0});

  message.clear();
  const auto fromTenths = attempt([&] { return board::ticksFromTenths(*tenths, ticksPerSecond); }, message);
  FUZZ_CHECK(fromTenths || message == InvalidOperation);
  return 0;
}
