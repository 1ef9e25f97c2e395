#pragma once

#include "flash/BoardChoice.h"

// --board reads its text with the core's functions (flash/BoardChoice.h),
// as a JSON request's "boards" does.
namespace cli {

using flash::BoardChoice;
using flash::BoardChoiceParse;
using flash::parseBoardChoice;
using flash::resolveBoards;
using flash::ResolvedBoards;

}  // namespace cli
