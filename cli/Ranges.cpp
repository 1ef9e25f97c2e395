/*
 * Turns the start and end options into one range, refusing an end below the start.
 */
#include "cli/Ranges.h"

#include "cli/Failure.h"
#include "cli/Wording.h"

namespace cli {

FlashRange flashRange(const Options& o) {
  if (o.end < o.start) {
    throw Failure(ExitUsage, "the range " + span(o.start, o.end) + " is empty: --end lies below --start");
  }
  return {o.start, o.end};
}

}  // namespace cli
