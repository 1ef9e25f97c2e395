#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flash/JobRequest.h"

// Which boards a job names, read from text as every front end takes it: one
// index, a list ("0,2,3", "0-3", "1,4-6") or "all" (BoardChoice is in
// flash/JobRequest.h). Plain functions on text, so they can be tested
// without a parser around them.
namespace flash {

// The choice, or the reason the text is refused (one line, no option name).
struct BoardChoiceParse {
  std::optional<BoardChoice> choice;
  std::string error;
};
BoardChoiceParse parseBoardChoice(std::string_view text);

// The boards of a choice against the library's highest index (negative: no
// board): "all" becomes 0..highest; the indices past highest are returned in
// missing, so the caller can refuse the run before any traffic.
struct ResolvedBoards {
  std::vector<int64_t> indices;
  std::vector<int64_t> missing;
};
ResolvedBoards resolveBoards(const BoardChoice& choice, int32_t highest);

}  // namespace flash
