/*
 * Keeps a sector's old contents in a checksummed file around an erase, and tells other processes
 * about it through a small JSON marker in a shared folder. writeJournal encodes the entry, writes
 * it aside, puts up the marker and then renames the journal to its final name; the lookups list
 * folders by name pattern, and readJournal decodes and checks one file. State lives in the file
 * system: suffixes tell pending, torn, set-aside and noted journals apart, so the order of
 * renames, syncs and removals decides what a crash can leave behind.
 */
#include "flash/Journal.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "flash/BoardLock.h"
#include "flash/DurableFile.h"
#include "flash/RunLog.h"
#include "platform/FileCalls.h"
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
// 32 bytes: magic at 0, version at 7, board index at 8, device ID at 16, sector at 20, old-byte
// count at 24, range count at 28. decodeJournal uses these offsets as literals, so a layout change
// must touch both functions and the version.
constexpr size_t HeaderSize = sizeof(Magic) + 1 + 8 + 4 + 4 + 4 + 4;
constexpr size_t NameLengthSize = 4;
// Bounds the length read from a file before it enters decodeJournal's size sum.
constexpr uint64_t MaxNameBytes = 4096;
constexpr size_t RangeSize = 8;
constexpr size_t HashSize = 32;

// Little-endian whatever the host: 0x1234 in 2 bytes goes out as 34 12. Bits above the given width
// are dropped.
void put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Reverse of put. The caller must already know that the bytes from at onwards exist. Each byte is
// widened to 64 bits before its shift, since the board index needs shifts up to 56, more than an
// int can hold.
uint64_t get(const std::vector<uint8_t>& in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t{in[at + static_cast<size_t>(i)]} << (8 * i);
  return value;
}

QByteArray sha256(const uint8_t* data, size_t size) {
  return QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)),
                                  QCryptographicHash::Sha256);
}

constexpr const char* JournalSuffix = ".journal";

QString namePrefix(board::BoardIndex boardIndex, uint32_t deviceId) { return boardKey(boardIndex, deviceId) + '-'; }

// The device ID's eight digits follow the index and its dash, so board 1
// never takes board 10's files.
QString slotPrefix(board::BoardIndex boardIndex) { return QString("board%1-").arg(boardIndex) + QString(8, '?') + '-'; }

