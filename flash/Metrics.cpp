/*
 * Keeps running totals of flashing jobs in a Prometheus text file. MetricsTotals holds the series
 * in memory, as a map from sample name to labels to value, and converts them to and from the text.
 * MetricsFile wraps that in one sequence: take the lock, parse the file, add a job or cycle, write
 * the whole text back. No totals are kept between updates, so processes can take turns on the same
 * file. Parsing refuses names outside the family table, because the rewrite gives out only what
 * that table lists.
 */
#include "flash/Metrics.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QJsonObject>
#include <QList>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "flash/BoardResult.h"
#include "flash/Cycle.h"
#include "flash/JobVocabulary.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/UserError.h"

namespace flash {
namespace {

enum class Type { Counter, Gauge, Histogram };

struct Family {
  const char* name;
  Type type;
  const char* help;
};

// These strings must match the names in Families below: text() writes only families listed there,
// so a name that matches none would be counted in memory and never reach the file.
const QString BoardsTotal = QStringLiteral("vorlin_flash_boards_total");
const QString ProgrammedBytes = QStringLiteral("vorlin_flash_programmed_bytes_total");
const QString BoardSeconds = QStringLiteral("vorlin_flash_board_duration_seconds");
const QString CyclesTotal = QStringLiteral("vorlin_flash_cycles_total");
const QString LastCycleSeconds = QStringLiteral("vorlin_flash_last_cycle_duration_seconds");
const QString LastCycleYield = QStringLiteral("vorlin_flash_last_cycle_yield_ratio");
const QString LastCycleEnd = QStringLiteral("vorlin_flash_last_cycle_end_timestamp_seconds");

// The order the file gives them in.
const Family Families[] = {
    {"vorlin_flash_boards_total", Type::Counter, "Boards a job or cycle ended on, by how they ended."},
    {"vorlin_flash_programmed_bytes_total", Type::Counter, "Image bytes programmed into the flash."},
    {"vorlin_flash_board_duration_seconds", Type::Histogram, "Each board's time in a job or cycle."},
    {"vorlin_flash_cycles_total", Type::Counter, "Station cycles ended."},
    {"vorlin_flash_last_cycle_duration_seconds", Type::Gauge, "The last cycle's time."},
    {"vorlin_flash_last_cycle_yield_ratio", Type::Gauge, "The last cycle's boards passed over its boards."},
    {"vorlin_flash_last_cycle_end_timestamp_seconds", Type::Gauge, "When the last cycle ended, as Unix time."},
};

const Family* familyNamed(const QString& name) {
  for (const Family& f : Families) {
    if (name == QLatin1String(f.name)) return &f;
  }
  return nullptr;
}

// The family a sample's name belongs to: its own, or a histogram's with
// _bucket, _sum or _count.
const Family* familyOfSample(const QString& sample) {
  // A histogram's bare name is no sample, since its figures appear only under the three suffixes.
  if (const Family* f = familyNamed(sample)) return f->type == Type::Histogram ? nullptr : f;
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    if (!sample.endsWith(QLatin1String(suffix))) continue;
    const Family* f = familyNamed(sample.chopped(int(std::strlen(suffix))));
    // The suffix alone is not enough: a counter's name with _sum added belongs to no family.
    if (f != nullptr && f->type == Type::Histogram) return f;
  }
  return nullptr;
}

double leValue(const QString& text) {
  if (text == "+Inf") return std::numeric_limits<double>::infinity();
  return text.toDouble();
}

QString numberText(double v) {
  if (std::isinf(v)) return QStringLiteral("+Inf");
  // The shortest digits that read back as the same double, so a total does not drift as it passes
  // through the file again and again.
  return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

QString escaped(const QString& value) {
  QString out;
  for (const QChar c : value) {
    // The backslash needs escaping as well, or a value that ends in one would swallow its closing
    // quote when parse reads it back.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

[[noreturn]] void notOurs(const QString& where, const QString& what) {
  // Always throws, so code after a call can take the check as passed; parse uses rest[0] on that
  // ground.
  throw JobError(ErrorKind::File,
                 where + ": " + what + "; it is not a metrics file of vorlin-flash, which would replace it whole");
}

}  // namespace

const std::vector<double>& boardSecondsBuckets() {
  // The bounds are part of each bucket's identity. After a change, an existing file keeps the old
  // le series, which stop growing, and the new ones start from 0.
  static const std::vector<double> buckets{0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300, 600};
  return buckets;
}

// Orders the map's keys label by label, name before value, with a shorter list ahead of a longer
// one that begins the same. Both lists must have gone through sortLabels, since the same labels in
// another order would make a second key.
bool MetricsTotals::Labels::operator<(const Labels& other) const {
  const size_t n = std::min(pairs.size(), other.pairs.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& [name, value] = pairs[i];
    const auto& [otherName, otherValue] = other.pairs[i];
    if (name != otherName) return name < otherName;
    if (value == otherValue) continue;
    // As text, 10 would sort before 2. Two spellings of one bound, such as 5 and 5.0, are neither
    // less than the other and so share a key.
    if (name == "le") return leValue(value) < leValue(otherValue);
    return value < otherValue;
  }
  return pairs.size() < other.pairs.size();
}

namespace {

// Label names in order, "le" last, so a histogram's buckets follow one
// another by bound.
void sortLabels(std::vector<std::pair<QString, QString>>& pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    // When just one of the two is le, the answer is whether b is that one, which puts a first.
    if ((a.first == "le") != (b.first == "le")) return b.first == "le";
    return a.first < b.first;
  });
}

}  // namespace

MetricsTotals MetricsTotals::parse(const QByteArray& text) {
  MetricsTotals totals;
  const QList<QByteArray> lines = text.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString line = QString::fromUtf8(lines[i]).trimmed();
    const QString where = QString("line %1").arg(i + 1);
    // Text that ends in a newline gives an empty last piece after the split.
    if (line.isEmpty()) continue;
    if (line.startsWith('#')) {
      const QStringList words = line.split(' ', Qt::SkipEmptyParts);
      // Accepted comments are checked and then dropped, as text() writes them anew from the table.
      if (words.size() < 3 || (words[1] != "HELP" && words[1] != "TYPE") || familyNamed(words[2]) == nullptr) {
        notOurs(where, "a comment of another program");
      }
      continue;
    }
    qsizetype at = 0;
    while (at < line.size() && (line[at].isLetterOrNumber() || line[at] == '_' || line[at] == ':')) ++at;
    const QString name = line.left(at);
    if (familyOfSample(name) == nullptr) notOurs(where, "the series '" + name + "'");
    Labels labels;
    if (at < line.size() && line[at] == '{') {
      ++at;
      // Each turn takes one label. The closing brace is looked for first, so empty braces and a
      // trailing comma are accepted, while a line that ends early fails on its empty label name.
      while (true) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at < line.size() && line[at] == '}') {
          ++at;
          break;
        }
        const qsizetype nameStart = at;
        while (at < line.size() && (line[at].isLetterOrNumber() || line[at] == '_')) ++at;
        const QString labelName = line.mid(nameStart, at - nameStart);
        // The length is tested before the two characters are looked at, so a line that ends at the
        // label name is refused, not read past its end.
        if (labelName.isEmpty() || at + 1 >= line.size() || line[at] != '=' || line[at + 1] != '"') {
          notOurs(where, "labels that do not read");
        }
        at += 2;
        QString value;
        bool closed = false;
        while (at < line.size()) {
          const QChar c = line[at++];
          if (c == '"') {
            closed = true;
            break;
          }
          if (c == '\\' && at < line.size()) {
            const QChar e = line[at++];
            // Undoes escaped(): n after a backslash becomes a line break, and another character
            // stands for itself.
            value += e == 'n' ? QChar('\n') : e;
          } else {
            value += c;
          }
        }
        if (!closed) notOurs(where, "a label value without its closing quote");
        labels.pairs.emplace_back(labelName, value);
        if (at < line.size() && line[at] == ',') ++at;
      }
    }
    const QStringList rest = line.mid(at).split(' ', Qt::SkipEmptyParts);
    // The value must be the one word left; a timestamp after it, which the Prometheus text format
    // allows, is refused.
    if (rest.size() != 1) notOurs(where, "a sample that does not read");
    // This class writes only finite numbers.
    bool ok = false;
    const double value = rest[0].toDouble(&ok);
    if (!ok || !std::isfinite(value)) notOurs(where, "the value '" + rest[0] + "'");
    // The same order as in add() and set(), so that later additions find this key.
    sortLabels(labels.pairs);
    // A series that occurs twice keeps its last value; the two are not summed.
    totals.series_[name][labels] = value;
  }
  return totals;
}

