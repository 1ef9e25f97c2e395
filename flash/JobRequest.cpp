/*
 * Turns a JSON job request into a JobRequest and back. Reading first settles the operation, then
 * the keys common to all operations, then those of the one named; the Keys object notes each key
 * asked for, and its finish() must come last because it refuses whatever nobody asked for. Values
 * are turned into text and go through the checks of the command line, so both ways of asking
 * accept and refuse alike. Writing leaves out optional values that equal their defaults, which
 * reading fills in again. Every refusal is a JobError of kind Usage that starts with the key or
 * describes the malformed JSON.
 */
#include "flash/JobRequest.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLocale>
#include <QSet>
#include <QStringList>
#include <array>
#include <limits>

#include "flash/BoardChoice.h"
#include "flash/JobVocabulary.h"
#include "flash/OptionValues.h"
#include "platform/TextForms.h"

namespace flash {
namespace {

struct OpName {
  JobOp op;
  const char* name;
};

// Serves both directions, jobOpName and jobOpFromName, and supplies the list of names in the
// refusal of an unknown operation. An operation left out here could not be requested, and
// jobOpName would call it "list".
constexpr std::array<OpName, 10> OpNames{{
    {JobOp::List, "list"},
    {JobOp::Write, "write"},
    {JobOp::Read, "read"},
    {JobOp::Verify, "verify"},
    {JobOp::Erase, "erase"},
    {JobOp::BlankCheck, "blank-check"},
    {JobOp::Recover, "recover"},
    {JobOp::Analyze, "analyze"},
    {JobOp::Calibrate, "calibrate"},
    {JobOp::DescribedUpload, "described-upload"},
}};

// The last valid address, not the size: the bounds given to number() are inclusive.
constexpr int64_t FlashLast = board::FlashSize - 1;
// For addresses with no upper limit at this stage, since the image file has not been opened and
// its size is not known.
constexpr int64_t AnyAddress = std::numeric_limits<int64_t>::max();

// Every key some operation takes, to tell a key of another operation from
// one no request has.
const QSet<QString>& everyKey() {
  // Built once, on first use. The pieces are joined before the split, so each but the last needs
  // its trailing space or two keys would run together. The set only chooses the wording of a
  // refusal; a key is accepted because readOp or its caller takes it.
  static const QSet<QString> keys = [] {
    const QStringList names = QString(
                                  "op boards library log delay wait start end output double_read format image "
                                  "file_start file_end flash_start flash_offset erase discard_rest full program_all "
                                  "dry_run backup no_verify verify sectors chip no_check force main off probes seed "
                                  "fill fill_from_flash save_fill report csv map target guard certify_off")
                                  .split(' ');
    return QSet<QString>(names.begin(), names.end());
  }();
  return keys;
}

// Being noreturn, it lets callers use a checked value directly after the test that refuses an
// empty one.
[[noreturn]] void refuse(const QString& key, const std::string& reason) {
  throw JobError(ErrorKind::Usage, key + ": " + QString::fromStdString(reason));
}

// A flag is shown by its value, so a message reads "not true" rather than "not a flag".
std::string kindOf(const QJsonValue& v) {
  if (v.isBool()) return v.toBool() ? "true" : "false";
  return jsonTypeText(v).toStdString();
}

// A JSON number as the command line would have been given it: a whole
// number in decimal digits, anything else as it prints (and is then refused
// by the text check, as the same text on the command line would be).
std::string wholeNumberText(const QJsonValue& v) {
  // Serves as the mark for "no whole number", as toInteger returns its argument when the value has
  // a fraction or does not fit. So 131072 gives "131072", while 1.5 falls through to the 17-digit
  // form and gives "1.5".
  constexpr qint64 NotWhole = std::numeric_limits<qint64>::min();
  const qint64 whole = v.toInteger(NotWhole);
  if (whole != NotWhole) return std::to_string(whole);
  return QString::number(v.toDouble(), 'g', 17).toStdString();
}

// A JSON number of microseconds as plain decimal digits ("12.5", never
// "1e+05"), so it meets the same check as the text a user types.
std::string decimalNumberText(double v) {
  // The shortest form that reads back as the same double is used, so 0.1 gives "0.1" and not a
  // long tail of digits.
  return QString::number(v, 'f', QLocale::FloatingPointShortest).toStdString();
}

// The keys of one request, each read once; whatever is left over when the
// operation has read its own is refused.
class Keys {
 public:
  // The JSON object is held by reference and must outlive this reader.
  Keys(const QJsonObject& json, JobOp op, const QString& relativeTo) : json_(json), op_(op), relativeTo_(relativeTo) {}