QString reason(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The names in folder matching the wildcard pattern, whatever kind of file
// each is. Throws platform::UserError when the folder cannot be listed.
QStringList namesIn(const QString& folder, const QString& pattern) {
  std::vector<std::string> names;
  if (platform::fileCalls().listFolder(platform::nativeName(folder).constData(), names) != 0) {
    // Saved at once: building the message below may make calls that overwrite errno.
    const int error = errno;
    QString shown = folder;
    if (shown.size() > 1 && shown.endsWith('/')) shown.chop(1);
    throw platform::UserError(QString("Cannot list folder %1: %2").arg(shown, reason(error)));
  }
  // The converted pattern is anchored at both ends, so "*.journal" does not pick up names that go
  // on with a temporary, note or damaged suffix.
  const QRegularExpression match(QRegularExpression::wildcardToRegularExpression(pattern));
  QStringList matching;
  for (const std::string& name : names) {
    const QString text = platform::nameFromNative(QByteArrayView(name.data(), static_cast<qsizetype>(name.size())));
    if (match.match(text).hasMatch()) matching << text;
  }
  return matching;
}

QString twoDigits(int v) { return QString("%1").arg(v, 2, 10, QChar('0')); }

// Fixed-width fields, largest unit first: sorting the stamps as text sorts them by time, which
// oldestFirst relies on.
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
  // The last folder gets its own mkdir, apart from mkpath, so that it has mode 0700 from the
  // moment it exists. EEXIST is also what a plain file of that name gives; the isDir check below
  // sorts that out.
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
    throw platform::UserError(
        QString("Cannot create folder %1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
  }
  if (!QFileInfo(folder).isDir()) {
    throw platform::UserError(QString("Cannot create folder %1: a file of that name is in the way").arg(folder));
  }
  return folder + '/';
}

// Nothing is checked here, but decodeJournal refuses an entry whose oldBytes is not exactly
// SectorSize long or whose ranges leave the sector, so the caller must pass one that fits. The
// hash comes last because it covers everything before it.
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

// Works from the outside in: length, magic, version, counts, exact size, checksum, and only then
// the meaning of the fields. Each step makes the reads of the next one stay within the bytes.
std::optional<JournalEntry> decodeJournal(const std::vector<uint8_t>& bytes, QString* why, bool* invalid) {
  if (invalid != nullptr) *invalid = false;
  auto damaged = [why](const QString& reason) {
    if (why != nullptr) *why = reason;
    return std::optional<JournalEntry>();
  };
  if (bytes.empty()) return damaged("it is empty");
  // At least 32 + 32 = 64 bytes, which puts every fixed header field within bounds for the reads
  // below.
  if (bytes.size() < HeaderSize + HashSize) return damaged(QString("it ends after %1 bytes").arg(bytes.size()));
  if (std::memcmp(bytes.data(), Magic, sizeof(Magic)) != 0) return damaged("its first bytes are no journal's");
  const uint8_t version = bytes[sizeof(Magic)];
  if (version != 1 && version != Version) return damaged(QString("its format version %1 is not known").arg(version));
  const uint64_t sectorBytes = get(bytes, 24, 4);
  const uint64_t ranges = get(bytes, 28, 4);
  // One range per byte of the sector is the most that could make sense; the cap also keeps the
  // size sum below far from overflowing.
  if (sectorBytes != static_cast<uint64_t>(board::SectorSize) || ranges > static_cast<uint64_t>(board::SectorSize)) {
    return damaged("its header is garbled");
  }
  size_t at = HeaderSize;
  uint64_t nameBytes = 0;
  if (version >= 2) {
    if (bytes.size() < HeaderSize + NameLengthSize + HashSize) {
      return damaged(QString("it ends after %1 bytes").arg(bytes.size()));
    }
    nameBytes = get(bytes, HeaderSize, 4);
    if (nameBytes > MaxNameBytes) return damaged("its header is garbled");
    // From here at is where the ranges start: 32 in version 1, 36 plus the name's length in
    // version 2.
    at += NameLengthSize + nameBytes;
  }
  // With 64 KiB sectors, a 5-byte name and 2 ranges: at is 41, and 41 + 16 + 65536 + 32 = 65625
  // bytes.
  const size_t expected = at + RangeSize * ranges + sectorBytes + HashSize;
  // Equality, not a minimum: bytes added at the end make the file damaged just as missing ones do.
  if (bytes.size() != expected) {
    return damaged(QString("it holds %1 bytes, a whole one %2").arg(bytes.size()).arg(expected));
  }
  const size_t body = expected - HashSize;
  if (sha256(bytes.data(), body) != QByteArray(reinterpret_cast<const char*>(bytes.data() + body), HashSize)) {
    return damaged("its checksum does not match");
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
  // A refusal from here on is reported as a whole file with an impossible field; the flag goes
  // back to false only once every field has passed.
  const uint64_t sector = get(bytes, 20, 4);
  // Checked while still unsigned and 64 bits wide, so a huge value cannot turn negative in the
  // cast to int32_t.
  if (sector >= static_cast<uint64_t>(board::FlashSize / board::SectorSize)) return damaged("its sector is garbled");
  entry.sector = static_cast<int32_t>(sector);
  const uint64_t base = sector * board::SectorSize;
  // Sector 1 of 64 KiB spans 0x10000..0x1FFFF: a range at 0x1FFFF with count 1 ends at 0x20000 and
  // passes, with count 2 it is refused. Ranges may overlap or come in any order; neither is
  // checked.
  for (uint64_t i = 0; i < ranges; ++i) {
    const uint64_t first = get(bytes, at + RangeSize * i, 4);
    const uint64_t count = get(bytes, at + RangeSize * i + 4, 4);
    // In 64 bits: no sum or difference here can wrap.
    if (count == 0 || first < base || first + count > base + board::SectorSize) {
      return damaged("an image range lies outside its sector");
    }
    entry.imageRanges.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(count)});
  }
  const size_t old = at + RangeSize * ranges;
  entry.oldBytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(old),
                        bytes.begin() + static_cast<std::ptrdiff_t>(old + sectorBytes));
  if (invalid != nullptr) *invalid = false;
  return entry;
}

