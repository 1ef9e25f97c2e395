/*
 * Rebuilds the state of a serial number ledger by replaying its JSON lines. Methods that record
 * something do not touch that state themselves: they append a line through the RunLog, and catchUp
 * reads it back and hands it to apply, just as it does with lines from other processes. The
 * expected order is lock, beginCycle, then for each board reserve followed by commit or
 * voidNumber, and endCycle last. The lock matters because beginCycle and reserve pick a number
 * from what was read and write it in a separate step.
 */
#include "flash/SerialLedger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "flash/JobResults.h"
#include "flash/RunLog.h"
#include "platform/Clock.h"
#include "platform/FileNames.h"
#include "platform/UserError.h"

namespace flash {
namespace {

QJsonValue numberJson(uint64_t n) {
  // Past 2^53 a JSON number would round it: text keeps it exact.
  return n < (uint64_t{1} << 53) ? QJsonValue(static_cast<qint64>(n)) : QJsonValue(QString::number(n));
}

std::optional<uint64_t> numberOf(const QJsonValue& v) {
  if (v.isDouble()) {
    const double d = v.toDouble();
    // The range is tested before the casts, which are undefined for a negative or too large
    // double; the last test refuses fractions such as 1.5. The limit is 2^53, from where
    // numberJson writes text instead.
    if (d < 0 || d >= 9007199254740992.0 || d != static_cast<double>(static_cast<uint64_t>(d))) return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  if (v.isString()) {
    bool ok = false;
    const uint64_t n = v.toString().toULongLong(&ok, 10);
    if (ok) return n;
  }
  return std::nullopt;
}

// One outcome of a board in a cycle, as a CSV row shows it.
struct Row {
  int64_t cycle = 0;
  QString utc;
  LedgerBoard board;
  std::optional<uint64_t> serial;
  QString result;  // committed, kept, void, failed, reserved (no outcome yet)
  QString reason;
  QString flashState;
  QString sha256;
};

QString csvField(const QString& text) {
  if (!text.contains(',') && !text.contains('"') && !text.contains('\n') && !text.contains('\r')) return text;
  QString quoted = text;
  // Inner quotes are doubled before the outer pair is added: a"b,c becomes "a""b,c".
  quoted.replace('"', "\"\"");
  return '"' + quoted + '"';
}

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

}  // namespace

// The ledger as read so far. From counters on, the fields hold what apply made of the lines, and
// reset must clear each of them.
struct SerialLedger::State {
  QString path;
  std::unique_ptr<RunLog> writer;
  int64_t consumed = 0;  // the bytes of whole lines read so far
  int64_t lines = 0;
  int lockFd = -1;

  LedgerCounters counters;
  double cycleSecondsSum = 0;
  int64_t cyclesEnded = 0;
  int64_t lastCycle = 0;
  // The highest over the whole ledger, whichever rule gave it; next goes on from here.
  std::optional<uint64_t> highestReserved;
  std::set<uint64_t> reserved;
  std::set<uint64_t> committed;
  std::map<uint64_t, Reservation> open;  // reserved, no outcome yet
  std::vector<Row> rows;

  [[noreturn]] void bad(int64_t line, const QString& why) const {
    throw JobError(ErrorKind::File, QString("ledger %1: line %2: %3").arg(path).arg(line).arg(why));
  }

  static LedgerBoard boardOf(const QJsonObject& o) {
    LedgerBoard b;
    b.index = o.value("board").toInteger();
    b.name = o.value("name").toString();
    bool ok = false;
    b.deviceId = static_cast<uint32_t>(o.value("device_id").toString().mid(2).toUInt(&ok, 16));
    return b;
  }

