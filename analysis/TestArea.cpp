/*
 * Erases, programs, checks and reads the flash's test sector one byte at a time through the
 * board's analysis cycles. The byte-wise operations share byteLoop, which gives them the same stop
 * and progress behaviour, and uploadTestFill chains erase, program and verify. Delays arrive as
 * ticks and are passed on unchanged. Offsets are handed over in 16 bits, so a fill or count may be
 * at most 65536; callers apply requireFillSize themselves.
 */
#include "analysis/TestArea.h"

#include "analysis/TestFill.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace analysis {
namespace {

// Runs step(i) for i = 0 .. total-1. The stop flag is read before each step
// and progress reported after every ProgressBlock steps and the last.
template <typename Step>
void byteLoop(int64_t total, const board::LoopControl& control, Step&& step) {
  for (int64_t i = 0; i < total; ++i) {
    // Stopped carries i, the number of steps already finished. A step that has begun is completed,
    // so a stop does not cut a byte's cycle short.
    if (control.stop && control.stop->load(std::memory_order_relaxed)) throw board::Stopped(i);
    step(i);
    const int64_t done = i + 1;
    // The test for the last step reports a final partial block: with blocks of 100 and 250 steps,
    // progress is told 100, 200 and 250. A total of 0 reports nothing.
    if (control.progress && (done % board::ProgressBlock == 0 || done == total)) control.progress(done);
  }
}

int64_t sizeOf(std::span<const uint8_t> bytes) { return static_cast<int64_t>(bytes.size()); }

// A negative count would turn into a huge size_t; as 0 it gives an empty buffer, matching
// byteLoop, which then runs no step.
size_t bufferSize(int64_t count) { return count > 0 ? static_cast<size_t>(count) : 0; }

}  // namespace

void eraseTestSector(const board::FlashLink& link, std::optional<uint32_t> deviceId) {
  // The erase opcode is the number of the sector that TestBase lies in, so sector 7 gives 7.
  const auto opcode = static_cast<uint8_t>(board::TestBase / board::SectorSize);
  if (!deviceId) {
    board::flashCommand(link, opcode, board::TestSectorEraseSettleMs);
    return;
  }
  // With the ID known, the unlock word is made from it directly; opcode and settle time are the
  // same on both ways.
  board::sendFlashCommand(link, board::unlockWord(*deviceId), opcode, board::TestSectorEraseSettleMs);
}

void programTestArea(const board::FlashLink& link, std::span<const uint8_t> fill, int64_t mainTicks, int64_t offTicks,
                     const board::LoopControl& control) {
  byteLoop(sizeOf(fill), control,
           [&](int64_t i) { board::writeTestByte(link, static_cast<uint16_t>(i), fill[i], mainTicks, offTicks); });
}

int64_t countTestAreaMismatches(const board::FlashLink& link, std::span<const uint8_t> fill, int64_t mainTicks,
                                int64_t offTicks, const board::LoopControl& control) {
  int64_t mismatches = 0;
  byteLoop(sizeOf(fill), control, [&](int64_t i) {
    if (board::readTestByte(link, static_cast<uint16_t>(i), mainTicks, offTicks) != fill[i]) ++mismatches;
  });
  return mismatches;
}

std::vector<uint8_t> readTestArea(const board::FlashLink& link, int64_t count, int64_t mainTicks, int64_t offTicks,
                                  const board::LoopControl& control) {
  std::vector<uint8_t> bytes(bufferSize(count));
  byteLoop(count, control,
           [&](int64_t i) { bytes[i] = board::readTestByte(link, static_cast<uint16_t>(i), mainTicks, offTicks); });
  return bytes;
}

int64_t uploadTestFill(const board::FlashLink& link, std::span<const uint8_t> fill, int64_t mainTicks, int64_t offTicks,
                       const std::function<void(FillStep)>& step, const board::LoopControl& control,
                       std::optional<uint32_t> deviceId) {
  if (step) step(FillStep::Erasing);
  // Erasing comes first because programming flash can only clear bits. It does not take control,
  // so a stop request has no effect until programming starts; a stop there leaves the sector
  // partly filled.
  eraseTestSector(link, deviceId);
  if (step) step(FillStep::Programming);
  programTestArea(link, fill, mainTicks, offTicks, control);
  if (step) step(FillStep::Verifying);
  // The same control serves both loops, so progress starts again from the beginning here; step
  // tells a caller which phase the count belongs to.
  return countTestAreaMismatches(link, fill, mainTicks, offTicks, control);
}

void requireFillSize(int64_t size, const QString& fileName) {
  if (size == FillSize) return;
  if (fileName.isEmpty()) {
    throw platform::UserError(QStringLiteral("The fill pattern must hold exactly ") + platform::decimalText(FillSize) +
                              QStringLiteral(" bytes, not ") + platform::decimalText(size));
  }
  throw platform::UserError(QString("The fill file %1 has %2 bytes; a fill must have %3 bytes")
                                .arg(fileName, platform::decimalText(size), platform::decimalText(FillSize)));
}

}  // namespace analysis
