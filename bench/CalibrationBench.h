#pragma once

// calibrate as a user runs it, over several seeds on the simulator at its
// default timing: probes, seconds, how far its 50 % curve and its certified
// delay at off 0 land from the simulator's own; and the staircase's curve
// from one full analyze run beside it.
void calibrationBench();
