// vorlin-flash: the command line, for scripts, test rigs and headless benches.
#include <signal.h>
#include <unistd.h>

#include <QLocale>

#include "board/FlashOperations.h"
#include "cli/Commands.h"
#include "cli/Interrupt.h"

namespace {

board::StopFlag stopRequested{false};

// The first Ctrl+C only sets the flag: the running loop notices it before its
// next byte, or once the sector being written is whole again, and leaves the
// board in a state it can describe; the notice written now names the journal
// that stays behind if the user will not wait. The second Ctrl+C ends the
// program at once, by the signal's default action as always, after leaving
// --json's object with what the flash then holds.
extern "C" void requestStop(int) {
  if (stopRequested.exchange(true, std::memory_order_relaxed)) {
    cli::writeAbruptEnd(STDOUT_FILENO);
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);  // delivered once this handler returns
    return;
  }
  cli::writeInterruptNotice(STDERR_FILENO);
}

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
