#pragma once

#include <cstdint>
#include <vector>

#include "board/BoardTask.h"
#include "board/FlashOperations.h"
#include "board/Pacer.h"
#include "board/RangeTasks.h"
#include "flash/Segment.h"

namespace flash {

// Every segment of an image compared with the flash, one read cycle per
// byte, the gaps between segments not read: one verdict, the first mismatch
// the lowest. control.progress counts bytes over the whole image; a set stop
// flag ends it with board::Stopped carrying the bytes compared so far.
board::BoardTask<board::VerifyResult> verifyImage(board::Pacer& pace, board::BoardLink link,
                                                  const std::vector<Segment>& segments, int64_t delayTicks,
                                                  board::LoopControl control = {});

}  // namespace flash