  // Folds one record into the state. The order of the tests follows what a record carries: cycle
  // and end have no board, failed has no serial number, and the kinds after them need both.
  void apply(const QJsonObject& o, int64_t line) {
    const QString record = o.value("record").toString();
    const int64_t cycle = o.value("cycle").toInteger();
    const QString utc = o.value("utc").toString();
    if (record == "cycle") {
      ++counters.cycles;
      lastCycle = std::max(lastCycle, cycle);
      return;
    }
    if (record == "end") {
      counters.lastCycleSeconds = o.value("seconds").toDouble();
      cycleSecondsSum += counters.lastCycleSeconds;
      ++cyclesEnded;
      // Only cycles with an end record count, so one whose process died does not weigh on the
      // mean: ends of 10 and 20 seconds give 15.
      counters.meanCycleSeconds = cycleSecondsSum / static_cast<double>(cyclesEnded);
      return;
    }
    const LedgerBoard board = boardOf(o);
    if (record == "failed") {
      ++counters.failed;
      rows.push_back({cycle, utc, board, std::nullopt, "failed", o.value("reason").toString(), "", ""});
      return;
    }
    const std::optional<uint64_t> number = numberOf(o.value("serial"));
    if (!number) bad(line, "a " + record + " record without a serial number");
    if (record == "reserved") {
      if (!reserved.insert(*number).second) bad(line, QString("the serial %1 is reserved a second time").arg(*number));
      if (!highestReserved || *number > *highestReserved) highestReserved = *number;
      open[*number] = Reservation{*number, cycle, board, utc};
    } else if (record == "committed") {
      const bool kept = o.value("kept").toBool();
      // A kept number had its reservation closed by an earlier commit, so only a newly given one
      // must be found in open. Erasing it there leaves a number one outcome: a later void finds
      // nothing to close.
      if (!kept && open.erase(*number) == 0) bad(line, QString("the serial %1 is committed unreserved").arg(*number));
      committed.insert(*number);
      ++counters.passed;
      rows.push_back({cycle, utc, board, number, kept ? "kept" : "committed", "", flashStateName(FlashState::Verified),
                      o.value("sha256").toString()});
    } else if (record == "void") {
      if (open.erase(*number) == 0) bad(line, QString("the serial %1 is void unreserved").arg(*number));
      ++counters.failed;
      rows.push_back(
          {cycle, utc, board, number, "void", o.value("reason").toString(), o.value("flash_state").toString(), ""});
    } else {
      bad(line, "an unknown record '" + record + "'");
    }
  }

  // Reads the lines appended since the last read; a torn last line (a
  // process that died while writing it) is left for the next append to cut.
  void catchUp() {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      throw JobError(ErrorKind::File, "Cannot read ledger " + path + ": " + file.errorString());
    }
    if (file.size() < consumed) {
      // Cut back by hand below what was read: read it all again.
      consumed = 0;
      lines = 0;
      reset();
    }
    if (!file.seek(consumed)) throw JobError(ErrorKind::File, "Cannot read ledger " + path + ": " + file.errorString());
    const QByteArray text = file.readAll();
    qsizetype from = 0;
    while (true) {
      const qsizetype end = text.indexOf('\n', from);
      // consumed stays at the start of an unfinished line, so a later call reads that line whole.
      if (end < 0) break;
      const QByteArray line = text.mid(from, end - from);
      ++lines;
      if (!line.trimmed().isEmpty()) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) bad(lines, "not a ledger record");
        apply(doc.object(), lines);
      }
      from = end + 1;
      consumed += line.size() + 1;
    }
  }

  // Without this, reading from the start again would report an old number as reserved a second
  // time. consumed and lines are left to the caller.
  void reset() {
    counters = {};
    cycleSecondsSum = 0;
    cyclesEnded = 0;
    lastCycle = 0;
    highestReserved.reset();
    reserved.clear();
    committed.clear();
    open.clear();
    rows.clear();
  }

  // Appends and syncs one record, then reads it back in (with whatever
  // another process appended before it).
  void append(QJsonObject record) {
    record.insert("utc", utcText(platform::clock().utcNow()));
    try {
      writer->appendJson(record);
    } catch (const platform::UserError& e) {
      throw JobError(ErrorKind::File, e.message());
    }
    // A failed write has thrown by now, so a record reaches the state only when it is in the file.
    catchUp();
  }

  static void putBoard(QJsonObject& o, const LedgerBoard& board) {
    o.insert("board", static_cast<qint64>(board.index));
    o.insert("name", board.name);
    o.insert("device_id", deviceIdText(board.deviceId));
  }

  // The next number of the series first, first + step and so on that lies above the highest
  // reserved one. With first 100, step 5 and last 120, a highest of 107 gives k = 7 / 5 + 1 = 2
  // and so 110; a highest of 120 gives 125, which is past last, so none. Numbers skipped below the
  // highest are not given out.
  std::optional<uint64_t> next(const SerialRule& rule) const {
    if (rule.step == 0) return std::nullopt;
    uint64_t n = rule.first;
    if (highestReserved && *highestReserved >= rule.first) {
      const uint64_t k = (*highestReserved - rule.first) / rule.step + 1;
      // Compared by division, because first + k * step may not fit 64 bits and would wrap round to
      // a low number.
      if (k > (UINT64_MAX - rule.first) / rule.step) return std::nullopt;
      n = rule.first + k * rule.step;
    }
    if (n > rule.last) return std::nullopt;
    return n;
  }
};

