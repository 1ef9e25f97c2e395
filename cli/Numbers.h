#pragma once

#include "platform/NumberParse.h"

// The command line reads its numbers with the core's functions (see
// platform/NumberParse.h), the same a JSON request's values go through.
namespace cli {

using platform::isPlainDecimal;
using platform::NumberRange;
using platform::parseNumber;
using platform::parseRange;

}  // namespace cli
