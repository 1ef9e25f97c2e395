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
// board in a state it can describe. SA_RESETHAND gives the second Ctrl+C its
// default action, so a user who will not wait can always end the program;
// the notice written now names the journal that then stays behind.
extern "C" void requestStop(int) {
  stopRequested.store(true, std::memory_order_relaxed);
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
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);

  return cli::run(argc, argv, stopRequested);
}
