#pragma once

// The main window's upload and download through the board thread against the
// same byte loops called directly (the floor: the same waits, nothing else),
// and how late the window's own events run while an upload goes on.
void windowBench();