  // Does not mark the key as taken; a key that is only tested here would still be refused by
  // finish().
  bool has(const char* key) const { return json_.contains(key); }

  // The key is marked even when absent, which does no harm as finish() walks only the keys
  // present. A JSON null counts as present, so the typed readers refuse it instead of using the
  // default.
  std::optional<QJsonValue> take(const char* key) {
    taken_.insert(key);
    if (!json_.contains(key)) return std::nullopt;
    return json_.value(key);
  }

  // A number or its text, in min..max.
  std::optional<int64_t> number(const char* key, int64_t min, int64_t max) {
    const std::optional<QJsonValue> v = take(key);
    if (!v) return std::nullopt;
    std::string text;
    if (v->isDouble()) {
      text = wholeNumberText(*v);
    } else if (v->isString()) {
      text = v->toString().toStdString();
    } else {
      refuse(key, "a number or its text such as \"0x20000\" is expected, not " + kindOf(*v));
    }
    const OptionValue<int64_t> checked = numberInBounds(text, min, max);
    if (!checked.value) refuse(key, checked.error);
    return checked.value;
  }

  // Text as the command line takes it, or a JSON number written as
  // plain decimal (for delays).
  std::optional<std::string> decimalText(const char* key) {
    const std::optional<QJsonValue> v = take(key);
    if (!v) return std::nullopt;
    if (v->isDouble()) return decimalNumberText(v->toDouble());
    if (v->isString()) return v->toString().toStdString();
    refuse(key, "a number or its text is expected, not " + kindOf(*v));
  }

  // The bound is tested only once the form is right, so delayBoundProblem never sees malformed
  // text. The text itself is returned, not a number, because the request stores delays as text.
  std::optional<std::string> delay(const char* key, bool takesAuto, bool bounded) {
    std::optional<std::string> text = decimalText(key);
    if (!text) return std::nullopt;
    std::string problem = delayTextProblem(*text, takesAuto);
    if (problem.empty() && bounded) problem = delayBoundProblem(*text);
    if (!problem.empty()) refuse(key, problem);
    return text;
  }

  std::optional<std::string> text(const char* key) {
    const std::optional<QJsonValue> v = take(key);
    if (!v) return std::nullopt;
    if (!v->isString()) refuse(key, "text is expected, not " + kindOf(*v));
    return v->toString().toStdString();
  }

  // A file's name, taken against relativeTo when it is relative. "-"
  // (standard output) stays as it is.
  std::optional<std::string> path(const char* key) {
    std::optional<std::string> name = text(key);
    if (!name) return std::nullopt;
    // Refused before the name is resolved, as an empty name would otherwise turn into the folder
    // itself.
    if (name->empty()) refuse(key, "the file name is empty");
    if (relativeTo_.isEmpty() || *name == "-") return name;
    // With relativeTo "/jobs", "a.hex" becomes "/jobs/a.hex"; a name that is already absolute is
    // kept.
    return QDir(relativeTo_).absoluteFilePath(QString::fromStdString(*name)).toStdString();
  }

