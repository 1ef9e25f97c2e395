// vorlin-flash: the command line, for scripts, test rigs and headless benches.
#include <signal.h>

#include <QLocale>

#include "board/FlashOperations.h"
#include "cli/Commands.h"

namespace {

board::StopFlag stopRequested{false};

// Only the flag: the running loop notices it before its next byte or probe
// and leaves the board in a state it can describe.
extern "C" void requestStop(int) { stopRequested.store(true, std::memory_order_relaxed); }

}  // namespace

int main(int argc, char** argv) {
  // Delays and the report use '.' as the decimal separator whatever the
  // user's locale: a script must not break where the separator is a comma.
  QLocale::setDefault(QLocale::c());

  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);

  return cli::run(argc, argv, stopRequested);
}
