#pragma once

// A station cycle on eight timed simulated boards against the command line's
// write of the same image on all of them.
void cycleBench();
