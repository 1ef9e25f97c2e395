#include "flash/Journal.h"

#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "flash/DurableFile.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace flash {
namespace {

// The last byte of the magic is the format's version: 1 had no board name,
// 2 has its length after the header and its UTF-8 bytes after that.
constexpr char Magic[7] = {'V', 'O', 'R', 'L', 'I', 'N', 'J'};
constexpr uint8_t Version = 2;
constexpr size_t HeaderSize = sizeof(Magic) + 1 + 8 + 4 + 4 + 4 + 4;
constexpr size_t NameLengthSize = 4;
constexpr uint64_t MaxNameBytes = 4096;
constexpr size_t RangeSize = 8;
constexpr size_t HashSize = 32;

void put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t get(const std::vector<uint8_t>& in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t{in[at + static_cast<size_t>(i)]} << (8 * i);
  return value;
}

QByteArray sha256(const uint8_t* data, size_t size) {
  return QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)),
                                  QCryptographicHash::Sha256);
}

QString namePrefix(board::BoardIndex boardIndex, uint32_t deviceId) {
  return QString("board%1-%2-").arg(boardIndex).arg(platform::hexText(deviceId, 8));
}

QString twoDigits(int v) { return QString("%1").arg(v, 2, 10, QChar('0')); }

QString utcStamp(const platform::DateTime& t) {
  return QString("%1").arg(t.year, 4, 10, QChar('0')) + twoDigits(t.month) + twoDigits(t.day) + 'T' +
         twoDigits(t.hour) + twoDigits(t.minute) + twoDigits(t.second) +
         QString("%1").arg(t.millisecond, 3, 10, QChar('0')) + 'Z';
}

}  // namespace

QString journalFolder() {
  QString base = qEnvironmentVariable("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME is not to be trusted as a base: fall back to
  // the home folder, as for an unset one.
  if (base.isEmpty() || !base.startsWith('/')) base = QDir::homePath() + "/.local/state";
  const QString folder = base + "/vorlin-flash";
  if (!QDir().mkpath(base)) {
    throw platform::UserError(QString("Cannot create folder %1").arg(base));
  }
  const QByteArray native = platform::nativeName(folder);
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
    throw platform::UserError(
        QString("Cannot create folder %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
  }
  if (!QFileInfo(folder).isDir()) {
    throw platform::UserError(QString("Cannot create folder %1: a file of that name is in the way").arg(folder));
  }
  return folder + '/';
}

std::vector<uint8_t> encodeJournal(const JournalEntry& entry) {
  std::vector<uint8_t> out(Magic, Magic + sizeof(Magic));
  out.push_back(Version);
  put(out, static_cast<uint64_t>(entry.boardIndex), 8);
  put(out, entry.deviceId, 4);
  put(out, static_cast<uint32_t>(entry.sector), 4);
  put(out, static_cast<uint32_t>(entry.oldBytes.size()), 4);
  put(out, static_cast<uint32_t>(entry.imageRanges.size()), 4);
  const QByteArray name = entry.boardName.value_or(QString()).toUtf8();
  put(out, static_cast<uint32_t>(name.size()), 4);
  out.insert(out.end(), name.begin(), name.end());
  for (const AddressRange& r : entry.imageRanges) {
    put(out, r.first, 4);
    put(out, r.count, 4);
  }
  out.insert(out.end(), entry.oldBytes.begin(), entry.oldBytes.end());
  const QByteArray hash = sha256(out.data(), out.size());
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

std::optional<JournalEntry> decodeJournal(const std::vector<uint8_t>& bytes, QString* why, bool* invalid) {
  if (invalid != nullptr) *invalid = false;
  auto torn = [why](const QString& reason) {
    if (why != nullptr) *why = reason;
    return std::optional<JournalEntry>();
  };
  if (bytes.size() < HeaderSize + HashSize) return torn(QString("it ends after %1 bytes").arg(bytes.size()));
  if (std::memcmp(bytes.data(), Magic, sizeof(Magic)) != 0) return torn("its first bytes are no journal's");
  const uint8_t version = bytes[sizeof(Magic)];
  if (version != 1 && version != Version) return torn(QString("its format version %1 is not known").arg(version));
  const uint64_t sectorBytes = get(bytes, 24, 4);
  const uint64_t ranges = get(bytes, 28, 4);
  if (sectorBytes != static_cast<uint64_t>(board::SectorSize) || ranges > static_cast<uint64_t>(board::SectorSize)) {
    return torn("its header is garbled");
  }
  size_t at = HeaderSize;
  uint64_t nameBytes = 0;
  if (version >= 2) {
    if (bytes.size() < HeaderSize + NameLengthSize + HashSize) {
      return torn(QString("it ends after %1 bytes").arg(bytes.size()));
    }
    nameBytes = get(bytes, HeaderSize, 4);
    if (nameBytes > MaxNameBytes) return torn("its header is garbled");
    at += NameLengthSize + nameBytes;
  }
  const size_t expected = at + RangeSize * ranges + sectorBytes + HashSize;
  if (bytes.size() != expected) {
    return torn(QString("it holds %1 bytes, a whole one %2").arg(bytes.size()).arg(expected));
  }
  const size_t body = expected - HashSize;
  if (sha256(bytes.data(), body) != QByteArray(reinterpret_cast<const char*>(bytes.data() + body), HashSize)) {
    return torn("its checksum does not match");
  }
  JournalEntry entry;
  entry.boardIndex = static_cast<board::BoardIndex>(get(bytes, 8, 8));
  entry.deviceId = static_cast<uint32_t>(get(bytes, 16, 4));
  // An empty name is no name: the library gave none to check against.
  if (nameBytes > 0) {
    entry.boardName = QString::fromUtf8(reinterpret_cast<const char*>(bytes.data() + HeaderSize + NameLengthSize),
                                        static_cast<qsizetype>(nameBytes));
  }
  // Every field is judged against the flash's geometry, checksum or not: a
  // journal is a file anyone can write, and recover writes where it says.
  if (invalid != nullptr) *invalid = true;
  const uint64_t sector = get(bytes, 20, 4);
  if (sector >= static_cast<uint64_t>(board::FlashSize / board::SectorSize)) return torn("its sector is garbled");
  entry.sector = static_cast<int32_t>(sector);
  const uint64_t base = sector * board::SectorSize;
  for (uint64_t i = 0; i < ranges; ++i) {
    const uint64_t first = get(bytes, at + RangeSize * i, 4);
    const uint64_t count = get(bytes, at + RangeSize * i + 4, 4);
    // In 64 bits: no sum or difference here can wrap.
    if (count == 0 || first < base || first + count > base + board::SectorSize) {
      return torn("an image range lies outside its sector");
    }
    entry.imageRanges.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(count)});
  }
  const size_t old = at + RangeSize * ranges;
  entry.oldBytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(old),
                        bytes.begin() + static_cast<std::ptrdiff_t>(old + sectorBytes));
  if (invalid != nullptr) *invalid = false;
  return entry;
}

