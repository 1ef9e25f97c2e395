#pragma once

#include "flash/JobFiles.h"

// The files a command reads and writes are the core's job files.
namespace cli {

using flash::checkOutputPlace;
using flash::commitOutput;
using flash::openOutput;
using flash::readInput;
using flash::saveOutput;

}  // namespace cli
