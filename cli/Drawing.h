#pragma once

namespace cli {

// Starts Qt's Gui application on the offscreen platform, once: the map draws
// text. Only commands that draw call it, so the others run with no display
// and no platform plugin.
void prepareDrawing();

}  // namespace cli