QByteArray MetricsTotals::text() const {
  QString out;
  for (const Family& f : Families) {
    const QString name = QLatin1String(f.name);
    QStringList samples;
    if (f.type == Type::Histogram) {
      // Writes the buckets of all jobs, then the sums, then the counts. Within the buckets the key
      // order keeps one job's together, rising by bound, because job is compared before le.
      for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        const auto it = series_.find(name + suffix);
        if (it == series_.end()) continue;
        for (const auto& [labels, value] : it->second) {
          samples << seriesText(name + suffix, labels) + " " + numberText(value);
        }
      }
    } else if (const auto it = series_.find(name); it != series_.end()) {
      for (const auto& [labels, value] : it->second) samples << seriesText(name, labels) + " " + numberText(value);
    }
    if (samples.isEmpty()) continue;
    out += "# HELP " + name + " " + QLatin1String(f.help) + "\n";
    out += "# TYPE " + name + " " +
           (f.type == Type::Counter ? "counter"
            : f.type == Type::Gauge ? "gauge"
                                    : "histogram") +
           "\n";
    out += samples.join('\n') + "\n";
  }
  return out.toUtf8();
}

QString MetricsTotals::seriesText(const QString& name, const Labels& labels) {
  if (labels.pairs.empty()) return name;
  QStringList parts;
  for (const auto& [label, value] : labels.pairs) parts << label + "=\"" + escaped(value) + "\"";
  return name + "{" + parts.join(',') + "}";
}