namespace {

// The effective user, as files are created under that ID. The uid is shown even when the name
// lookup fails or finds no entry, so the text is never empty.
QString userText() {
  const uid_t uid = ::geteuid();
  QString name;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    name = QString::fromLocal8Bit(found->pw_name);
  }
  return name.isEmpty() ? QString("uid %1").arg(uid) : QString("%1 (uid %2)").arg(name).arg(uid);
}

// Only the file name is carried over, so journals of the same name in two journal folders share
// one marker path. That is why markerOf compares the full path stored inside.
QString markerPathOf(const QString& journalPath) {
  return sharedFolder() + QFileInfo(journalPath).fileName() + MarkerSuffix;
}

// The marker for the journal about to be written: on disk, whole (written
// aside and renamed over any stale one of the same name), readable by every
// user. Returns its path.
QString writeMarker(const QString& journalPath, const JournalEntry& entry, const platform::DateTime& utc) {
  const QString path = markerPathOf(journalPath);
  const QJsonObject marker{{"journal", QFileInfo(journalPath).absoluteFilePath()},
                           {"user", userText()},
                           {"utc", utcText(utc)},
                           {"process", static_cast<qint64>(::getpid())},
                           {"board", static_cast<qint64>(entry.boardIndex)},
                           {"device_id", platform::hexText(entry.deviceId, 8)}};
  const QByteArray text = QJsonDocument(marker).toJson(QJsonDocument::Indented);
  const std::span bytes(reinterpret_cast<const uint8_t*>(text.constData()), static_cast<size_t>(text.size()));
  const QString temporary = path + TemporarySuffix;
  const QByteArray nativeTemporary = platform::nativeName(temporary);
  // A leftover of a write that died here holds nothing anyone relies on.
  platform::fileCalls().unlink(nativeTemporary.constData());
  // False means the name is taken: something created it again after the unlink above.
  if (!createDurably(temporary, bytes, 0644)) {
    throw platform::UserError(QString("Cannot create file %1: %2").arg(temporary, reason(EEXIST)));
  }
  if (platform::fileCalls().rename(nativeTemporary.constData(), platform::nativeName(path).constData()) != 0) {
    const int error = errno;
    platform::fileCalls().unlink(nativeTemporary.constData());
    throw platform::UserError(QString("Cannot create file %1: %2").arg(path, reason(error)));
  }
  // A rename that could not be synced might vanish in a crash, so the marker is taken back and the
  // error passed on; writeJournal's caller then learns that no journal was published.
  try {
    syncFolder(QFileInfo(path).absolutePath());
  } catch (...) {
    platform::fileCalls().unlink(platform::nativeName(path).constData());
    throw;
  }
  return path;
}

