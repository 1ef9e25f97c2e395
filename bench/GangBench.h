#pragma once

// Several boards on one thread against one board alone, on the simulator with
// its default timings at the default 16 µs delay: the wall time of the whole
// flash written (chip erase, every byte programmed, verified) and read on 4
// and 8 boards over the same on one board, and how late each board's waits
// ended.
void gangBench();
