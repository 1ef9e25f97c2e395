/*
 * Builds a SimFaults from text settings that come through a lookup function the caller passes in.
 * fromLookup starts from the faultless default and takes the four settings one after another: one
 * inner lambda fetches a value, another reports a bad one, and a refusal does not stop the
 * settings after it. The stuck-bits list is cut at commas, and parseStuckEntry checks one piece at
 * a time, handing back the reason as text instead of throwing.
 */
#include "sim/SimFaults.h"

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/NumberText.h"
#include "sim/SimBoard.h"

namespace sim {
namespace {

// boardHasOwn goes through this list, while fromLookup spells the names out itself, so a new
// setting has to be added in both places.
constexpr const char* kFaultSettings[] = {"ZENDRA_SIM_STUCK_BITS", "ZENDRA_SIM_IGNORE_ERASE", "ZENDRA_SIM_DROP_EVERY",
                                          "ZENDRA_SIM_DEAD_AFTER"};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<uint64_t> parseNumber(std::string_view text) { return platform::parsePlainNumber(text); }

// Appends the pieces in turn. GCC 12 warns (-Wrestrict, wrongly) about
// chains of literal + std::string once they are inlined; appending avoids it.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out.append(piece);
  return out;
}

std::string hex(uint64_t value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // Digits come out lowest first, so each goes in at the front: 47 gives F, then 2, hence 0x2F.
  // Testing at the end lets 0 still give 0x0.
  do {
    out.insert(out.begin(), digits[value % 16]);
    value /= 16;
  } while (value != 0);
  return joined({"0x", out});
}

// One entry of the stuck-bits list: FIRST[-LAST]:0=MASK[:1=MASK] or with the
// two masks the other way round. Returns the reason it is refused, if it is.
std::optional<std::string> parseStuckEntry(std::string_view entry, StuckBits& out) {
  entry = trimmed(entry);
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos) return joined({"\"", entry, "\" has no \":0=\" or \":1=\" mask"});

  const std::string_view range = entry.substr(0, colon);
  const auto dash = range.find('-');
  const auto first = parseNumber(range.substr(0, dash));
  const auto last = dash == std::string_view::npos ? first : parseNumber(range.substr(dash + 1));
  if (!first || !last) return joined({"\"", range, "\" is not an address or an address range"});
  if (*first > *last) return joined({"the range \"", range, "\" runs backwards"});
  // Tested on the 64-bit values, before the casts below could cut off high bits. Since first is
  // not above last, this one test bounds both.
  if (*last >= kFlashSize) return joined({"the address ", hex(*last), " lies past the flash (", hex(kFlashSize), ")"});
  out.first = static_cast<uint32_t>(*first);
  out.last = static_cast<uint32_t>(*last);

  bool seen[2] = {false, false};
  std::string_view masks = entry.substr(colon + 1);
  while (true) {
    const auto next = masks.find(':');
    const std::string_view item = masks.substr(0, next);
    // The length test comes first, so that item[0] and item[1] exist. It also refuses an empty
    // mask such as "0=" and the empty piece after a trailing colon.
    if (item.size() < 3 || (item[0] != '0' && item[0] != '1') || item[1] != '=') {
      return joined({"\"", item, "\" is not 0=MASK or 1=MASK"});
    }
    const int level = item[0] - '0';
    // A flag is needed because a mask of 0 looks the same as one not given.
    if (seen[level]) return joined({"the stuck-at-", item.substr(0, 1), " mask is given twice"});
    seen[level] = true;
    const auto mask = parseNumber(item.substr(2));
    if (!mask || *mask > 0xFF) return joined({"\"", item.substr(2), "\" is not a byte mask (0 to 0xFF)"});
    (level == 0 ? out.stuckAt0 : out.stuckAt1) = static_cast<uint8_t>(*mask);
    if (next == std::string_view::npos) break;
    masks.remove_prefix(next + 1);
  }
  // readThrough clears the stuck-at-0 bits and then sets the others, so a bit in both masks would
  // quietly read 1. With 0=0x0F:1=0x18 the shared bit is 0x8.
  if ((out.stuckAt0 & out.stuckAt1) != 0) {
    return joined({"bits ", hex(out.stuckAt0 & out.stuckAt1), " cannot be stuck at 0 and at 1 at once"});
  }
  return std::nullopt;
}

}  // namespace

bool SimFaults::boardHasOwn(const std::function<const char*(const char*)>& lookup, int board) {
  for (const char* name : kFaultSettings) {
    const std::string own = joined({name, "_", std::to_string(board)});
    const char* text = lookup(own.c_str());
    if (text != nullptr && *text != '\0') return true;
  }
  return false;
}

SimFaults SimFaults::fromLookup(const std::function<const char*(const char*)>& lookup, std::ostream& log, int board) {
  SimFaults faults;
  // The name a refusal reports: the board's own form when that was read.
  std::string shownName;
  auto refuse = [&log, &shownName](const char*, const char* text, const std::string& why, const char* instead) {
    log << "zendra-sim: " << shownName << "=\"" << text << "\" refused: " << why << "; " << instead << '\n';
  };
  // Leaves the name it read in shownName, which refuse prints, so a refusal has to be reported
  // before the next setting is fetched. A board's own value wins even if it turns out malformed;
  // the general one is not tried after it.
  auto setting = [&lookup, &shownName, board](const char* name) -> const char* {
    if (board >= 0) {
      shownName = joined({name, "_", std::to_string(board)});
      const char* own = lookup(shownName.c_str());
      if (own != nullptr && *own != '\0') return own;
    }
    shownName = name;
    const char* text = lookup(name);
    return text != nullptr && *text != '\0' ? text : nullptr;
  };

  if (const char* text = setting("ZENDRA_SIM_STUCK_BITS")) {
    std::vector<StuckBits> entries;
    std::optional<std::string> problem;
    std::string_view rest(text);
    // One bad entry drops the whole list. A trailing comma leaves an empty last entry, which is
    // refused for having no colon.
    while (!problem) {
      const auto comma = rest.find(',');
      StuckBits entry;
      problem = parseStuckEntry(rest.substr(0, comma), entry);
      if (!problem) entries.push_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (problem) {
      refuse("ZENDRA_SIM_STUCK_BITS", text, joined({*problem, " (expected FIRST[-LAST]:0=MASK[:1=MASK],…)"}),
             "no bits are stuck");
    } else {
      faults.stuckBits = std::move(entries);
    }
  }

  if (const char* text = setting("ZENDRA_SIM_IGNORE_ERASE")) {
    const std::string_view value = trimmed(text);
    // An explicit 0 has a use: it exempts one board from a general setting of 1.
    if (value == "0" || value == "1") {
      faults.ignoreErase = value == "1";
    } else {
      refuse("ZENDRA_SIM_IGNORE_ERASE", text, "not 0 or 1", "erases work");
    }
  }

  if (const char* text = setting("ZENDRA_SIM_DROP_EVERY")) {
    const auto value = parseNumber(trimmed(text));
    if (value && *value > 0) {
      faults.dropEvery = *value;
    } else {
      refuse("ZENDRA_SIM_DROP_EVERY", text, "not a count from 1 up", "no program cycle is dropped");
    }
  }

  if (const char* text = setting("ZENDRA_SIM_DEAD_AFTER")) {
    // 0 is a valid count here, kept apart from unset by the optional.
    if (const auto value = parseNumber(trimmed(text))) {
      faults.deadAfter = *value;
    } else {
      refuse("ZENDRA_SIM_DEAD_AFTER", text, "not a count from 0 up", "the board keeps answering");
    }
  }
  return faults;
}

}  // namespace sim