// Sorts a marker by what can be learnt of its journal. Seen starts as There and changes only on
// evidence against it; nothing is returned when the marker file itself has gone.
std::optional<JournalMarker> readMarker(const QString& path) {
  JournalMarker marker;
  marker.path = path;
  platform::LoadedFile file;
  try {
    file = platform::readWholeFile(path);
  } catch (const platform::UserError& e) {
    // exists follows links, so a link to nowhere looks absent; isSymLink keeps it from passing for
    // a removed marker.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) return std::nullopt;  // removed meanwhile
    marker.seen = JournalMarker::Seen::Unseen;
    marker.why = e.message();
    return marker;
  }
  QJsonParseError error{};
  const QJsonObject object = QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(file.bytes.data()),
                                                                static_cast<qsizetype>(file.bytes.size())),
                                                     &error)
                                 .object();
  marker.journal = object.value("journal").toString();
  marker.user = object.value("user").toString();
  marker.utc = object.value("utc").toString();
  // A parse error leaves the object empty, and a missing or non-string "journal" gives an empty
  // path. A relative path is refused too, since it would mean something else in each process's
  // working folder.
  if (error.error != QJsonParseError::NoError || !marker.journal.startsWith('/')) {
    marker.journal.clear();
    marker.seen = JournalMarker::Seen::Unseen;
    marker.why = "it names no journal";
    return marker;
  }
  struct stat info {};
  if (platform::fileCalls().stat(platform::nativeName(marker.journal).constData(), &info) == 0) return marker;
  const int lookError = errno;
  // Only these two prove that the path leads nowhere. Another error, such as EACCES on a parent
  // folder, says nothing about the journal, so it counts as Unseen and the marker must not be
  // treated as stale.
  if (lookError == ENOENT || lookError == ENOTDIR) {
    marker.seen = JournalMarker::Seen::Gone;
  } else {
    marker.seen = JournalMarker::Seen::Unseen;
    marker.why = reason(lookError);
  }
  return marker;
}

// The marker of this journal, if it is the one there: a marker of the same
// name may be another environment's journal's.
void removeMarkerOf(const QString& journalPath) {
  const std::optional<JournalMarker> marker = markerOf(journalPath);
  if (!marker) return;
  // Best kept quiet: a marker whose journal is gone is stale to everyone
  // who reads it, and the next session on the board removes it.
  if (platform::fileCalls().unlink(platform::nativeName(marker->path).constData()) == 0) {
    try {
      syncFolder(QFileInfo(marker->path).absolutePath());
    } catch (const platform::UserError&) {
      // As above: at worst it comes back as a stale marker after a crash.
    }
  }
}

}  // namespace

// Tries up to 1000 names: the plain stem first, then "-2", "-3" and so on before ".journal". A
// name is passed over if the journal or its temporary file exists, so a torn journal is not
// overwritten.
QString writeJournal(const QString& folder, const JournalEntry& entry, const platform::DateTime& utc) {
  const std::vector<uint8_t> bytes = encodeJournal(entry);
  const QString stem =
      folder + namePrefix(entry.boardIndex, entry.deviceId) + utcStamp(utc) + QString("-sector%1").arg(entry.sector);
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const QString path = attempt == 1 ? stem + JournalSuffix : stem + QString("-%1").arg(attempt) + JournalSuffix;
    struct stat info {};
    // lstat rather than stat: a symbolic link occupies the name even when its target is missing.
    if (::lstat(platform::nativeName(path).constData(), &info) == 0 ||
        ::lstat(platform::nativeName(path + TemporarySuffix).constData(), &info) == 0) {
      continue;
    }
    // The marker goes between the journal's two steps: a journal under its
    // own name is never pending unseen by other environments, while a
    // marker whose journal is not there is known to be stale.
    QString marker;
    bool published = false;
    try {
      // The callback runs between the write under the temporary name and the rename. If it throws,
      // marker is still empty, as writeMarker removes what it made; if a later step throws, marker
      // holds the path to clean up.
      published = publishDurably(path, bytes, 0600, [&] { marker = writeMarker(path, entry, utc); });
    } catch (...) {
      if (!marker.isEmpty()) platform::fileCalls().unlink(platform::nativeName(marker).constData());
      throw;
    }
    if (published) return path;
    // Not published: the name was taken after the lstat checks. The marker names a path this call
    // did not fill, so it goes before the next name is tried.
    if (!marker.isEmpty()) platform::fileCalls().unlink(platform::nativeName(marker).constData());
  }
  throw platform::UserError(QString("Cannot create file %1%2: every name is taken").arg(stem, JournalSuffix));
}

