/*
 * Coroutines that read, program and compare the flash bytes a mask selects, one cycle per byte
 * with the pacer's wait inside it. They walk the mask by offset, skip its zero bytes, and add to
 * the caller's tallies of cycles and progress. The double read is two masked reads and a
 * comparison. Spans and references are held across the waits, so the caller's buffers must outlive
 * the task.
 */
#include "flash/MaskedLoops.h"

#include <vector>

namespace flash {

void PhaseProgress::add(int64_t n) {
  const int64_t before = done_;
  done_ += n;
  // Integer division numbers the blocks, so a report goes out only when the quotient changes; with
  // blocks of 1,000, going from 990 to 1,010 moves it from 0 to 1.
  if (control_.progress && (done_ / board::ProgressBlock != before / board::ProgressBlock || done_ == total_)) {
    control_.progress(phase_, done_, total_);
  }
}

std::vector<uint8_t> sampleMask() {
  constexpr size_t Stride = 16;
  std::vector<uint8_t> mask(board::SectorSize, 0);
  for (size_t i = 0; i < mask.size(); i += Stride) mask[i] = 1;
  return mask;
}

void Stopwatch::stop() {
  // The destructor calls this too, so an early stop must not have its time added twice.
  if (stopped_) return;
  stopped_ = true;
  seconds_ += static_cast<double>(clock_.counter() - start_) / static_cast<double>(clock_.counterFrequency());
}

board::BoardTask<void> readMasked(LoopContext c, uint32_t base, std::span<const uint8_t> mask, std::span<uint8_t> into,
                                  PhaseProgress& progress) {
  for (uint32_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == 0) continue;
    // Checked before the address is selected, so a stop falls between cycles.
    if (c.stop != nullptr && c.stop->load(std::memory_order_relaxed)) throw board::Stopped(0);
    board::selectForRead(c.link.board, c.link.index, base + i);
    co_await c.pace.wait(c.delayTicks);
    into[i] = board::readSelected(c.link.board, c.link.index);
    ++c.reads;
    progress.step();
  }
}

board::BoardTask<void> programMasked(LoopContext c, uint32_t base, std::span<const uint8_t> mask,
                                     std::span<const uint8_t> values, PhaseProgress& progress, int64_t& counter) {
  for (uint32_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == 0) continue;
    board::startProgram(c.link.board, c.link.index, base + i, values[i]);
    co_await c.pace.wait(c.delayTicks);
    ++counter;
    progress.step();
  }
}

board::BoardTask<board::VerifyResult> verifyMasked(LoopContext c, uint32_t base, std::span<const uint8_t> mask,
                                                   std::span<const uint8_t> expected, PhaseProgress& progress) {
  board::VerifyResult v;
  for (uint32_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == 0) continue;
    if (c.stop != nullptr && c.stop->load(std::memory_order_relaxed)) throw board::Stopped(v.checked);
    board::selectForRead(c.link.board, c.link.index, base + i);
    co_await c.pace.wait(c.delayTicks);
    const uint8_t read = board::readSelected(c.link.board, c.link.index);
    ++c.reads;
    ++v.checked;
    // The post-increment lets only the first mismatch fill v.first; later ones just raise the
    // count.
    if (read != expected[i] && v.mismatches++ == 0) v.first = board::Mismatch{base + i, expected[i], read};
    progress.step();
  }
  co_return v;
}

board::BoardTask<std::optional<UnstableRead>> readTwice(LoopContext c, uint32_t base, std::span<const uint8_t> mask,
                                                        std::span<uint8_t> into, PhaseProgress& progress) {
  co_await readMasked(c, base, mask, into, progress);
  std::vector<uint8_t> second(mask.size());
  co_await readMasked(c, base, mask, second, progress);
  UnstableRead u;
  for (uint32_t i = 0; i < mask.size(); ++i) {
    // Neither pass writes unselected bytes, so comparing them would report differences that were
    // never read.
    if (mask[i] == 0 || into[i] == second[i]) continue;
    if (u.differing++ == 0) {
      u.firstAddress = base + i;
      u.firstRead = into[i];
      u.secondRead = second[i];
    }
  }
  if (u.differing == 0) co_return std::nullopt;
  u.sector = static_cast<int32_t>(base / board::SectorSize);
  u.delayTicks = c.delayTicks;
  u.delayMicroseconds =
      static_cast<double>(c.delayTicks) * 1e6 / static_cast<double>(c.pace.clock().counterFrequency());
  co_return u;
}

}  // namespace flash