  // Only a JSON true or false will do, not the text "true" or the number 1. Absent stays distinct
  // from false, so a caller can choose a default of true, as verify does.
  std::optional<bool> flag(const char* key) {
    const std::optional<QJsonValue> v = take(key);
    if (!v) return std::nullopt;
    if (!v->isBool()) refuse(key, "true or false is expected, not " + kindOf(*v));
    return v->toBool();
  }

  // A key the operation cannot do without; refused by finish(), after any
  // key that is not the operation's, which is the likelier slip.
  void require(bool given, const char* key, const std::string& what) {
    // Only the first missing key is remembered, so the order of the require() calls decides which
    // one is reported.
    if (!given && !missing_) missing_ = {key, what};
  }

  // Keys left over are not this operation's.
  void finish() const {
    for (auto it = json_.begin(); it != json_.end(); ++it) {
      if (taken_.contains(it.key())) continue;
      if (everyKey().contains(it.key())) {
        refuse(it.key(), std::string(jobOpName(op_)) + " does not take this key");
      }
      refuse(it.key(), "no job request has this key");
    }
    if (missing_) refuse(missing_->first, "missing: " + missing_->second);
  }

 private:
  const QJsonObject& json_;
  JobOp op_;
  QString relativeTo_;
  // Keys asked for so far, whether present or not.
  QSet<QString> taken_;
  std::optional<std::pair<QString, std::string>> missing_;
};

// A list [0, 2] becomes "0,2" before parsing. An absent key leaves the request's default board.
void readBoards(Keys& keys, JobRequest& r) {
  const std::optional<QJsonValue> v = keys.take("boards");
  if (!v) return;
  // Every form goes through the text check --board uses: a list is its
  // indices joined by commas.
  std::string text;
  const bool list = v->isArray();
  if (v->isDouble()) {
    text = wholeNumberText(*v);
  } else if (v->isString()) {
    text = v->toString().toStdString();
  } else if (list) {
    const QJsonArray items = v->toArray();
    if (items.isEmpty()) refuse("boards", "the list names no board");
    for (const QJsonValue& item : items) {
      if (!item.isDouble()) refuse("boards", "a list of board indices is expected, not one holding " + kindOf(item));
      const std::string index = wholeNumberText(item);
      // Items are checked one by one before joining, so the message can name the bad one: 1.5 in a
      // list is refused as '1.5'.
      if (!platform::parseNumber(index)) refuse("boards", "'" + index + "' is not a board index");
      text += (text.empty() ? "" : ",") + index;
    }
  } else {
    refuse("boards", "a list of board indices, an index or \"all\" is expected, not " + kindOf(*v));
  }
  BoardChoiceParse parsed = parseBoardChoice(text);
  if (!parsed.choice) refuse("boards", parsed.error);
  // A list of one is still a list: the board runs as one of several would.
  if (list) parsed.choice->kind = BoardChoice::Kind::List;
  // Only one of the two fields is set: the index 3 goes to r.board and leaves r.boards empty,
  // while [3] was made a List above and goes to r.boards.
  if (parsed.choice->kind == BoardChoice::Kind::One) {
    r.board = parsed.choice->indices.front();
  } else {
    r.boards = std::move(parsed.choice);
  }
}

void readFormat(Keys& keys, JobRequest& r) {
  if (const auto format = keys.text("format")) {
    const OptionValue<std::string> checked = imageFormatText(*format);
    if (!checked.value) refuse("format", checked.error);
    r.format = checked.value;
  }
}

// The upper bound makes the cast to 32 bits lossless. Without the key r.seed stays as it was, so
// later code can tell a chosen seed from none.
void readSeed(Keys& keys, JobRequest& r) {
  if (const auto seed = keys.number("seed", 0, std::numeric_limits<uint32_t>::max())) {
    r.seed = static_cast<uint32_t>(*seed);
  }
}

void readCalibration(Keys& keys, JobRequest& r) {
  if (const std::optional<QJsonValue> target = keys.take("target")) {
    std::string text;
    if (target->isDouble()) {
      // Unlike the delays, a rate may be printed with an exponent: 1e-9 gives "1e-09", a form of
      // the kind the message below offers as an example.
      text = QString::number(target->toDouble(), 'g', QLocale::FloatingPointShortest).toStdString();
    } else if (target->isString()) {
      text = target->toString().toStdString();
    } else {
      refuse("target", "a number or its text such as \"1e-4\" is expected, not " + kindOf(*target));
    }
    const OptionValue<double> rate = failureRate(text);
    if (!rate.value) refuse("target", rate.error);
    r.target = *rate.value;
  }
  if (const auto guard = keys.decimalText("guard")) {
    const OptionValue<double> us = guardMicroseconds(*guard);
    if (!us.value) refuse("guard", us.error);
    r.guardUs = *us.value;
  }
  if (const std::optional<QJsonValue> list = keys.take("certify_off")) {
    if (list->isString()) {
      const OptionValue<std::vector<double>> values = microsecondsList(list->toString().toStdString());
      if (!values.value) refuse("certify_off", values.error);
      r.certifyOffUs = *values.value;
    } else if (list->isArray()) {
      // A list replaces what the field held rather than adding to it. Items may be numbers and
      // text mixed, and each is checked by itself.
      r.certifyOffUs.clear();
      for (const QJsonValue& item : list->toArray()) {
        std::string text;
        if (item.isDouble()) {
          text = decimalNumberText(item.toDouble());
        } else if (item.isString()) {
          text = item.toString().toStdString();
        } else {
          refuse("certify_off", "a list of delays is expected, not one holding " + kindOf(item));
        }
        const OptionValue<double> us = microseconds(text);
        if (!us.value) refuse("certify_off", us.error);
        r.certifyOffUs.push_back(*us.value);
      }
    } else {
      refuse("certify_off", "a list of delays or their text joined by commas is expected, not " + kindOf(*list));
    }
  }
}

// Shared by write, verify and described-upload. The three addresses stay optional, so absent
// differs from 0, and they are not compared with each other or with the flash here; that needs the
// file's contents.
void readFileRange(Keys& keys, JobRequest& r) {
  if (const auto image = keys.path("image")) r.file = *image;
  r.fileStart = keys.number("file_start", 0, AnyAddress);
  r.fileEnd = keys.number("file_end", 0, AnyAddress);
  r.flashStart = keys.number("flash_start", 0, AnyAddress);
}

void readImageOptions(Keys& keys, JobRequest& r) {
  readFormat(keys, r);
  r.flashOffset = keys.number("flash_offset", 0, FlashLast);
}

// Without the key r.chipErase keeps its default.
void readEraseMode(Keys& keys, JobRequest& r) {
  if (const auto mode = keys.text("erase")) {
    const OptionValue<bool> chip = eraseIsChip(*mode);
    if (!chip.value) refuse("erase", chip.error);
    r.chipErase = *chip.value;
  }
}

// Each operation must ask for every key it accepts, even one whose value it ignores, or finish()
// refuses it. A missing key is only noted by require(), so the code after it still runs and must
// cope with the absent value.
void readOp(Keys& keys, JobRequest& r) {
  switch (r.op) {
    case JobOp::List:
      break;
    case JobOp::Recover:
      r.force = keys.flag("force").value_or(false);
      break;
    case JobOp::Read:
    case JobOp::BlankCheck:
      // Each end is held to the flash by itself; whether end lies below start is not tested here
      // but in flashRange.
      if (const auto start = keys.number("start", 0, FlashLast)) r.start = *start;
      if (const auto end = keys.number("end", 0, FlashLast)) r.end = *end;
      if (r.op == JobOp::Read) {
        const std::optional<std::string> output = keys.path("output");
        keys.require(output.has_value(), "output", "read needs the file to write");
        // A missing output leaves an empty name for the moment; the require() above makes finish()
        // refuse the request before anyone uses it.
        r.output = output.value_or(std::string());
        r.doubleRead = keys.flag("double_read").value_or(false);
        readFormat(keys, r);
      }
      break;
    case JobOp::Write:
    case JobOp::Verify:
      readFileRange(keys, r);
      keys.require(keys.has("image"), "image", "the image file is needed");
      readImageOptions(keys, r);
      if (r.op == JobOp::Write) {
        readEraseMode(keys, r);
        r.discardRest = keys.flag("discard_rest").value_or(false);
        // program_all is full's old name, as on the command line.
        r.full = keys.flag("full").value_or(false) || keys.flag("program_all").value_or(false);
        r.dryRun = keys.flag("dry_run").value_or(false);
        r.backup = keys.path("backup");
        // Taken for old requests and ignored, as the command line's
        // --no-verify: every sector a write changes is read back.
        (void)keys.flag("no_verify");
      }
      break;
    case JobOp::Erase: {
      // Read as decimal text so that the number 3 and the texts "3" and "2-7" all reach
      // sectorRange.
      const std::optional<std::string> sectorsText = keys.decimalText("sectors");
      const bool chip = keys.flag("chip").value_or(false);
      // "chip": false counts as not given, so it may stand beside sectors; it does not satisfy the
      // need for one of the two either.
      if (sectorsText && chip) refuse("sectors", "erase takes sectors or chip, not both");
      keys.require(sectorsText || chip, "sectors", "erase needs sectors (\"A-B\" or A) or \"chip\": true");
      if (sectorsText) {
        const OptionValue<platform::NumberRange> range = sectorRange(*sectorsText);
        if (!range.value) refuse("sectors", range.error);
        r.firstSector = range.value->first;
        r.lastSector = range.value->last;
      }
      r.chip = chip;
      // The key is phrased as a negative and the field as a positive: an absent no_check gives
      // eraseCheck true.
      r.eraseCheck = !keys.flag("no_check").value_or(false);
      break;
    }
    case JobOp::Analyze: {
      if (const auto main = keys.delay("main", false, false)) r.mainDelay = *main;
      if (const auto off = keys.delay("off", false, false)) r.offDelay = *off;
      // At least one probe is needed, and the upper bound keeps the cast below from overflowing.
      if (const auto probes = keys.number("probes", 1, std::numeric_limits<int32_t>::max())) {
        r.probes = static_cast<int32_t>(*probes);
      }
      r.fill = keys.path("fill");
      r.fillFromFlash = keys.flag("fill_from_flash").value_or(false);
      if (r.fill && r.fillFromFlash) refuse("fill_from_flash", "excludes fill: the fill is a file or the flash's");
      r.saveFill = keys.path("save_fill");
      r.report = keys.path("report");
      r.csv = keys.path("csv");
      r.map = keys.path("map");
      readSeed(keys, r);
      break;
    }
    case JobOp::Calibrate:
      readCalibration(keys, r);
      r.map = keys.path("map");
      readSeed(keys, r);
      break;
    case JobOp::DescribedUpload:
      readFileRange(keys, r);
      keys.require(keys.has("image"), "image", "the image file is needed");
      readEraseMode(keys, r);
      // The one flag here that is on when absent, so jobRequestJson has to write it when it is
      // false.
      r.verify = keys.flag("verify").value_or(true);
      break;
  }
}

}  // namespace

const char* jobOpName(JobOp op) {
  for (const OpName& n : OpNames) {
    if (n.op == op) return n.name;
  }
  return "list";
}

// The match is exact, case included; an unknown name gives nullopt and leaves the refusal to the
// caller.
std::optional<JobOp> jobOpFromName(std::string_view name) {
  for (const OpName& n : OpNames) {
    if (n.name == name) return n.op;
  }
  return std::nullopt;
}

// The phrases carry their article so that they fit after "is expected, not …" in the refusals.
QString jsonTypeText(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Null:
      return "null";
    case QJsonValue::Bool:
      return "a flag";
    case QJsonValue::Double:
      return "a number";
    case QJsonValue::String:
      return "text";
    case QJsonValue::Array:
      return "a list";
    case QJsonValue::Object:
      return "an object";
    case QJsonValue::Undefined:
      break;
  }
  return "nothing";
}