namespace {

// By time and sector, then by the number a second journal of the same
// millisecond carries, which plain name order would put first.
std::vector<QString> oldestFirst(const QString& folder, const QStringList& names) {
  // Open at the end on purpose: the same expression serves journals, their temporary files and
  // their markers, which carry more text after ".journal".
  static const QRegularExpression numbered("^(.*-sector\\d+)(?:-(\\d+))?\\.journal");
  std::vector<std::pair<std::pair<QString, int>, QString>> keyed;
  for (const QString& name : names) {
    const QRegularExpressionMatch m = numbered.match(name);
    const QString stem = m.hasMatch() ? m.captured(1) : name;
    // Compared as a number, so -10 follows -2. No number means 1: "-sector3.journal" sorts before
    // "-sector3-2.journal", though '-' comes before '.' in plain text order.
    const int attempt = m.hasMatch() && m.hasCaptured(2) ? m.captured(2).toInt() : 1;
    keyed.push_back({{stem, attempt}, folder + name});
  }
  // The stem begins with the board and device ID, so a slot's list is grouped by device ID first
  // and ordered by time within each group.
  std::sort(keyed.begin(), keyed.end());
  std::vector<QString> paths;
  for (const auto& k : keyed) paths.push_back(k.second);
  return paths;
}

}  // namespace

// Goes by names alone and opens no file; a damaged journal is listed like a whole one, and
// readJournal tells them apart.
std::vector<QString> pendingJournals(const QString& folder, board::BoardIndex boardIndex, uint32_t deviceId) {
  return oldestFirst(folder, namesIn(folder, namePrefix(boardIndex, deviceId) + '*' + JournalSuffix));
}

std::vector<QString> pendingJournalsInSlot(const QString& folder, board::BoardIndex boardIndex) {
  return oldestFirst(folder, namesIn(folder, slotPrefix(boardIndex) + '*' + JournalSuffix));
}

std::vector<QString> tornJournals(const QString& folder, board::BoardIndex boardIndex, uint32_t deviceId) {
  return oldestFirst(folder, namesIn(folder, namePrefix(boardIndex, deviceId) + '*' + JournalSuffix + TemporarySuffix));
}

bool isTornJournal(const QString& path) { return path.endsWith(QString(JournalSuffix) + TemporarySuffix); }

// The marker was named after the journal's final name, so the temporary suffix is cut off before
// looking for it.
void removeTornJournal(const QString& path) {
  removeDurably(path);
  removeMarkerOf(path.chopped(static_cast<qsizetype>(std::strlen(TemporarySuffix))));
}

// Must be called while the journal is still pending: the note has meaning only beside it. Its text
// is for people; eraseDidNotTake tests just that the file exists.
void noteEraseDidNotTake(const QString& journalPath) {
  const QByteArray text = "The erase of this journal's sector did not take; the write stopped before programming it.\n";
  createDurably(journalPath + NoteSuffix,
                std::span(reinterpret_cast<const uint8_t*>(text.constData()), static_cast<size_t>(text.size())));
}

bool eraseDidNotTake(const QString& journalPath) { return QFile::exists(journalPath + NoteSuffix); }

// The journal goes first. With the note removed first, a crash in between would leave a journal
// that looks like one from an interrupted write; this way a crash leaves at most a note or marker
// without a journal.
void removeJournal(const QString& journalPath) {
  removeDurably(journalPath);
  if (eraseDidNotTake(journalPath)) removeDurably(journalPath + NoteSuffix);
  removeMarkerOf(journalPath);
}

// After the rename the old path is still used to find the note and the marker, as both were named
// for it. The new name ends in ".damaged" or ".damaged-2", which the pending pattern does not
// match.
QString setJournalAside(const QString& journalPath) {
  const QByteArray from = platform::nativeName(journalPath);
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const QString to = journalPath + DamagedSuffix + (attempt == 1 ? QString() : QString("-%1").arg(attempt));
    // Renames without replacing, so a journal set aside earlier under the same name is kept and
    // the next number is tried.
    if (platform::fileCalls().renameNoReplace(from.constData(), platform::nativeName(to).constData()) == 0) {
      // Synced before the note and marker go, so a crash cannot bring the journal back as pending
      // without them.
      syncFolder(QFileInfo(to).absolutePath());
      if (eraseDidNotTake(journalPath)) removeDurably(journalPath + NoteSuffix);
      removeMarkerOf(journalPath);
      return to;
    }
    // Only a taken name is worth another try; any other error would meet the next name as well.
    if (errno != EEXIST) {
      throw platform::UserError(QString("Cannot rename file %1 to %2: %3").arg(journalPath, to, reason(errno)));
    }
  }
  throw platform::UserError(QString("Cannot rename file %1: every name is taken").arg(journalPath));
}

