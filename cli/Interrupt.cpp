#include "cli/Interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace cli {
namespace {

// A text the signal handler may write at any moment: two buffers, so the one
// the handler may be reading is never the one being filled; `shown` names
// the complete one (-1: none).
template <size_t Size>
struct Prepared {
  char buffers[2][Size];
  size_t lengths[2];
  volatile sig_atomic_t shown = -1;

  bool set(const QByteArray& bytes) {
    if (static_cast<size_t>(bytes.size()) > Size) return false;
    const int next = shown == 0 ? 1 : 0;
    std::memcpy(buffers[next], bytes.constData(), static_cast<size_t>(bytes.size()));
    lengths[next] = static_cast<size_t>(bytes.size());
    std::atomic_signal_fence(std::memory_order_release);
    shown = next;
    return true;
  }
  void clear() noexcept { shown = -1; }
  void write(int fd) const noexcept {
    const sig_atomic_t which = shown;
    std::atomic_signal_fence(std::memory_order_acquire);
    if (which < 0) return;
    const char* p = buffers[which];
    size_t left = lengths[which];
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

Prepared<4096> notice;
Prepared<AbruptEndCapacity> abruptEnd;

}  // namespace

void enterCritical(int32_t sector, const QString& journal) {
  const QString which = sector < 0 ? QString("the chip erase") : QString("sector %1").arg(sector);
  QString text = "vorlin-flash: finishing " + which + " before stopping\u2026 (Ctrl+C again ends at once";
  text += journal.isEmpty() ? QString(")\n")
                            : "; the journal " + journal +
                                  " then holds what the sector must get back: run "
                                  "vorlin-flash recover)\n";
  // A notice too long for its buffer is cut: it is read by a person.
  notice.set(text.toUtf8().left(sizeof notice.buffers[0]));
}

void leaveCritical() { notice.clear(); }

void writeInterruptNotice(int fd) noexcept { notice.write(fd); }

void prepareAbruptEnd(const QByteArray& text) {
  if (!abruptEnd.set(text)) abruptEnd.clear();
}

void clearAbruptEnd() noexcept { abruptEnd.clear(); }

void writeAbruptEnd(int fd) noexcept { abruptEnd.write(fd); }

}  // namespace cli