QString writeJournal(const QString& folder, const JournalEntry& entry, const platform::DateTime& utc) {
  const std::vector<uint8_t> bytes = encodeJournal(entry);
  const QString stem =
      folder + namePrefix(entry.boardIndex, entry.deviceId) + utcStamp(utc) + QString("-sector%1").arg(entry.sector);
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const QString path = attempt == 1 ? stem + ".journal" : stem + QString("-%1.journal").arg(attempt);
    if (createDurably(path, bytes)) return path;
  }
  throw platform::UserError(QString("Cannot create file %1.journal: every name is taken").arg(stem));
}

namespace {

std::vector<QString> journalsNamed(const QString& folder, const QString& pattern) {
  const QDir dir(folder);
  const QStringList names = dir.entryList({pattern}, QDir::Files | QDir::Hidden, QDir::Name);
  // By time and sector, then by the number a second journal of the same
  // millisecond carries, which plain name order would put first.
  static const QRegularExpression numbered("^(.*-sector\\d+)(?:-(\\d+))?\\.journal$");
  std::vector<std::pair<std::pair<QString, int>, QString>> keyed;
  for (const QString& name : names) {
    const QRegularExpressionMatch m = numbered.match(name);
    const QString stem = m.hasMatch() ? m.captured(1) : name;
    const int attempt = m.hasMatch() && m.hasCaptured(2) ? m.captured(2).toInt() : 1;
    keyed.push_back({{stem, attempt}, dir.filePath(name)});
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<QString> paths;
  for (const auto& k : keyed) paths.push_back(k.second);
  return paths;
}

}  // namespace

std::vector<QString> pendingJournals(const QString& folder, board::BoardIndex boardIndex, uint32_t deviceId) {
  return journalsNamed(folder, namePrefix(boardIndex, deviceId) + "*.journal");
}

std::vector<QString> pendingJournalsInSlot(const QString& folder, board::BoardIndex boardIndex) {
  // The device ID's eight digits follow the index and its dash, so board 1
  // never takes board 10's journals.
  return journalsNamed(folder, QString("board%1-").arg(boardIndex) + QString(8, '?') + "-*.journal");
}

void noteEraseDidNotTake(const QString& journalPath) {
  const QByteArray text = "The erase of this journal's sector did not take; the write stopped before programming it.\n";
  createDurably(journalPath + NoteSuffix,
                std::span(reinterpret_cast<const uint8_t*>(text.constData()), static_cast<size_t>(text.size())));
}

bool eraseDidNotTake(const QString& journalPath) { return QFile::exists(journalPath + NoteSuffix); }

void removeJournal(const QString& journalPath) {
  removeDurably(journalPath);
  if (eraseDidNotTake(journalPath)) removeDurably(journalPath + NoteSuffix);
}

LoadedJournal readJournal(const QString& path) {
  LoadedJournal loaded;
  loaded.entry = decodeJournal(platform::readWholeFile(path).bytes, &loaded.tornBecause, &loaded.invalid);
  return loaded;
}

}  // namespace flash