// An unreadable file throws, while a readable but damaged one returns with entry empty and
// damagedBecause set. Callers have to handle both.
LoadedJournal readJournal(const QString& path) {
  LoadedJournal loaded;
  loaded.entry = decodeJournal(platform::readWholeFile(path).bytes, &loaded.damagedBecause, &loaded.invalid);
  return loaded;
}

QString damagedJournalText(const QString& journalPath, const QString& why) {
  return "the journal " + journalPath + " is damaged: " + why;
}

QString unreadableJournalText(const QString& journalPath, const QString& why) {
  return "the journal " + journalPath + " cannot be read: " + why;
}

// Folds readJournal's two ways of failing, the exception and the empty entry, into one text, so a
// caller need only test for emptiness.
QString journalFaultText(const QString& journalPath) {
  LoadedJournal loaded;
  try {
    loaded = readJournal(journalPath);
  } catch (const platform::UserError& e) {
    return unreadableJournalText(journalPath, e.message());
  }
  return loaded.entry ? QString() : damagedJournalText(journalPath, loaded.damagedBecause);
}

// Markers are read one by one after the listing, so one removed in between is left out rather than
// reported as an error.
std::vector<JournalMarker> journalMarkers(board::BoardIndex boardIndex, std::optional<uint32_t> deviceId) {
  const QString folder = sharedFolder();
  const QString prefix = deviceId ? namePrefix(boardIndex, *deviceId) : slotPrefix(boardIndex);
  std::vector<JournalMarker> markers;
  for (const QString& path : oldestFirst(folder, namesIn(folder, prefix + '*' + JournalSuffix + MarkerSuffix))) {
    if (std::optional<JournalMarker> marker = readMarker(path)) markers.push_back(std::move(*marker));
  }
  return markers;
}

// Does not look at marker.seen: the caller must have found it Gone, or a pending journal loses its
// notice to other processes.
bool removeStaleMarker(const JournalMarker& marker) {
  return platform::fileCalls().unlink(platform::nativeName(marker.path).constData()) == 0;
}

QString unseenJournalText(const JournalMarker& marker) {
  if (marker.journal.isEmpty()) {
    return QString("the pending-journal marker %1 cannot be read (%2)").arg(marker.path, marker.why);
  }
  // Both texts go in with a single arg call, so a path that happens to contain "%2" is not filled
  // in by mistake.
  return QString("%1 cannot be looked at from here (%2); ").arg(marker.journal, marker.why) + markerWriterText(marker);
}

QString markerWriterText(const JournalMarker& marker) {
  return QString("its marker says %1 wrote it at %2: recover it as that user")
      .arg(marker.user.isEmpty() ? QString("another user") : marker.user,
           marker.utc.isEmpty() ? QString("an unknown time") : marker.utc);
}

// Works for a journal already removed, as the comparison is between path texts and the journal is
// not opened. removeJournal and setJournalAside depend on this, since they look for the marker
// last.
std::optional<JournalMarker> markerOf(const QString& journalPath) {
  QString path;
  try {
    path = markerPathOf(journalPath);
  } catch (const platform::UserError&) {
    // No shared folder: no marker in it either.
    return std::nullopt;
  }
  std::optional<JournalMarker> marker = readMarker(path);
  if (!marker || marker->journal != QFileInfo(journalPath).absoluteFilePath()) return std::nullopt;
  return marker;
}

}  // namespace flash
