/*
 * Turns a calibration result into a Profile, keeps it as JSON under the user's state folder and
 * judges delays by it later. On the way out, makeProfile's value goes through saveProfile, which
 * builds the path, the folders and the text. On the way in, findProfile reads the same path, has
 * profileFromJson check each field through Reader, and makes sure the content belongs to the board
 * asked for; loadProfile adds an exception for the absent case. The JSON keys are spelled out
 * separately in the writer and the reader, so a change to one needs the same change in the other.
 * Nothing is cached between calls.
 */
#include "analysis/Profile.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "analysis/BoardProber.h"
#include "platform/Clock.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"
#include "platform/Version.h"

namespace analysis {
namespace {

const QString CalibrateHint = QStringLiteral("run `vorlin-flash calibrate`");

// The same form serves messages and the "device_id" field, where profileFromJson insists on the
// "0x" in front.
QString boardName(uint32_t deviceId) { return QStringLiteral("0x") + platform::hexText(deviceId, 8); }

// The "Z" is fixed text, so t must already be in UTC, as makeProfile's utcNow() value is.
QString isoUtc(const platform::DateTime& t) {
  return QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Reader::band reads these three keys back.
QJsonObject bandJson(const Band& b) { return {{"estimate", b.estimate}, {"low", b.low}, {"high", b.high}}; }

// Creates the folder and any missing parent with mode 0700; folders that
// exist keep theirs.
void makeFolders(const QString& folder) {
  QStringList missing;
  QString path = QDir::cleanPath(folder);
  // Climbs from the wanted folder to the nearest path that exists. Prepending puts parents first,
  // as mkdir makes one level at a time: with only /a present, /a/b/c gives the list /a/b, /a/b/c.
  while (!QFileInfo(path).exists()) {
    missing.prepend(path);
    const QString parent = QFileInfo(path).path();
    // The root is its own parent, so without this the loop could not end there.
    if (parent == path) break;
    path = parent;
  }
  for (const QString& m : missing) {
    // EEXIST is no failure, since another process may have made the folder after the check above.
    // Whether the thing that exists is really a folder is settled after the loop.
    if (::mkdir(platform::nativeName(m).constData(), 0700) != 0 && errno != EEXIST) {
      throw platform::UserError(
          QStringLiteral("Cannot create folder %1: %2").arg(m, QString::fromLocal8Bit(std::strerror(errno))));
    }
  }
  // Catches a plain file at the folder's own path: the climb stops at it at once, nothing is
  // listed as missing, and mkdir never runs.
  if (!QFileInfo(folder).isDir()) {
    throw platform::UserError(QStringLiteral("Cannot create folder %1: a file of that name is in the way").arg(folder));
  }
}

// Reads fields of one JSON file, each failure naming the file and the field.
class Reader {
 public:
  // The path serves only for the messages; the reader opens no file and is handed JSON objects
  // that are already parsed.
  explicit Reader(const QString& path) : path_(path) {}

  // Being [[noreturn]], it lets the accessors below go straight on to the conversion after a
  // failed check. `what` has to continue a sentence that begins with the file's path.
  [[noreturn]] void fail(const QString& what) const {
    throw platform::UserError(
        QStringLiteral("The calibration profile %1 %2; %3 to make a new one").arg(path_, what, CalibrateHint));
  }

  // Only an absent key is refused here. A JSON null passes and then fails the type check of the
  // accessor that asked.
  QJsonValue field(const QJsonObject& o, const QString& name) const {
    const QJsonValue v = o.value(name);
    if (v.isUndefined()) fail(QStringLiteral("lacks \"%1\"").arg(name));
    return v;
  }
  double number(const QJsonObject& o, const QString& name) const {
    const QJsonValue v = field(o, name);
    if (!v.isDouble()) fail(QStringLiteral("has no number in \"%1\"").arg(name));
    return v.toDouble();
  }
  // JSON has a single number type, so whole numbers are recognised by a round trip through
  // int64_t: 32 comes back as 32 and is taken, 2.5 comes back as 2 and is refused.
  int64_t count(const QJsonObject& o, const QString& name) const {
    const double v = number(o, name);
    if (v < 0 || v != static_cast<double>(static_cast<int64_t>(v))) {
      fail(QStringLiteral("has no whole count in \"%1\"").arg(name));
    }
    return static_cast<int64_t>(v);
  }
  QString text(const QJsonObject& o, const QString& name) const {
    const QJsonValue v = field(o, name);
    if (!v.isString()) fail(QStringLiteral("has no text in \"%1\"").arg(name));
    return v.toString();
  }
  QJsonObject object(const QJsonObject& o, const QString& name) const {
    const QJsonValue v = field(o, name);
    if (!v.isObject()) fail(QStringLiteral("has no object in \"%1\"").arg(name));
    return v.toObject();
  }
  QJsonArray array(const QJsonObject& o, const QString& name) const {
    const QJsonValue v = field(o, name);
    if (!v.isArray()) fail(QStringLiteral("has no list in \"%1\"").arg(name));
    return v.toArray();
  }
  // List entries have no key of their own, so the message names the list instead.
  QJsonObject element(const QJsonValue& v, const QString& list) const {
    if (!v.isObject()) fail(QStringLiteral("has an entry of \"%1\" that is no object").arg(list));
    return v.toObject();
  }
  Band band(const QJsonObject& o, const QString& name) const {
    const QJsonObject b = object(o, name);
    // The values are matched by position, so their order must stay that of Band's members. Braces
    // also evaluate left to right, which makes the first bad field the one reported.
    return {number(b, "estimate"), number(b, "low"), number(b, "high")};
  }

 private:
  QString path_;
};

}  // namespace

Profile makeProfile(uint32_t deviceId, const CalibrationResult& result) {
  // Checked before anything is built; the dereference of recommendedUs further down relies on it.
  if (!result.recommendedUs) throw std::invalid_argument("a profile needs a run that recommended a delay");
  Profile p;
  p.deviceId = deviceId;
  p.dateUtc = isoUtc(platform::clock().utcNow());
  p.programVersion = QString::fromUtf8(platform::VersionText);
  p.target = result.target;
  p.confidence = result.confidence;
  p.guardUs = result.guardUs;
  p.floorUs = result.curve.floorUs;
  p.risePerUs = result.curve.risePerUs;
  p.kneeUs = result.curve.kneeUs;
  p.curveTable = result.curve.table;
  // Settings that were tried but not certified are dropped here, so readers such as
  // certifiedAtOff0 need not test for them. The braces fill ProfileSetting by position.
  for (const CertifiedSetting& c : result.certified) {
    if (c.certified()) p.certified.push_back({c.offUs, c.mainUs, c.reads, c.failures, c.bound});
  }
  p.recommendedUs = *result.recommendedUs;
  return p;
}

QString profileFolder() {
  const QString state = qEnvironmentVariable("XDG_STATE_HOME");
  QString base;
  if (!state.isEmpty() && QDir::isAbsolutePath(state)) {
    base = state;
  } else {
    const QString home = qEnvironmentVariable("HOME");
    // HOME must be absolute as well; otherwise the profiles would land in a place that depends on
    // the working directory.
    if (home.isEmpty() || !QDir::isAbsolutePath(home)) {
      throw platform::UserError(
          QStringLiteral("Cannot find a folder for calibration profiles: neither XDG_STATE_HOME nor HOME is an "
                         "absolute path"));
    }
    base = home + QStringLiteral("/.local/state");
  }
  // cleanPath removes doubled slashes, so a HOME of "/srv/u/" gives
  // /srv/u/.local/state/vorlin-flash/profiles.
  return QDir::cleanPath(base + QStringLiteral("/vorlin-flash/profiles"));
}

QString profilePath(uint32_t deviceId) {
  return profileFolder() + QStringLiteral("/board-") + platform::hexText(deviceId, 8) + QStringLiteral(".json");
}

// QJsonObject keeps its keys sorted, so the order in the file is alphabetical and not the one
// written here. The numbers must be finite: Qt writes others as null, which Reader::number refuses
// on loading.
QByteArray profileJson(const Profile& p) {
  QJsonArray table;
  for (const CurvePoint& c : p.curveTable) {
    table.append(
        QJsonObject{{"off_us", c.offUs}, {"main50_us", c.main50Us}, {"low_us", c.lowUs}, {"high_us", c.highUs}});
  }
  QJsonArray certified;
  for (const ProfileSetting& s : p.certified) {
    // The casts pick QJsonValue's qint64 constructor; where int64_t is another type of the same
    // width, the call would be ambiguous without them.
    certified.append(QJsonObject{{"off_us", s.offUs},
                                 {"main_us", s.mainUs},
                                 {"reads", static_cast<qint64>(s.reads)},
                                 {"failures", static_cast<qint64>(s.failures)},
                                 {"bound", s.bound}});
  }
  const QJsonObject curve{{"floor_us", bandJson(p.floorUs)},
                          {"rise_per_us", bandJson(p.risePerUs)},
                          {"knee_us", bandJson(p.kneeUs)},
                          {"table", table}};
  const QJsonObject root{{"device_id", boardName(p.deviceId)},
                         {"date_utc", p.dateUtc},
                         {"program_version", p.programVersion},
                         {"target", p.target},
                         {"confidence", p.confidence},
                         {"guard_us", p.guardUs},
                         {"curve", curve},
                         {"certified", certified},
                         {"recommended_us", p.recommendedUs}};
  return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Every field is required and the first problem throws, so a caller never gets a partly filled
// profile. Keys that are not asked for are ignored, and empty lists are accepted.
Profile profileFromJson(const QByteArray& json, const QString& path) {
  const Reader r(path);
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError) {
    r.fail(QStringLiteral("is not valid JSON (%1 at byte %2)").arg(error.errorString(), QString::number(error.offset)));
  }
  if (!document.isObject()) r.fail(QStringLiteral("is not a JSON object"));
  const QJsonObject root = document.object();
  Profile p;
  const QString id = r.text(root, "device_id");
  bool ok = false;
  // Without the "0x" prefix ok stays false, so the next line refuses the text. Parsing into 64
  // bits lets a value such as 0x100000000 be seen as too large instead of being cut to 0.
  const uint64_t parsed = id.startsWith(QStringLiteral("0x")) ? id.mid(2).toULongLong(&ok, 16) : 0;
  if (!ok || parsed > 0xFFFFFFFFu) r.fail(QStringLiteral("has no device ID such as 0x005A7101 in \"device_id\""));
  p.deviceId = static_cast<uint32_t>(parsed);
  p.dateUtc = r.text(root, "date_utc");
  p.programVersion = r.text(root, "program_version");
  p.target = r.number(root, "target");
  p.confidence = r.number(root, "confidence");
  p.guardUs = r.number(root, "guard_us");
  const QJsonObject curve = r.object(root, "curve");
  p.floorUs = r.band(curve, "floor_us");
  p.risePerUs = r.band(curve, "rise_per_us");
  p.kneeUs = r.band(curve, "knee_us");
  for (const QJsonValue& v : r.array(curve, "table")) {
    const QJsonObject o = r.element(v, "table");
    p.curveTable.push_back(
        {r.number(o, "off_us"), r.number(o, "main50_us"), r.number(o, "low_us"), r.number(o, "high_us")});
  }
  for (const QJsonValue& v : r.array(root, "certified")) {
    const QJsonObject o = r.element(v, "certified");
    p.certified.push_back({r.number(o, "off_us"), r.number(o, "main_us"), r.count(o, "reads"), r.count(o, "failures"),
                           r.number(o, "bound")});
  }
  p.recommendedUs = r.number(root, "recommended_us");
  // Written as a negated comparison so that NaN would fail too, along with 0 and negative delays.
  if (!(p.recommendedUs > 0)) r.fail(QStringLiteral("has no positive delay in \"recommended_us\""));
  return p;
}

QString saveProfile(const Profile& profile) {
  const QString path = profilePath(profile.deviceId);
  makeFolders(QFileInfo(path).path());
  const QByteArray json = profileJson(profile);
  // The span only views json's bytes, so json has to outlive this call.
  platform::saveFile(path,
                     std::span(reinterpret_cast<const uint8_t*>(json.constData()), static_cast<size_t>(json.size())));
  return path;
}

std::optional<Profile> findProfile(uint32_t deviceId) {
  const QString path = profilePath(deviceId);
  // Only an absent file counts as having no profile. Once the file is there, trouble with reading
  // or parsing it is an error, so a damaged profile is not mistaken for an uncalibrated board.
  if (!QFileInfo::exists(path)) return std::nullopt;
  platform::LoadedFile file;
  try {
    file = platform::readWholeFile(path);
  } catch (const platform::UserError& e) {
    throw platform::UserError(
        QStringLiteral("Cannot read the calibration profile for board %1: %2; %3 to make a new one")
            .arg(boardName(deviceId), e.message(), CalibrateHint));
  }
  Profile p = profileFromJson(
      QByteArray(reinterpret_cast<const char*>(file.bytes.data()), static_cast<qsizetype>(file.bytes.size())), path);
  // The file name alone does not prove whose profile it is: a file copied or renamed from another
  // board would bring that board's delays, so the ID inside must agree.
  if (p.deviceId != deviceId) {
    Reader(path).fail(QStringLiteral("belongs to board %1, not %2").arg(boardName(p.deviceId), boardName(deviceId)));
  }
  return p;
}

NoProfile::NoProfile(uint32_t deviceId)
    : platform::UserError(QStringLiteral("No calibration profile for board %1 (%2 does not exist)")
                              .arg(boardName(deviceId), profilePath(deviceId))) {}

Profile loadProfile(uint32_t deviceId) {
  std::optional<Profile> p = findProfile(deviceId);
  if (!p) throw NoProfile(deviceId);
  return *std::move(p);
}

std::optional<double> certifiedAtOff0(const Profile& profile) {
  for (const ProfileSetting& s : profile.certified) {
    // An exact comparison, so an off delay of 0.1 does not count as 0. The first match wins if
    // there are several.
    if (s.offUs == 0) return s.mainUs;
  }
  return std::nullopt;
}

QString belowCertifiedText(const Profile& profile, const QString& path, board::BoardIndex index, double delayUs,
                           const QString& delay) {
  const std::optional<double> s0 = certifiedAtOff0(profile);
  // The comparison uses the full value while the text shows two decimals: with 11.404 certified, a
  // delay of 11.40 is reported as below "11.40", and 11.404 itself is not.
  if (!s0 || delayUs >= *s0) return {};
  // Each arg call fills the lowest markers left, so the calls must follow the numbering. The path
  // goes in with the last three together, so a "%4" inside it is not taken for a marker.
  return QString(
             "%1 \u00B5s is below board %2's certified %3 \u00B5s (%4, calibrated %5): its reads may come back wrong")
      .arg(delay)
      .arg(index)
      .arg(QString::number(*s0, 'f', 2), path, profile.dateUtc);
}

QString staleDelayText(const board::FlashLink& link, const Profile& profile, const QString& path) {
  constexpr uint32_t Stride = 16;
  const int64_t ticks = ticksFromMicroseconds(profile.recommendedUs, link.clock.counterFrequency());
  // The first pass covers the whole sector before the second begins, so other addresses are read
  // between the two reads of a byte. Only the two passes are compared with each other, so no fill
  // is needed as a reference.
  std::vector<uint8_t> first;
  first.reserve(board::SectorSize / Stride);
  for (uint32_t offset = 0; offset < board::SectorSize; offset += Stride) {
    first.push_back(board::readCycle(link, board::TestBase + offset, ticks));
  }
  int64_t differing = 0;
  uint32_t firstAddress = 0;
  uint8_t a = 0, b = 0;
  // k must advance with offset, as first holds one byte per stride: offset 32 belongs to first[2].
  for (uint32_t offset = 0, k = 0; offset < board::SectorSize; offset += Stride, ++k) {
    const uint8_t again = board::readCycle(link, board::TestBase + offset, ticks);
    // An equal pair skips the increment. The first difference finds differing at 0, raises it to 1
    // and goes on to record the address and both bytes; later ones are only counted. With pairs 3
    // and 5 differing, the text reports 2 and pair 3's address.
    if (again == first[k] || differing++ != 0) continue;
    firstAddress = board::TestBase + offset;
    a = first[k];
    b = again;
  }
  if (differing == 0) return {};
  return QString(
             "board %1 no longer reads stable at its calibrated %2 \u00B5s (%3, calibrated %4): two reads of %5 of "
             "%6 sampled bytes of the test area disagree, the first at 0x%7: 0x%8, then 0x%9")
      .arg(link.index)
      .arg(QString::number(profile.recommendedUs, 'f', 2), path, profile.dateUtc)
      .arg(differing)
      .arg(first.size())
      .arg(platform::hexText(firstAddress, 5), platform::hexText(a, 2), platform::hexText(b, 2));
}

}  // namespace analysis
