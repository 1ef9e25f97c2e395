#pragma once

// The command line beside the window on the timed simulator: each operation's
// wall time against a bare busy-wait loop of the same waits.
void commandLineBench();

// The command line's write engine against its --full write, on the timed
// simulator (also part of commandLineBench).
void writeEngineBench();
