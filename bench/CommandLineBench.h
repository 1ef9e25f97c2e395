#pragma once

// The command line beside the window on the timed simulator: each operation's
// wall time against a bare busy-wait loop of the same waits.
void commandLineBench();
