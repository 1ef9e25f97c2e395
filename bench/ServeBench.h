#pragma once

// vorlin-flash serve beside the command line: a write through it, eight
// clients at once, the latency of its events and its memory under a flood.
void serveBench();
