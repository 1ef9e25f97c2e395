#include "board/Pacer.h"

#include <bit>
#include <cstddef>
#include <utility>

namespace board {

void LatenessTally::record(int64_t lateTicks) {
  if (count == 0 || lateTicks < minTicks) minTicks = lateTicks;
  if (count == 0 || lateTicks > maxTicks) maxTicks = lateTicks;
  ++count;
  totalTicks += lateTicks;
  const uint64_t late = lateTicks > 0 ? static_cast<uint64_t>(lateTicks) : 0;
  const int bucket = static_cast<int>(std::bit_width(late));
  ++byPowerOfTwo[static_cast<std::size_t>(bucket < 63 ? bucket : 63)];
}

Pacer::Awaiter Pacer::wait(int64_t ticks) {
  // Taken as zero rather than added, as busyWait does: a deadline near
  // INT64_MIN would wrap.
  if (ticks < 0) ticks = 0;
  deadline_ = static_cast<uint64_t>(clock_.counter()) + static_cast<uint64_t>(ticks);
  kind_ = Kind::Spin;
  return Awaiter{*this};
}

Pacer::Awaiter Pacer::sleep(uint32_t milliseconds) {
  kind_ = Kind::Settle;
  settleMs_ = milliseconds;
  if (alone_) {
    deadline_ = 0;
    return Awaiter{*this};
  }
  const int64_t frequency = clock_.counterFrequency();
  // Rounded up, so a settle never ends before its time on a counter whose
  // frequency is no multiple of 1000.
  const uint64_t ticks = (static_cast<uint64_t>(milliseconds) * static_cast<uint64_t>(frequency) + 999) / 1000;
  deadline_ = static_cast<uint64_t>(clock_.counter()) + ticks;
  kind_ = Kind::Settle;
  settleMs_ = milliseconds;
  return Awaiter{*this};
}

std::coroutine_handle<> Pacer::release(int64_t lateTicks) {
  (kind_ == Kind::Spin ? spins_ : settles_).record(lateTicks);
  kind_ = Kind::None;
  return std::exchange(waiting_, {});
}

}  // namespace board
