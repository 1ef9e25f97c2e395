#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "board/FlashOperations.h"
#include "board/FlashProtocol.h"

// The test area: sector 7, which the analysis window and the command line's
// analysis and calibration fill, check and read with the analysis cycles.
namespace analysis {

// The test sector's erase command with its TestSectorEraseSettleMs sleep;
// the device ID for the unlock word is read first unless given (a caller
// that read it as its own first step).
void eraseTestSector(const board::FlashLink& link, std::optional<uint32_t> deviceId = std::nullopt);

// writeTestByte for offsets 0 .. fill.size()-1, ascending.
void programTestArea(const board::FlashLink& link, std::span<const uint8_t> fill, int64_t mainTicks, int64_t offTicks,
                     const board::LoopControl& control = {});

// readTestByte for offsets 0 .. fill.size()-1; the number that differ.
int64_t countTestAreaMismatches(const board::FlashLink& link, std::span<const uint8_t> fill, int64_t mainTicks,
                                int64_t offTicks, const board::LoopControl& control = {});

// readTestByte for offsets 0 .. count-1.
std::vector<uint8_t> readTestArea(const board::FlashLink& link, int64_t count, int64_t mainTicks, int64_t offTicks,
                                  const board::LoopControl& control = {});

// Uploading a fill: erase the test sector, program the fill, read it back.
// step is told as each of the three begins; returns the bytes that differ.
// deviceId: as for eraseTestSector.
enum class FillStep { Erasing, Programming, Verifying };
int64_t uploadTestFill(const board::FlashLink& link, std::span<const uint8_t> fill, int64_t mainTicks, int64_t offTicks,
                       const std::function<void(FillStep)>& step = {}, const board::LoopControl& control = {},
                       std::optional<uint32_t> deviceId = std::nullopt);

// A fill covers the test area exactly: a longer one would be programmed over
// itself without an erase, a shorter one leaves the analysis without
// reference bytes. Throws platform::UserError naming the file (or, with an
// empty name, the fill) otherwise.
void requireFillSize(int64_t size, const QString& fileName);

}  // namespace analysis
