#pragma once

// The C interface (libvorlin) beside the command line, on the simulated
// board: a write through each, and how long a cancelled job takes to end
// after the engine's next safe point.
void apiBench();
