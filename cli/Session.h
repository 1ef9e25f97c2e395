#pragma once

#include <memory>
#include <string>

#include "board/BoardLibrary.h"
#include "board/FlashOperations.h"
#include "cli/Journals.h"
#include "cli/Options.h"
#include "cli/Output.h"

// The board library for the length of a command, and the board it names.
namespace cli {

class Session {
 public:
  // Loads the library (exit 3 when it cannot be used) and, when the command
  // needs a board, checks that the board exists before any traffic.
  Session(const Options& options, Output& output, const board::StopFlag& stop, bool needsBoard);

  board::Board& library() { return *library_; }
  board::BoardIndex index() const { return index_; }
  board::FlashLink link() { return {*library_, index_, platform::clock()}; }
  // The board as the device list names it ("[0] name - DeviceID: 5A7100"),
  // for a map's title: its name call and its device ID call.
  QString boardEntry();

  // Progress on the output's line; the stop flag read before every byte.
  board::LoopControl control();

  // The board's device ID and the journals pending for it (see Journals.h).
  const JournalCheck& journals() const { return journals_; }
  // A delay option in counter ticks for this session's board: microseconds
  // as given, or with "auto" the recommended delay of the board's saved
  // calibration, said on stderr and in the JSON ("delay_auto"). Without a
  // usable profile a usage error that points at `vorlin-flash calibrate`;
  // the library is asked for the device ID only, no register is touched.
  int64_t delayTicks(const std::string& text, const QString& option = "--delay");

 private:
  // A warning on stderr when a --delay in ticks is below the board's
  // certified S(0) in its saved calibration.
  void warnBelowCertified(int64_t ticks, const std::string& text, const QString& option);

  Output& output_;
  const board::StopFlag& stop_;
  std::unique_ptr<board::BoardLibrary> library_;
  board::BoardIndex index_ = 0;
  JournalCheck journals_;
};

// A delay option in counter ticks; a bad value is a usage error naming it.
int64_t delayTicks(const std::string& microseconds, const QString& option);

// The --delay word that takes the delay from the board's calibration.
inline constexpr const char* AutoDelay = "auto";

}  // namespace cli
