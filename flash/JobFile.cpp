/*
 * Loads, checks and saves production jobs as JSON, and converts serial numbers to and from flash
 * bytes. Loading makes the path absolute, parses the text and hands the object to jobFileFrom,
 * which fills the request and the serial rule and ends with checkJob. Saving goes the other way
 * through jobFileJson, then runs jobFileFrom on the result before writing, so both directions
 * share one set of checks. Paths are resolved against the job file's folder on the way in and made
 * relative to it again on the way out.
 */
#include "flash/JobFile.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSet>
#include <algorithm>

#include "board/FlashProtocol.h"
#include "flash/Image.h"
#include "flash/JobImage.h"
#include "flash/JobVocabulary.h"
#include "platform/Files.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace flash {
namespace {

[[noreturn]] void refuse(const QString& key, const QString& why) {
  throw JobError(ErrorKind::Usage, "job file: " + key + ": " + why);
}

// The where text is the prefix of a nested object, such as "serial.", so the message gives the
// full key. A misspelled optional key such as "setp" is caught here; otherwise step would quietly
// stay 1.
void onlyKeys(const QJsonObject& json, const QString& where, const QSet<QString>& known) {
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (!known.contains(it.key())) refuse(where + it.key(), "unknown key");
  }
}

// A whole number from a JSON number (exact below 2^53) or text: decimal, or
// hex with 0x. Text keeps every value of 64 bits exact.
uint64_t wholeNumber(const QJsonValue& v, const QString& key) {
  if (v.isDouble()) {
    const double d = v.toDouble();
    if (d < 0 || d != static_cast<double>(static_cast<uint64_t>(d)) || d >= 9007199254740992.0) {
      refuse(key, QString::number(d, 'g', 17) + " is not a whole number from 0 to 2^53 (give larger ones as text)");
    }
    return static_cast<uint64_t>(d);
  }
  if (v.isString()) {
    const QString text = v.toString().trimmed();
    bool ok = false;
    const uint64_t n =
        text.startsWith("0x", Qt::CaseInsensitive) ? text.mid(2).toULongLong(&ok, 16) : text.toULongLong(&ok, 10);
    if (!ok || text.startsWith('+') || text.startsWith('-')) {
      refuse(key, "'" + v.toString() + "' is not a whole number (decimal, or hex with 0x)");
    }
    return n;
  }
  refuse(key, "a number is expected, not " + jsonTypeText(v));
}

// Text is read as hex with or without 0x, while a JSON number keeps its decimal value: "100" is
// address 256, 100 is address 100. In either form the address must lie below board::FlashSize.
uint32_t hexAddress(const QJsonValue& v, const QString& key) {
  uint64_t n = 0;
  if (v.isString()) {
    QString text = v.toString().trimmed();
    if (text.startsWith("0x", Qt::CaseInsensitive)) text = text.mid(2);
    bool ok = false;
    n = text.toULongLong(&ok, 16);
    if (!ok || text.startsWith('+') || text.startsWith('-')) refuse(key, "'" + v.toString() + "' is not hex");
  } else if (v.isDouble()) {
    n = wholeNumber(v, key);
  } else {
    refuse(key, "hex text is expected (\"0x7FFF0\"), not " + jsonTypeText(v));
  }
  if (n >= board::FlashSize) {
    refuse(key, "0x" + platform::hexText(n, 1) + " lies outside the flash (0x00000..0x" +
                    platform::hexText(board::FlashSize - 1, 5) + ")");
  }
  return static_cast<uint32_t>(n);
}

// 10^digits, or none past 64 bits.
std::optional<uint64_t> powerOfTen(int digits) {
  uint64_t p = 1;
  for (int i = 0; i < digits; ++i) {
    // Tested before multiplying, as the product would wrap: 10^19 still fits 64 bits, 10^20 does
    // not.
    if (p > UINT64_MAX / 10) return std::nullopt;
    p *= 10;
  }
  return p;
}

// Whether the number fits the rule's bytes.
bool fits(const SerialRule& rule, uint64_t number) {
  // ASCII spends a byte on each digit, so 4 bytes take numbers up to 9999, while 2 binary bytes
  // already take 65535.
  if (rule.format == SerialFormat::Ascii) {
    const std::optional<uint64_t> limit = powerOfTen(rule.bytes);
    return !limit || number < *limit;
  }
  // The size test must come first: 8 bytes hold any 64-bit number, and a shift by 64 is undefined.
  return rule.bytes >= 8 || number < (uint64_t{1} << (8 * rule.bytes));
}

// Job a.vfjob gets a.ledger; a name without that exact ending is kept whole, so a.json gets
// a.json.ledger. The result is absolute only if jobPath is.
QString defaultLedger(const QString& jobPath) {
  QString path = jobPath;
  if (path.endsWith(".vfjob")) path.chop(6);
  return path + ".ledger";
}