void MetricsTotals::add(const QString& name, Labels labels, double amount) {
  sortLabels(labels.pairs);
  // A missing series starts at 0, so the first addition creates it, even when the amount is 0.
  series_[name][labels] += amount;
}

void MetricsTotals::set(const QString& name, Labels labels, double amount) {
  sortLabels(labels.pairs);
  series_[name][labels] = amount;
}

double MetricsTotals::value(const QString& series) const {
  // Read through the parser, so a test names a series as the file does.
  const MetricsTotals one = parse((series + " 0").toUtf8());
  // The line parsed above holds one series, so both loops return on their first pass. A name
  // outside the families makes parse throw instead of giving 0.
  for (const auto& [name, byLabels] : one.series_) {
    const auto it = series_.find(name);
    if (it == series_.end()) return 0;
    for (const auto& [labels, ignored] : byLabels) {
      const auto found = it->second.find(labels);
      return found == it->second.end() ? 0 : found->second;
    }
  }
  return 0;
}

void MetricsTotals::addBoard(const QString& job, const BoardJobResult& board) {
  add(BoardsTotal, {{{"job", job}, {"result", resultWord(board.kind)}}}, 1);
  add(ProgrammedBytes, {{{"job", job}}}, double(board.json.value("programmed").toInteger(0)));
  // Buckets are cumulative: each counts the boards that took no longer than its bound. A board of
  // 7 s adds 0 up to bound 5 and 1 from bound 10 on. The zeros are added too, so a job has its
  // full set of buckets from its first board.
  for (const double bound : boardSecondsBuckets()) {
    add(BoardSeconds + "_bucket", {{{"job", job}, {"le", numberText(bound)}}}, board.seconds <= bound ? 1 : 0);
  }
  // Takes each board whatever its time, and so stays equal to _count.
  add(BoardSeconds + "_bucket", {{{"job", job}, {"le", "+Inf"}}}, 1);
  add(BoardSeconds + "_sum", {{{"job", job}}}, board.seconds);
  add(BoardSeconds + "_count", {{{"job", job}}}, 1);
}

void MetricsTotals::addCycle(const QString& job, const CycleResult& cycle, double endedAtUnixSeconds) {
  int64_t passed = 0;
  for (const CycleBoardResult& b : cycle.boards) {
    // A copy, so the change of kind below alters what is counted and not the cycle's own record.
    BoardJobResult board = b.result;
    // A board that verified but whose number was voided did not pass.
    if (!b.committed && board.kind != ResultKind::Stopped) board.kind = ResultKind::Failed;
    // Tested after that change, so a voided board lowers the yield: 3 passed of 4 give 0.75.
    // Stopped boards do not pass either but stay in the divisor.
    if (board.kind == ResultKind::Done || board.kind == ResultKind::Unchanged) ++passed;
    addBoard(job, board);
  }
  add(CyclesTotal, {{{"job", job}}}, 1);
  set(LastCycleSeconds, {{{"job", job}}}, cycle.seconds);
  set(LastCycleYield, {{{"job", job}}}, cycle.boards.empty() ? 0.0 : double(passed) / double(cycle.boards.size()));
  set(LastCycleEnd, {{{"job", job}}}, endedAtUnixSeconds);
}

