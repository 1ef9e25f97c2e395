#pragma once

#include <string>

#include "flash/JobWording.h"

// The command line writes numbers and ranges as the core's results do.
namespace cli {

using flash::address;
using flash::byteText;
using flash::count;
using flash::mismatchJson;
using flash::nonBlankJson;
using flash::notBlankText;
using flash::sectorList;
using flash::sectorsText;
using flash::span;

// An argument as text, file names byte for byte.
inline QString qs(const std::string& text) { return flash::fileText(text); }

}  // namespace cli