// Bytes and format are read before the numbers because fits needs both to judge last. The jobPath
// must be absolute, since the default ledger is built straight from it.
SerialRule serialRuleFrom(const QJsonObject& json, const QString& jobPath) {
  onlyKeys(json, "serial.", {"address", "bytes", "format", "first", "last", "step", "ledger"});
  const auto need = [&json](const char* key) {
    if (!json.contains(key)) refuse(QString("serial.") + key, "missing");
    return json.value(key);
  };
  SerialRule rule;
  rule.address = hexAddress(need("address"), "serial.address");
  const QJsonValue bytes = need("bytes");
  // For a number with a fraction or one too large for an int, toInt gives 0, so 2.5 fails the
  // comparison instead of being rounded.
  if (!bytes.isDouble() || bytes.toDouble() != static_cast<double>(bytes.toInt()) || bytes.toInt() < 1 ||
      bytes.toInt() > 8) {
    refuse("serial.bytes", "a whole number from 1 to 8 is expected");
  }
  rule.bytes = bytes.toInt();
  const QJsonValue format = need("format");
  const QString f = format.toString();
  if (f == "le") {
    rule.format = SerialFormat::LittleEndian;
  } else if (f == "be") {
    rule.format = SerialFormat::BigEndian;
  } else if (f == "ascii") {
    rule.format = SerialFormat::Ascii;
  } else {
    refuse("serial.format", "\"le\", \"be\" or \"ascii\" is expected, not " +
                                (format.isString() ? "'" + f + "'" : jsonTypeText(format)));
  }
  rule.first = wholeNumber(need("first"), "serial.first");
  rule.last = wholeNumber(need("last"), "serial.last");
  if (json.contains("step")) rule.step = wholeNumber(json.value("step"), "serial.step");
  if (rule.step == 0) refuse("serial.step", "must be 1 or more");
  if (rule.last < rule.first) {
    refuse("serial.last", QString::number(rule.last) + " lies below first (" + QString::number(rule.first) + ")");
  }
  // Testing last covers the whole series, since first is no larger. With 2 bytes little endian,
  // last 65535 passes and 65536 is refused.
  if (!fits(rule, rule.last)) {
    refuse("serial.last", QString::number(rule.last) + " does not fit " + QString::number(rule.bytes) + " byte" +
                              (rule.bytes == 1 ? "" : "s") + " as " + serialFormatName(rule.format));
  }
  // Added in 64 bits so that the sum cannot wrap; a serial may still end on the flash's last byte.
  if (uint64_t{rule.address} + static_cast<uint64_t>(rule.bytes) > board::FlashSize) {
    refuse("serial.address", QString("the serial's %1 bytes from 0x%2 run past the end of the flash")
                                 .arg(rule.bytes)
                                 .arg(platform::hexText(rule.address, 5)));
  }
  if (json.contains("ledger")) {
    const QJsonValue ledger = json.value("ledger");
    if (!ledger.isString() || ledger.toString().isEmpty()) refuse("serial.ledger", "a file name is expected");
    // An absolute ledger name is kept; a relative one is taken from the job's folder, not from the
    // working directory.
    rule.ledger = QDir::cleanPath(QFileInfo(jobPath).absoluteDir().absoluteFilePath(ledger.toString()));
  } else {
    rule.ledger = defaultLedger(jobPath);
  }
  return rule;
}

// The checks a job's request and serial rule must pass together.
void checkJob(const JobFile& job) {
  const JobRequest& r = job.request;
  if (r.op != JobOp::Write) refuse("request.op", "a job's request is a write");
  if (r.boards) refuse("request.boards", "a job runs on the boards its cycle names; leave it out");
  if (!r.verify) refuse("request.verify", "a job always verifies what it wrote");
  if (r.dryRun) refuse("request.dry_run", "a job writes; a dry run is write --dry-run");
  // Without a serial there is nothing to compare, so the image is not read here. With one, an
  // image that is missing or invalid makes the job itself fail to load.
  if (!job.serial) return;
  const SerialRule& rule = *job.serial;
  const Image image = loadRequestImage(r);
  const uint64_t first = rule.address;
  const uint64_t end = first + static_cast<uint64_t>(rule.bytes);
  for (const Segment& s : image.segments) {
    // Both ranges are half open, so they may touch: a serial at 0x7FFF0 passes beside a segment
    // whose last byte is 0x7FFEF and is refused when that byte is 0x7FFF0.
    if (first < s.end() && s.address < end) {
      refuse("serial.address", QString("the serial's bytes 0x%1..0x%2 overlap the image (its bytes 0x%3..0x%4)")
                                   .arg(platform::hexText(first, 5), platform::hexText(end - 1, 5),
                                        platform::hexText(s.address, 5), platform::hexText(s.end() - 1, 5)));
    }
  }
}

