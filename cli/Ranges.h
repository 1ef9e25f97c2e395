#pragma once

#include "flash/JobImage.h"

// The flash range a command reads is judged by the core (flash::flashRange).
namespace cli {

using flash::FlashRange;
using flash::flashRange;

}  // namespace cli
