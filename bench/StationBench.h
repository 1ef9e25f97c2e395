#pragma once

// The station window's cycle on eight simulated boards: how long each of
// the cycle's events takes from the board thread to the window.
void stationBench();
