#pragma once

// Read cycles per second at delay 0 on the zero-timing simulator: the write
// engine's board tasks under the scheduler beside the blocking byte loop.
void engineBench();