// Checks only that the bytes are one JSON object, then hands over to the overload below. The
// parser's byte offset is passed on to help find a slip.
JobRequest jobRequestFromJson(const QByteArray& json, const QString& relativeTo) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError) {
    throw JobError(ErrorKind::Usage, QString("the request is not valid JSON (%1 at byte %2)")
                                         .arg(error.errorString(), QString::number(error.offset)));
  }
  if (!document.isObject()) throw JobError(ErrorKind::Usage, "the request is not a JSON object");
  return jobRequestFromJson(document.object(), relativeTo);
}

// The operation comes first because it decides which other keys are valid, and an unknown one
// leaves nothing to check them against.
JobRequest jobRequestFromJson(const QJsonObject& json, const QString& relativeTo) {
  const QJsonValue opValue = json.value("op");
  if (opValue.isUndefined()) refuse("op", "missing: the request names no operation");
  if (!opValue.isString()) refuse("op", "text is expected, not " + kindOf(opValue));
  const std::optional<JobOp> op = jobOpFromName(opValue.toString().toStdString());
  if (!op) {
    std::string names;
    for (const OpName& n : OpNames) names += (names.empty() ? "" : ", ") + std::string(n.name);
    refuse("op", "'" + opValue.toString().toStdString() + "' is none of " + names);
  }

  JobRequest r;
  r.op = *op;
  Keys keys(json, r.op, relativeTo);
  // Its value was read above; taking it here only marks it, or finish() would refuse "op" itself.
  keys.take("op");
  readBoards(keys, r);
  r.library = keys.text("library");
  if (r.library && r.library->empty()) refuse("library", "the library's name is empty");
  r.log = keys.path("log");
  // Of the delays, this is the one that may be automatic and is also held to bounds; main and off
  // of analyze take neither.
  if (const auto delay = keys.delay("delay", true, true)) r.delay = *delay;
  r.wait = keys.flag("wait").value_or(false);
  readOp(keys, r);
  // Stray keys are reported before missing ones, and both before the request is returned.
  keys.finish();
  r.command = jobOpName(r.op);
  return r;
}

