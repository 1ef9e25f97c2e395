#pragma once

#include <string>

#include "map/MapData.h"

namespace cli {

// Starts Qt's Gui application on the offscreen platform, once: the map draws
// text. Only commands that draw call it, so the others run with no display
// and no platform plugin.
void prepareDrawing();

// --map FILE, before any traffic: a .png or .svg name in a place that takes
// a file, the drawing set up and the map's font present. Throws Failure
// (usage for the name, file for the rest).
void checkMapOption(const std::string& path);

// Draws the map to FILE once the run is done; Failure (file) when it cannot
// be written.
void saveMapOption(const std::string& path, const delaymap::DelayMapData& map);

}  // namespace cli