JobFile jobFileFrom(const QJsonObject& json, const QString& path) {
  onlyKeys(json, "", {"version", "name", "request", "serial"});
  JobFile job;
  job.path = path;
  const QJsonValue version = json.value("version");
  if (version.isUndefined()) refuse("version", "missing");
  if (!version.isDouble() || version.toDouble() != 1.0) {
    refuse("version", (version.isDouble() ? QString::number(version.toDouble()) : jsonTypeText(version)) +
                          ": this program reads version 1");
  }
  const QJsonValue name = json.value("name");
  if (!name.isUndefined()) {
    if (!name.isString()) refuse("name", "text is expected, not " + jsonTypeText(name));
    job.name = name.toString();
  }
  // An absent or empty name becomes the file's name without its last ending: line3.vfjob gives
  // "line3".
  if (job.name.isEmpty()) job.name = QFileInfo(path).completeBaseName();
  const QJsonValue request = json.value("request");
  if (!request.isObject()) refuse("request", request.isUndefined() ? "missing" : "an object is expected");
  QJsonObject requestJson = request.toObject();
  // A job file may leave op out, and jobFileJson does so; the request parser is given "write"
  // then. Another op is refused before the parser sees it.
  if (!requestJson.contains("op")) requestJson.insert("op", "write");
  if (requestJson.value("op") != QJsonValue("write")) refuse("request.op", "a job's request is a write");
  try {
    job.request = jobRequestFromJson(requestJson, QFileInfo(path).absolutePath());
  } catch (const JobError& e) {
    // The kind is kept, so a caller can still tell a usage error from a file error; only the place
    // is added to the message.
    throw JobError(e.kind(), "job file: request: " + e.message());
  }
  // "../top.bin" from a job in a subfolder names the same file as the job
  // saved beside it: one spelling of each path.
  const auto clean = [](std::string& p) {
    if (!p.empty() && p != "-") p = QDir::cleanPath(QString::fromStdString(p)).toStdString();
  };
  clean(job.request.file);
  if (job.request.log) clean(*job.request.log);
  if (job.request.backup) clean(*job.request.backup);
  const QJsonValue serial = json.value("serial");
  // An explicit null counts the same as a missing key.
  if (!serial.isUndefined() && !serial.isNull()) {
    if (!serial.isObject()) refuse("serial", "an object is expected, not " + jsonTypeText(serial));
    job.serial = serialRuleFrom(serial.toObject(), path);
  }
  checkJob(job);
  return job;
}

QString relativePath(const QDir& folder, const std::string& path) {
  return folder.relativeFilePath(QString::fromStdString(path));
}

}  // namespace

const char* serialFormatName(SerialFormat format) {
  switch (format) {
    case SerialFormat::LittleEndian:
      return "le";
    case SerialFormat::BigEndian:
      return "be";
    case SerialFormat::Ascii:
      return "ascii";
  }
  return "le";
}

// The number is checked before it is split, so high digits or bytes are not silently dropped. 1000
// in 4 bytes is E8 03 00 00 little endian, 00 00 03 E8 big endian and the digits "1000" in ASCII;
// in 6 ASCII bytes it is "001000".
std::vector<uint8_t> serialBytes(const SerialRule& rule, uint64_t number) {
  if (rule.bytes < 1 || rule.bytes > 8) {
    throw JobError(ErrorKind::Usage, QString("a serial of %1 bytes: 1 to 8 are possible").arg(rule.bytes));
  }
  if (!fits(rule, number)) {
    throw JobError(ErrorKind::Usage, QString("the serial %1 does not fit %2 bytes as %3")
                                         .arg(number)
                                         .arg(rule.bytes)
                                         .arg(serialFormatName(rule.format)));
  }
  const auto n = static_cast<size_t>(rule.bytes);
  std::vector<uint8_t> out(n);
  uint64_t v = number;
  switch (rule.format) {
    case SerialFormat::LittleEndian:
      for (size_t i = 0; i < n; ++i, v >>= 8) out[i] = static_cast<uint8_t>(v & 0xFF);
      break;
    case SerialFormat::BigEndian:
      for (size_t i = n; i > 0; --i, v >>= 8) out[i - 1] = static_cast<uint8_t>(v & 0xFF);
      break;
    case SerialFormat::Ascii:
      // Filled from the last digit back; once v reaches 0 the remaining places become '0', which
      // makes the zero padding.
      for (size_t i = n; i > 0; --i, v /= 10) out[i - 1] = static_cast<uint8_t>('0' + v % 10);
      break;
  }
  return out;
}