namespace {

QString fileError(const QString& path, const QString& what) {
  return "Cannot use metrics file " + platform::shownText(path) + ": " + what;
}

std::optional<QByteArray> readIfThere(const QString& path) {
  // No file means a fresh start. One that is there but cannot be read throws below, so its totals
  // are not replaced by new ones counted from zero.
  if (!QFileInfo::exists(path)) return std::nullopt;
  try {
    const platform::LoadedFile file = platform::readWholeFile(path);
    return QByteArray(reinterpret_cast<const char*>(file.bytes.data()), qsizetype(file.bytes.size()));
  } catch (const platform::UserError& e) {
    throw JobError(ErrorKind::File, e.message());
  }
}

MetricsTotals totalsOf(const QString& path) {
  const std::optional<QByteArray> text = readIfThere(path);
  if (!text) return {};
  try {
    return MetricsTotals::parse(*text);
  } catch (const JobError& e) {
    // The parser knows only the line, so the path is added here.
    throw JobError(ErrorKind::File, fileError(path, e.message()));
  }
}

// Held while a process reads, adds and publishes, so no update is lost to
// another's.
class UpdateLock {
 public:
  explicit UpdateLock(const QString& path) {
    const QFileInfo info(path);
    // The lock is a file of its own because publishing renames a new file over the metrics file; a
    // lock on the old one would not hold off a process that opens the new one.
    const QString lockPath = info.absolutePath() + "/." + info.fileName() + ".lock";
    const QByteArray native = platform::nativeName(lockPath);
    fd_ = ::open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
      throw JobError(ErrorKind::File,
                     fileError(path, "cannot open its lock " + lockPath + ": " + std::strerror(errno)));
    while (::flock(fd_, LOCK_EX) != 0) {
      // A signal can break off the wait for another holder, which is no failure.
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself. The close is done by hand because a
      // constructor that throws never gets its destructor run.
      const int error = errno;
      ::close(fd_);
      throw JobError(ErrorKind::File, fileError(path, "cannot lock " + lockPath + ": " + std::strerror(error)));
    }
  }
  // Closing the descriptor releases the lock; the lock file itself stays for the next update.
  ~UpdateLock() { ::close(fd_); }
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

MetricsFile::MetricsFile(const QString& path) : path_(path) {
  (void)totalsOf(path_);
  // The totals read above are discarded: they only prove that the file parses, and another process
  // may add to it before the first record.
  try {
    platform::OutputFile::check(path_);
  } catch (const platform::UserError& e) {
    throw JobError(ErrorKind::File, e.message());
  }
}

template <typename Add>
void MetricsFile::update(const Add& add) {
  // Must come before the read and last past the commit. Otherwise two processes could both read 10
  // and both write 11, and one board would be lost. As the first local it is destroyed last.
  UpdateLock lock(path_);
  MetricsTotals totals = totalsOf(path_);
  add(totals);
  const QByteArray text = totals.text();
  try {
    platform::OutputFile(path_).commit(
        std::span(reinterpret_cast<const uint8_t*>(text.constData()), size_t(text.size())), true);
  } catch (const platform::UserError& e) {
    throw JobError(ErrorKind::File, e.message());
  }
}

void MetricsFile::recordJob(const QString& job, const JobResult& result) {
  // Spares the lock and a rewrite that would change nothing.
  if (result.boards.empty()) return;
  update([&](MetricsTotals& totals) {
    for (const BoardJobResult& board : result.boards) totals.addBoard(job, board);
  });
}

void MetricsFile::recordCycle(const QString& job, const CycleResult& cycle, double endedAtUnixSeconds) {
  // Refused before it began: no cycle, no board of it ran.
  if (cycle.cycle == 0) return;
  update([&](MetricsTotals& totals) { totals.addCycle(job, cycle, endedAtUnixSeconds); });
}

QString metricsJobOfImage(const QString& imagePath) { return QFileInfo(imagePath).fileName(); }

QString metricsJobOfCycle(const JobFile& job) {
  // completeBaseName cuts only the last extension: panel.v2.json gives panel.v2.
  return job.name.isEmpty() ? QFileInfo(job.path).completeBaseName() : job.name;
}

}  // namespace flash
