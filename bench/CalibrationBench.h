#pragma once

// The calibration's locate step on the in-process simulator, paced by a
// virtual clock: probes spent and how far the 50 % curve lands from the
// simulator's own.
void calibrationBench();