// Undoes serialBytes. The little endian loop starts from the last byte, as that one holds the
// highest bits. A length other than the rule's gives no number rather than an error, just like a
// non-digit in ASCII.
std::optional<uint64_t> serialNumber(const SerialRule& rule, std::span<const uint8_t> bytes) {
  if (bytes.size() != static_cast<size_t>(rule.bytes) || bytes.empty()) return std::nullopt;
  // Erased bytes were never programmed: they hold no number, whatever the
  // format would make of them.
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; })) return std::nullopt;
  uint64_t v = 0;
  switch (rule.format) {
    case SerialFormat::LittleEndian:
      for (size_t i = bytes.size(); i > 0; --i) v = (v << 8) | bytes[i - 1];
      return v;
    case SerialFormat::BigEndian:
      for (const uint8_t b : bytes) v = (v << 8) | b;
      return v;
    case SerialFormat::Ascii:
      for (const uint8_t b : bytes) {
        if (b < '0' || b > '9') return std::nullopt;
        v = v * 10 + (b - '0');
      }
      return v;
  }
  return std::nullopt;
}

JobFile loadJobFile(const QString& path) {
  // Made absolute first because the default name, the ledger and the folder of the request's paths
  // are all derived from it.
  const QString absolute = QFileInfo(path).absoluteFilePath();
  platform::LoadedFile loaded;
  try {
    loaded = platform::readWholeFile(absolute);
  } catch (const platform::UserError& e) {
    throw JobError(ErrorKind::File, e.message());
  }
  QJsonParseError error{};
  const QByteArray text(reinterpret_cast<const char*>(loaded.bytes.data()),
                        static_cast<qsizetype>(loaded.bytes.size()));
  const QJsonDocument document = QJsonDocument::fromJson(text, &error);
  if (error.error != QJsonParseError::NoError) {
    const int line = static_cast<int>(text.left(error.offset).count('\n')) + 1;
    throw JobError(ErrorKind::Usage,
                   QString("job file %1: line %2: %3").arg(absolute).arg(line).arg(error.errorString()));
  }
  if (!document.isObject()) throw JobError(ErrorKind::Usage, "job file " + absolute + ": a JSON object is expected");
  return jobFileFrom(document.object(), absolute);
}

QJsonObject jobFileJson(const JobFile& job, const QString& path) {
  const QDir folder = QFileInfo(path).absoluteDir();
  QJsonObject request = jobRequestJson(job.request);
  // Left out because jobFileFrom puts it back, and checkJob allows no other op than a write.
  request.remove("op");
  if (!job.request.file.empty() && job.request.file != "-") {
    request.insert("image", relativePath(folder, job.request.file));
  }
  if (job.request.log) request.insert("log", relativePath(folder, *job.request.log));
  if (job.request.backup) request.insert("backup", relativePath(folder, *job.request.backup));
  QJsonObject json{{"version", job.version}, {"name", job.name}, {"request", request}};
  if (job.serial) {
    const SerialRule& rule = *job.serial;
    // Numbers past 2^53 as text, where a JSON number would round them.
    const auto number = [](uint64_t n) {
      // 2^53 - 1 stays a JSON number, 2^53 becomes the text "9007199254740992", which wholeNumber
      // reads back exactly.
      return n < (uint64_t{1} << 53) ? QJsonValue(static_cast<qint64>(n)) : QJsonValue(QString::number(n));
    };
    QJsonObject serial{{"address", "0x" + platform::hexText(rule.address, 5)},
                       {"bytes", rule.bytes},
                       {"format", serialFormatName(rule.format)},
                       {"first", number(rule.first)},
                       {"last", number(rule.last)},
                       {"step", number(rule.step)}};
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // Compared with the default of the path being saved to, not the one loaded from: a job from
    // a.vfjob saved as b.vfjob in the same folder gets "ledger": "a.ledger", so it goes on with
    // the ledger it had.
    if (!rule.ledger.isEmpty() && QDir::cleanPath(rule.ledger) != defaultLedger(absolute)) {
      serial.insert("ledger", folder.relativeFilePath(rule.ledger));
    }
    json.insert("serial", serial);
  }
  return json;
}

// The trial jobFileFrom is run only for what it throws; its result is dropped. With a serial it
// reads the image, so a job whose image is missing or overlaps the serial cannot be saved.
void saveJobFile(const JobFile& job, const QString& path) {
  const QString absolute = QFileInfo(path).absoluteFilePath();
  const QJsonObject json = jobFileJson(job, absolute);
  // What the file will hold must load back: the same checks, before the
  // file is touched.
  jobFileFrom(json, absolute);
  const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Indented);
  try {
    platform::saveFile(absolute,
                       std::span(reinterpret_cast<const uint8_t*>(text.constData()), static_cast<size_t>(text.size())));
  } catch (const platform::UserError& e) {
    throw JobError(ErrorKind::File, e.message());
  }
}

}  // namespace flash