SerialLedger::SerialLedger(const QString& path) : state_(std::make_unique<State>()) {
  state_->path = path;
  try {
    state_->writer = std::make_unique<RunLog>(path);
  } catch (const platform::UserError& e) {
    QString message = e.message();
    throw JobError(ErrorKind::File, message.replace("Cannot open log", "Cannot open ledger"));
  }
  state_->catchUp();
}

SerialLedger::~SerialLedger() {
  if (state_->lockFd >= 0) ::close(state_->lockFd);
}

const QString& SerialLedger::path() const { return state_->path; }

void SerialLedger::refresh() { state_->catchUp(); }

void SerialLedger::lock(const QString& holder) {
  State& s = *state_;
  if (s.lockFd >= 0) return;
  const QByteArray name = platform::nativeName(s.path + ".lock");
  // Opened without truncating, as the text inside may be another holder's. O_CLOEXEC keeps the
  // descriptor from programs this process starts: an inherited copy would hold the flock even
  // after the close here.
  const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw JobError(ErrorKind::File, "Cannot open " + s.path + ".lock: " + reason(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since the calls below may change errno.
    const int error = errno;
    QFile who(s.path + ".lock");
    QString by;
    if (who.open(QIODevice::ReadOnly)) by = QString::fromUtf8(who.readAll()).trimmed();
    ::close(fd);
    if (error == EWOULDBLOCK) {
      throw JobError(ErrorKind::Busy, "the ledger " + s.path + " is in use by another cycle" +
                                          (by.isEmpty() ? QString() : " (" + by + ")") +
                                          "; nothing was sent to any board");
    }
    throw JobError(ErrorKind::File, "Cannot lock " + s.path + ".lock: " + reason(error));
  }
  // Who holds it, for the message of whoever is refused; the lock itself is
  // the flock, gone with the process whatever way it ends.
  const QByteArray text = (holder + ", process " + QString::number(::getpid()) + "\n").toUtf8();
  // Cleared first so that no tail of a longer old text remains. A failure is passed over, since
  // the text serves only the refusal message.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t n = ::write(fd, text.constData(), static_cast<size_t>(text.size()));
  }
  // Set before catchUp: if that throws, unlock() or the destructor can still close the descriptor.
  s.lockFd = fd;
  s.catchUp();
}

// Closing the descriptor releases the flock. The lock file stays, with its old text, for the next
// holder to overwrite.
void SerialLedger::unlock() {
  if (state_->lockFd < 0) return;
  ::close(state_->lockFd);
  state_->lockFd = -1;
}

LedgerCounters SerialLedger::counters() const { return state_->counters; }

std::vector<Reservation> SerialLedger::unresolved() const {
  std::vector<Reservation> list;
  for (const auto& [number, r] : state_->open) list.push_back(r);
  return list;
}

