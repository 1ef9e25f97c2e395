#include "cli/Interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace cli {
namespace {

// Two buffers, so the one the handler may be reading is never the one being
// filled; `shown` names the complete one (-1: no critical section).
constexpr size_t NoticeSize = 4096;
char notices[2][NoticeSize];
size_t noticeLengths[2];
volatile sig_atomic_t shown = -1;

}  // namespace

void enterCritical(int32_t sector, const QString& journal) {
  const QString which = sector < 0 ? QString("the chip erase") : QString("sector %1").arg(sector);
  QString text = "vorlin-flash: finishing " + which + " before stopping\u2026 (Ctrl+C again ends at once";
  text += journal.isEmpty() ? QString(")\n")
                            : "; the journal " + journal +
                                  " then holds what the sector must get back: run "
                                  "vorlin-flash recover)\n";
  const QByteArray bytes = text.toUtf8();
  const int next = shown == 0 ? 1 : 0;
  const size_t length = std::min(static_cast<size_t>(bytes.size()), NoticeSize);
  std::memcpy(notices[next], bytes.constData(), length);
  noticeLengths[next] = length;
  std::atomic_signal_fence(std::memory_order_release);
  shown = next;
}

void leaveCritical() { shown = -1; }

void writeInterruptNotice(int fd) noexcept {
  const sig_atomic_t which = shown;
  std::atomic_signal_fence(std::memory_order_acquire);
  if (which < 0) return;
  const char* p = notices[which];
  size_t left = noticeLengths[which];
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace cli
