/*
 * Runs board::verifyRange over the segments one after another and folds the results into one
 * verdict, with before carrying the bytes of the finished segments so that progress and a stop
 * count over the whole image.
 */
#include "flash/ImageVerify.h"

namespace flash {

// The segments are held by reference while the task is suspended, so the vector must outlive the
// task.
board::BoardTask<board::VerifyResult> verifyImage(board::Pacer& pace, board::BoardLink link,
                                                  const std::vector<Segment>& segments, int64_t delayTicks,
                                                  board::LoopControl control) {
  board::VerifyResult verdict;
  int64_t before = 0;
  for (const Segment& segment : segments) {
    board::LoopControl part{{}, control.stop};
    if (control.progress) part.progress = [&control, before](int64_t done) { control.progress(before + done); };
    board::VerifyResult r;
    try {
      r = co_await board::verifyRange(pace, link, segment.address, segment.bytes, delayTicks, part);
    } catch (const board::Stopped& s) {
      throw board::Stopped(before + s.done);
    }
    verdict.checked += r.checked;
    verdict.mismatches += r.mismatches;
    if (!verdict.first) verdict.first = r.first;
    before += static_cast<int64_t>(segment.bytes.size());
  }
  co_return verdict;
}

}  // namespace flash
