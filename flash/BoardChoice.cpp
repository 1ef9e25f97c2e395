/*
 * Turns the text that names boards into a choice, and later turns that choice into indices the
 * library has. Parsing knows nothing of the boards present, so an index that is too high passes
 * here and is sorted out by resolveBoards. A refused text comes back as a reason, with no choice
 * beside it.
 */
#include "flash/BoardChoice.h"

#include <algorithm>

#include "flash/OptionValues.h"
#include "platform/NumberParse.h"

namespace flash {
namespace {

// A list of 1024 boards or more is a typo, not a rig; the bound also keeps
// "0-9999999999" from allocating a vector of that size.
constexpr int64_t MostBoards = 1024;

}  // namespace

BoardChoiceParse parseBoardChoice(std::string_view text) {
  if (text == "all") return {BoardChoice{BoardChoice::Kind::All, {}}, {}};
  // Tried before the list, so a lone "3" becomes One and not a List of one.
  if (const std::optional<int64_t> one = platform::parseNumber(text))
    return {BoardChoice{BoardChoice::Kind::One, {*one}}, {}};
  if (text.empty()) return {std::nullopt, "'' is not a board index, a list or all"};

  std::vector<int64_t> indices;
  std::string_view rest = text;
  while (true) {
    const size_t comma = rest.find(',');
    // Without a comma the count is npos and the item is all that remains.
    const std::string_view item = rest.substr(0, comma);
    const std::optional<platform::NumberRange> range = platform::parseRange(item);
    if (!range) {
      return {std::nullopt, quoted(item) + " in " + quoted(text) + " is not an index N or a range A-B" + NumberHint};
    }
    if (range->last < range->first) {
      return {std::nullopt, "the range '" + std::string(item) + "' runs backwards"};
    }
    // Tested before the indices are added, so a huge range costs no memory. "0-1023" gives 1023
    // and passes with 1024 boards; "0-1024" is refused. The second test counts what earlier items
    // added.
    if (range->last - range->first >= MostBoards ||
        static_cast<int64_t>(indices.size()) + (range->last - range->first) >= MostBoards) {
      return {std::nullopt, quoted(text) + " names more than " + std::to_string(MostBoards) + " boards"};
    }
    for (int64_t i = range->first; i <= range->last; ++i) indices.push_back(i);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Sorting puts equal indices side by side for adjacent_find: "2,0-2" becomes 0, 1, 2, 2 and
  // board 2 is reported. The choice is thus in ascending order, however it was typed.
  std::sort(indices.begin(), indices.end());
  const auto repeated = std::adjacent_find(indices.begin(), indices.end());
  if (repeated != indices.end()) {
    // The same board twice would be two jobs on one flash at once.
    return {std::nullopt, "board " + std::to_string(*repeated) + " is named twice in '" + std::string(text) + "'"};
  }
  return {BoardChoice{BoardChoice::Kind::List, std::move(indices)}, {}};
}

ResolvedBoards resolveBoards(const BoardChoice& choice, int32_t highest) {
  ResolvedBoards r;
  if (choice.kind == BoardChoice::Kind::All) {
    // A negative highest gives no pass through the loop, so "all" can come back empty with nothing
    // in missing.
    for (int64_t i = 0; i <= highest; ++i) r.indices.push_back(i);
    return r;
  }
  for (const int64_t i : choice.indices) (i > highest ? r.missing : r.indices).push_back(i);
  return r;
}

}  // namespace flash