// With the next number at 110, step 5 and last 120, this is (120 - 110) / 5 + 1 = 3: 110, 115 and
// 120.
uint64_t SerialLedger::numbersLeft(const SerialRule& rule) const {
  const std::optional<uint64_t> n = state_->next(rule);
  return n ? (rule.last - *n) / rule.step + 1 : 0;
}

std::optional<uint64_t> SerialLedger::nextNumber(const SerialRule& rule) const { return state_->next(rule); }

bool SerialLedger::committed(uint64_t number) const { return state_->committed.contains(number); }

int64_t SerialLedger::beginCycle() {
  State& s = *state_;
  // Read first, so that the number follows cycles begun by other processes; an empty ledger gives
  // 1.
  s.catchUp();
  const int64_t cycle = s.lastCycle + 1;
  s.append({{"record", "cycle"}, {"cycle", static_cast<qint64>(cycle)}, {"host", hostName()}});
  return cycle;
}

uint64_t SerialLedger::reserve(const SerialRule& rule, int64_t cycle, const LedgerBoard& board) {
  State& s = *state_;
  s.catchUp();
  const std::optional<uint64_t> number = s.next(rule);
  if (!number) {
    throw JobError(
        ErrorKind::Usage,
        QString("no serial number is left in %1..%2 (ledger %3)").arg(rule.first).arg(rule.last).arg(s.path));
  }
  QJsonObject o{{"record", "reserved"}, {"serial", numberJson(*number)}, {"cycle", static_cast<qint64>(cycle)}};
  State::putBoard(o, board);
  s.append(o);
  return *number;
}

// Unless kept is set, the number must have an open reservation. apply checks this on reading the
// line back, when it is already in the file.
void SerialLedger::commit(uint64_t number, int64_t cycle, const LedgerBoard& board, const QString& sha256, bool kept) {
  QJsonObject o{{"record", "committed"},
                {"serial", numberJson(number)},
                {"cycle", static_cast<qint64>(cycle)},
                {"sha256", sha256},
                {"kept", kept}};
  State::putBoard(o, board);
  state_->append(o);
}

// Closes the reservation but leaves the number in reserved, so it is not given again. The number
// must be open, as for commit.
void SerialLedger::voidNumber(uint64_t number, int64_t cycle, const LedgerBoard& board, const QString& reason,
                              FlashState state) {
  QJsonObject o{{"record", "void"},
                {"serial", numberJson(number)},
                {"cycle", static_cast<qint64>(cycle)},
                {"reason", reason},
                {"flash_state", flashStateName(state)}};
  State::putBoard(o, board);
  state_->append(o);
}

void SerialLedger::failUnreserved(int64_t cycle, const LedgerBoard& board, const QString& reason) {
  QJsonObject o{{"record", "failed"}, {"cycle", static_cast<qint64>(cycle)}, {"reason", reason}};
  State::putBoard(o, board);
  state_->append(o);
}

void SerialLedger::endCycle(int64_t cycle, double seconds) {
  state_->append({{"record", "end"}, {"cycle", static_cast<qint64>(cycle)}, {"seconds", seconds}});
}

QString SerialLedger::csv() const {
  QString out = "cycle,utc,board,name,device_id,serial,result,reason,flash_state,sha256\n";
  std::vector<Row> rows = state_->rows;
  for (const auto& [number, r] : state_->open) {
    rows.push_back({r.cycle, r.utc, r.board, number, "reserved", "no outcome yet (ledger --resolve)", "", ""});
  }
  // Stable, so rows of one cycle keep their order in the file, with the open reservations after
  // them by number.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.cycle < b.cycle; });
  for (const Row& r : rows) {
    out += QStringList{QString::number(r.cycle),
                       r.utc,
                       QString::number(r.board.index),
                       csvField(r.board.name),
                       deviceIdText(r.board.deviceId),
                       r.serial ? QString::number(*r.serial) : QString(),
                       r.result,
                       csvField(r.reason),
                       r.flashState,
                       r.sha256}
               .join(',') +
           '\n';
  }
  return out;
}

}  // namespace flash