// Writes the keys of the request's own operation only, so that jobRequestFromJson accepts the
// result; a field set for another operation is dropped. The command is not written, as reading
// derives it from op.
QJsonObject jobRequestJson(const JobRequest& r) {
  // Compared with field by field below, so a changed default in JobRequest needs no change here.
  const JobRequest defaults;
  const auto text = [](const std::string& s) { return QString::fromStdString(s); };
  // Addresses as the user writes them; text keeps every value exact, where
  // a JSON number past 2^53 would not.
  const auto address = [](int64_t v) { return "0x" + platform::hexText(static_cast<uint64_t>(v), 1); };
  QJsonObject json{{"op", jobOpName(r.op)}};
  if (r.boards && r.boards->kind == BoardChoice::Kind::All) {
    json.insert("boards", "all");
  } else if (r.boards && r.boards->kind == BoardChoice::Kind::List) {
    QJsonArray indices;
    for (const int64_t i : r.boards->indices) indices.append(static_cast<qint64>(i));
    json.insert("boards", indices);
  } else if (r.boards && !r.boards->indices.empty()) {
    json.insert("boards", static_cast<qint64>(r.boards->indices.front()));
  } else if (r.board != defaults.board) {
    json.insert("boards", static_cast<qint64>(r.board));
  }
  if (r.library) json.insert("library", text(*r.library));
  if (r.log) json.insert("log", text(*r.log));
  if (r.delay != defaults.delay) json.insert("delay", text(r.delay));
  if (r.wait) json.insert("wait", true);
  // Off is left out because an absent flag reads as false. Fields that default to true need the
  // opposite: no_check is written from the negated eraseCheck, and verify is handled by itself.
  const auto flag = [&json](const char* key, bool on) {
    if (on) json.insert(key, true);
  };
  const auto optionalText = [&](const char* key, const std::optional<std::string>& value) {
    if (value) json.insert(key, text(*value));
  };
  const auto fileRange = [&] {
    // Written even if empty, as the operations that use this helper require the key.
    json.insert("image", text(r.file));
    if (r.fileStart) json.insert("file_start", address(*r.fileStart));
    if (r.fileEnd) json.insert("file_end", address(*r.fileEnd));
    if (r.flashStart) json.insert("flash_start", address(*r.flashStart));
  };
  const auto imageOptions = [&] {
    optionalText("format", r.format);
    if (r.flashOffset) json.insert("flash_offset", address(*r.flashOffset));
  };
  switch (r.op) {
    case JobOp::List:
      break;
    case JobOp::Read:
    case JobOp::BlankCheck:
      if (r.start != defaults.start) json.insert("start", address(r.start));
      if (r.end != defaults.end) json.insert("end", address(r.end));
      if (r.op == JobOp::Read) {
        json.insert("output", text(r.output));
        flag("double_read", r.doubleRead);
        optionalText("format", r.format);
      }
      break;
    case JobOp::Write:
    case JobOp::Verify:
      fileRange();
      imageOptions();
      if (r.op == JobOp::Write) {
        if (r.chipErase) json.insert("erase", "chip");
        flag("discard_rest", r.discardRest);
        flag("full", r.full);
        flag("dry_run", r.dryRun);
        optionalText("backup", r.backup);
      }
      break;
    case JobOp::Erase:
      // Sectors 3 to 3 give "3" and 2 to 7 give "2-7", the forms sectorRange reads. Both ends are
      // unset for a chip erase, which then writes only the chip flag.
      if (r.firstSector && r.lastSector) {
        json.insert("sectors", *r.firstSector == *r.lastSector
                                   ? QString::number(*r.firstSector)
                                   : QString::number(*r.firstSector) + "-" + QString::number(*r.lastSector));
      }
      flag("chip", r.chip);
      flag("no_check", !r.eraseCheck);
      break;
    case JobOp::Recover:
      flag("force", r.force);
      break;
    case JobOp::Analyze:
      if (r.mainDelay != defaults.mainDelay) json.insert("main", text(r.mainDelay));
      if (r.offDelay != defaults.offDelay) json.insert("off", text(r.offDelay));
      if (r.probes != defaults.probes) json.insert("probes", r.probes);
      optionalText("fill", r.fill);
      flag("fill_from_flash", r.fillFromFlash);
      optionalText("save_fill", r.saveFill);
      optionalText("report", r.report);
      optionalText("csv", r.csv);
      optionalText("map", r.map);
      // Tested for presence, not against a value, so a seed of 0 is kept. The wider signed type
      // holds every 32-bit seed.
      if (r.seed) json.insert("seed", static_cast<qint64>(*r.seed));
      break;
    case JobOp::Calibrate: {
      if (r.target != defaults.target) json.insert("target", r.target);
      if (r.guardUs != defaults.guardUs) json.insert("guard", r.guardUs);
      // An empty list is left out, so reading the result back gives the default list.
      if (!r.certifyOffUs.empty()) {
        QJsonArray offs;
        for (const double us : r.certifyOffUs) offs.append(us);
        json.insert("certify_off", offs);
      }
      optionalText("map", r.map);
      if (r.seed) json.insert("seed", static_cast<qint64>(*r.seed));
      break;
    }
    case JobOp::DescribedUpload:
      fileRange();
      if (r.chipErase) json.insert("erase", "chip");
      if (!r.verify) json.insert("verify", false);
      break;
  }
  return json;
}

}  // namespace flash
