// A job request as JSON: what each operation's keys fill in, what is refused
// (always a usage error naming the key), and that the JSON form reads back
// to the same request, also for requests the command line builds.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "fakes/Scoped.h"
#include "flash/JobRequest.h"
#include "flash/JobVocabulary.h"

namespace {

using flash::BoardChoice;
using flash::JobOp;
using flash::JobRequest;

// The names of the fields in which two requests differ; empty when equal.
std::string differences(const JobRequest& a, const JobRequest& b) {
  // Returning names instead of a bool lets a failed EXPECT_EQ against "" print which fields are
  // wrong.
  std::string names;
  // A field missing from the calls below goes unnoticed by the tests that rely on this function,
  // so a new member of JobRequest needs its own call. The members command and commandArguments are
  // left out here; the tests look at command separately.
  const auto field = [&names](const char* name, bool same) {
    if (!same) names += std::string(names.empty() ? "" : ", ") + name;
  };
  // Two absent choices are equal, and an absent one differs from a present one. The indices
  // compare in order, so 0,1 and 1,0 count as different.
  const auto sameBoards = [](const std::optional<BoardChoice>& x, const std::optional<BoardChoice>& y) {
    if (x.has_value() != y.has_value()) return false;
    return !x || (x->kind == y->kind && x->indices == y->indices);
  };
  field("op", a.op == b.op);
  field("library", a.library == b.library);
  field("board", a.board == b.board);
  field("boards", sameBoards(a.boards, b.boards));
  field("log", a.log == b.log);
  field("delay", a.delay == b.delay);
  field("wait", a.wait == b.wait);
  field("start", a.start == b.start);
  field("end", a.end == b.end);
  field("output", a.output == b.output);
  field("doubleRead", a.doubleRead == b.doubleRead);
  field("file", a.file == b.file);
  field("fileStart", a.fileStart == b.fileStart);
  field("fileEnd", a.fileEnd == b.fileEnd);
  field("flashStart", a.flashStart == b.flashStart);
  field("chipErase", a.chipErase == b.chipErase);
  field("backup", a.backup == b.backup);
  field("verify", a.verify == b.verify);
  field("discardRest", a.discardRest == b.discardRest);
  field("full", a.full == b.full);
  field("dryRun", a.dryRun == b.dryRun);
  field("format", a.format == b.format);
  field("flashOffset", a.flashOffset == b.flashOffset);
  field("firstSector", a.firstSector == b.firstSector);
  field("lastSector", a.lastSector == b.lastSector);
  field("chip", a.chip == b.chip);
  field("eraseCheck", a.eraseCheck == b.eraseCheck);
  field("force", a.force == b.force);
  field("mainDelay", a.mainDelay == b.mainDelay);
  field("offDelay", a.offDelay == b.offDelay);
  field("probes", a.probes == b.probes);
  field("seed", a.seed == b.seed);
  field("fill", a.fill == b.fill);
  field("fillFromFlash", a.fillFromFlash == b.fillFromFlash);
  field("saveFill", a.saveFill == b.saveFill);
  field("report", a.report == b.report);
  field("csv", a.csv == b.csv);
  field("map", a.map == b.map);
  // This and the two fields after it compare floating-point values exactly, without a tolerance. A
  // value that loses its last digit on the way through JSON shows up as a difference.
  field("target", a.target == b.target);
  field("guardUs", a.guardUs == b.guardUs);
  field("certifyOffUs", a.certifyOffUs == b.certifyOffUs);
  return names;
}

JobRequest request(JobOp op, const std::function<void(JobRequest&)>& set = {}) {
  JobRequest r;
  r.op = op;
  // Requests read from JSON carry the operation's name as their command, so the expected ones need
  // it as well.
  r.command = flash::jobOpName(op);
  // Without a second argument the function object is empty, and calling it would throw
  // std::bad_function_call.
  if (set) set(r);
  return r;
}

// Relative paths in the JSON are taken against this folder, which is why the expected file names
// below begin with /lab/rig. The folder only lends its name to the paths.
JobRequest fromText(const char* json, const QString& relativeTo = "/lab/rig") {
  return flash::jobRequestFromJson(QByteArray(json), relativeTo);
}

TEST(JobRequest, EachOperationsKeysFillTheRequest) {
  // An expected request sets only what should differ from a default JobRequest. Because the other
  // fields are compared too, a key that fills a wrong field fails its row as surely as one that
  // fills nothing.
  const struct {
    const char* json;
    JobRequest expected;
  } cases[] = {
      {R"({"op":"write","boards":[0],"image":"top.hex","flash_start":"0x20000"})",
       request(JobOp::Write,
               [](JobRequest& r) {
                 // A JSON array gives the List kind even with a single index. A bare number, as in
                 // the verify row below, fills board instead.
                 r.boards = BoardChoice{BoardChoice::Kind::List, {0}};
                 r.file = "/lab/rig/top.hex";
                 r.flashStart = 0x20000;
               })},
      {R"({"op":"read","boards":"all","start":"0x0","end":"0x7FFFF","output":"dump-{board}.bin"})",
       request(JobOp::Read,
               [](JobRequest& r) {
                 // The row also gives start 0x0 and end 0x7FFFF, yet neither is set here: they
                 // equal the defaults, which cover the whole flash.
                 r.boards = BoardChoice{BoardChoice::Kind::All, {}};
                 // The folder is put in front, but the {board} placeholder stays in the name
                 // unexpanded.
                 r.output = "/lab/rig/dump-{board}.bin";
               })},
      {R"({"op":"erase","boards":[1],"sectors":"2-3"})", request(JobOp::Erase,
                                                                 [](JobRequest& r) {
                                                                   r.boards = BoardChoice{BoardChoice::Kind::List, {1}};
                                                                   // The text "2-3" is a range with both ends included,
                                                                   // so the two numbers land unchanged in the first and
                                                                   // last sector.
                                                                   r.firstSector = 2;
                                                                   r.lastSector = 3;
                                                                 })},
      {R"({"op":"write","image":"a.bin","erase":"chip","discard_rest":true,"program_all":true,"no_verify":true})",
       request(JobOp::Write,
               [](JobRequest& r) {
                 r.file = "/lab/rig/a.bin";
                 // The key erase takes a word, and "chip" turns into a flag here. The key
                 // program_all below fills full, so key and field names do not match one to one.
                 r.chipErase = true;
                 r.discardRest = true;
                 r.full = true;
               })},
      {R"({"op":"erase","chip":true,"no_check":true})", request(JobOp::Erase,
                                                                [](JobRequest& r) {
                                                                  r.chip = true;
                                                                  // The key is worded as a negative and the field as a
                                                                  // positive, so true in the JSON becomes false here.
                                                                  r.eraseCheck = false;
                                                                })},
      {R"({"op":"erase","sectors":7})", request(JobOp::Erase,
                                                [](JobRequest& r) {
                                                  // A single sector, here given as a number instead of
                                                  // text, is stored as a range that starts and ends on
                                                  // it.
                                                  r.firstSector = 7;
                                                  r.lastSector = 7;
                                                })},
      // A bare index is one board as the command line's --board 2 is; JSON
      // numbers for addresses and delays; absolute paths stay as they are.
      {R"({"op":"verify","boards":2,"image":"/data/x.srec","flash_offset":65536,"format":"srec","delay":12.5,
           "file_start":16,"file_end":"0xFF"})",
       request(JobOp::Verify,
               [](JobRequest& r) {
                 r.board = 2;
                 r.file = "/data/x.srec";
                 r.flashOffset = 0x10000;
                 r.format = "srec";
                 // Delays are kept as text, so the JSON number 12.5 has to be written out in the
                 // form the command line would have received. That form is what gets compared.
                 r.delay = "12.5";
                 r.fileStart = 16;
                 r.fileEnd = 0xFF;
               })},
      {R"({"op":"blank-check","boards":"1,4-5","start":256,"delay":"0.5"})",
       request(JobOp::BlankCheck,
               [](JobRequest& r) {
                 // Text is accepted in the form the command line takes: "1,4-5" lists board 1 and
                 // the range from 4 to 5, expanded to single indices.
                 r.boards = BoardChoice{BoardChoice::Kind::List, {1, 4, 5}};
                 r.start = 256;
                 r.delay = "0.5";
               })},
      {R"({"op":"read","output":"-","double_read":true,"format":"ihex","delay":"auto","wait":true})",
       request(JobOp::Read,
               [](JobRequest& r) {
                 // A lone "-" is not treated as a relative path, so no folder is put in front of
                 // it.
                 r.output = "-";
                 r.doubleRead = true;
                 r.format = "ihex";
                 r.delay = "auto";
                 r.wait = true;
               })},
      {R"({"op":"recover","force":true,"library":"libzendra.so","log":"logs/run.log"})",
       request(JobOp::Recover,
               [](JobRequest& r) {
                 r.force = true;
                 // The library name stays as given even though it is relative, while the log path
                 // in the next line is joined to the folder. Treating both alike would change
                 // which library is asked for.
                 r.library = "libzendra.so";
                 r.log = "/lab/rig/logs/run.log";
               })},
      {R"({"op":"analyze","main":"64","off":8,"probes":4096,"seed":4294967295,"fill_from_flash":true,
           "save_fill":"f.bin","report":"r.txt","csv":"c.csv","map":"m.png"})",
       request(JobOp::Analyze,
               [](JobRequest& r) {
                 r.mainDelay = "64";
                 // Given as the number 8 in the JSON while main is the text "64"; both end up as
                 // text in the request.
                 r.offDelay = "8";
                 r.probes = 4096;
                 // The largest value of a 32-bit unsigned number. One more is refused, as the
                 // table of refusals checks.
                 r.seed = 4294967295u;
                 r.fillFromFlash = true;
                 r.saveFill = "/lab/rig/f.bin";
                 r.report = "/lab/rig/r.txt";
                 r.csv = "/lab/rig/c.csv";
                 r.map = "/lab/rig/m.png";
               })},
      {R"({"op":"calibrate","target":"1e-5","guard":0.25,"certify_off":[4,"8.5"],"map":"/tmp/m.svg","seed":3})",
       request(JobOp::Calibrate,
               [](JobRequest& r) {
                 // The JSON gives this as the text "1e-5", so exponents are accepted for a rate.
                 // For a delay they are not: "1e3" is refused further down.
                 r.target = 1e-5;
                 r.guardUs = 0.25;
                 // The array mixes a number and a text, and each element is converted by itself.
                 r.certifyOffUs = {4, 8.5};
                 r.map = "/tmp/m.svg";
                 r.seed = 3;
               })},
      {R"({"op":"calibrate","certify_off":"1, 2.5"})", request(JobOp::Calibrate,
                                                               [](JobRequest& r) {
                                                                 // The list may also come as one text separated by
                                                                 // commas, and the blank after the comma does no
                                                                 // harm.
                                                                 r.certifyOffUs = {1, 2.5};
                                                               })},
      {R"({"op":"described-upload","image":"top.bit","flash_start":"0x10000","erase":"chip","verify":false})",
       request(JobOp::DescribedUpload,
               [](JobRequest& r) {
                 r.file = "/lab/rig/top.bit";
                 r.flashStart = 0x10000;
                 r.chipErase = true;
                 // For this operation the key verify carries the same sense as the field, so false
                 // goes through without being turned round.
                 r.verify = false;
               })},
      {R"({"op":"list"})", request(JobOp::List)},
  };
  for (const auto& c : cases) {
    const JobRequest r = fromText(c.json);
    EXPECT_EQ(differences(r, c.expected), "") << c.json;
    // The function differences does not look at command, so it needs a check of its own.
    EXPECT_EQ(r.command, c.expected.command) << c.json;
    // These stay empty for a request that was read from JSON.
    EXPECT_TRUE(r.commandArguments.isEmpty()) << c.json;
  }
  // Without a folder to take them against, relative paths stay relative.
  EXPECT_EQ(fromText(R"({"op":"read","output":"o.bin"})", {}).output, "o.bin");
}

TEST(JobRequest, RefusalsAreUsageErrorsNamingTheKey) {
  // The key must open the message, and says must occur somewhere in it. Several rows sit just past
  // a limit: 524288 is 0x80000, one beyond the last flash address 0x7FFFF, and 4294967296 is one
  // beyond the largest seed. Others give a value of the wrong JSON type, such as true for an
  // address.
  const struct {
    const char* json;
    const char* key;
    const char* says;
  } cases[] = {
      {R"({"op":"write","image":"a.bin","colour":"red"})", "colour", "no job request has this key"},
      {R"({"op":"write","image":"a.bin","sectors":"2-3"})", "sectors", "write does not take this key"},
      {R"({"op":"list","json":true})", "json", "no job request has this key"},
      {R"({"op":"read","output":"o.bin","start":"0x8000G"})", "start", "is not a number (hex with 0x, or decimal)"},
      {R"({"op":"read","output":"o.bin","end":"0x80000"})", "end", "'0x80000' is outside 0x0..0x7FFFF"},
      {R"({"op":"read","output":"o.bin","start":-1})", "start", "is not a number"},
      {R"({"op":"read","output":"o.bin","start":1.5})", "start", "is not a number"},
      {R"({"op":"read","output":"o.bin","start":true})", "start", "not true"},
      {R"({"op":"write","image":"a.bin","flash_offset":524288})", "flash_offset", "outside 0x0..0x7FFFF"},
      {R"({"op":"read","boards":"some","output":"o.bin"})", "boards", "'some'"},
      {R"({"op":"list","boards":[0,0]})", "boards", "board 0 is named twice"},
      {R"({"op":"list","boards":[]})", "boards", "names no board"},
      {R"({"op":"list","boards":[-1]})", "boards", "'-1' is not a board index"},
      {R"({"op":"list","boards":{"first":0}})", "boards", "not an object"},
      {R"({"op":"write"})", "image", "missing"},
      {R"({"op":"verify","image":""})", "image", "empty"},
      {R"({"op":"read"})", "output", "missing"},
      // An unknown key is told before a missing one.
      {R"({"op":"read","sectors":"1"})", "sectors", "read does not take this key"},
      {R"({"op":"erase"})", "sectors", "missing"},
      {R"({"op":"erase","sectors":"2","chip":true})", "sectors", "not both"},
      {R"({"op":"erase","sectors":"6-9"})", "sectors", "sectors run from 0 to 7"},
      {R"({"op":"erase","sectors":"3-1"})", "sectors", "first not after last"},
      {R"({"op":"write","image":"a.bin","discard_rest":"yes"})", "discard_rest", "true or false"},
      {R"({"op":"write","image":"a.bin","erase":"block"})", "erase", "'block' is neither sector nor chip"},
      {R"({"op":"verify","image":"a.hex","format":"elf"})", "format", "'elf' is none of raw, ihex, srec, bit"},
      {R"({"op":"list","delay":"16,5"})", "delay", "is not a delay in microseconds"},
      {R"({"op":"list","delay":-2})", "delay", "is not a delay in microseconds"},
      {R"({"op":"list","delay":100000.1})", "delay", "is more than 100000 microseconds"},
      {R"({"op":"analyze","main":"auto"})", "main", "is not a delay in microseconds"},
      {R"({"op":"analyze","fill":"f.bin","fill_from_flash":true})", "fill_from_flash", "excludes fill"},
      {R"({"op":"analyze","probes":0})", "probes", "outside 1..2147483647"},
      {R"({"op":"analyze","seed":4294967296})", "seed", "outside 0..4294967295"},
      {R"({"op":"calibrate","target":1})", "target", "not a failure rate between 0 and 1"},
      {R"({"op":"calibrate","guard":1000.5})", "guard", "more than 1000 microseconds"},
      {R"({"op":"calibrate","certify_off":[4,"x"]})", "certify_off", "'x' is not a delay"},
      {R"({"op":"frobnicate"})", "op", "'frobnicate' is none of list, write, read"},
      {R"({"boards":[0]})", "op", "missing"},
      {R"({"op":3})", "op", "text is expected"},
  };
  for (const auto& c : cases) {
    try {
      fromText(c.json);
      // Reached only when no exception was thrown. ADD_FAILURE does not end the test, so the
      // remaining rows still run and one wrongly accepted request does not hide others.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const flash::JobError& e) {
      EXPECT_EQ(e.kind(), flash::ErrorKind::Usage) << c.json;
      // The colon and blank belong to the comparison, so a longer key that merely begins with the
      // expected one does not pass.
      EXPECT_TRUE(e.message().startsWith(QString(c.key) + ": ")) << c.json << " -> " << e.message().toStdString();
      EXPECT_TRUE(e.message().contains(c.says)) << c.json << " -> " << e.message().toStdString();
    }
  }
  // An unfinished object, an array and an empty text hold no keys to name, so here only the kind
  // of error is checked.
  for (const char* notARequest : {"{", "[1,2]", ""}) {
    try {
      fromText(notARequest);
      ADD_FAILURE() << "accepted: " << notARequest;
    } catch (const flash::JobError& e) {
      EXPECT_EQ(e.kind(), flash::ErrorKind::Usage) << notARequest;
    }
  }
}

// The same value refused by the command line and by a request, for the same
// reason: both go through one check.
TEST(JobRequest, ARequestRefusesWhatTheCommandLineRefusesInItsWords) {
  // Each row puts one bad value into both forms. Option and key are listed separately because
  // their names can differ, as --board and boards do.
  const struct {
    std::vector<const char*> arguments;
    const char* option;
    const char* json;
    const char* key;
  } cases[] = {
      {{"read", "-o", "o.bin", "--end", "0x80000"},
       "--end",
       R"({"op":"read","output":"o.bin","end":"0x80000"})",
       "end"},
      {{"write", "a.bin", "--flash-start", "0x1G"},
       "--flash-start",
       R"({"op":"write","image":"a.bin","flash_start":"0x1G"})",
       "flash_start"},
      {{"erase", "--sectors", "2-8"}, "--sectors", R"({"op":"erase","sectors":"2-8"})", "sectors"},
      {{"write", "a.bin", "--erase", "all"}, "--erase", R"({"op":"write","image":"a.bin","erase":"all"})", "erase"},
      {{"--delay", "1e3", "list"}, "--delay", R"({"op":"list","delay":"1e3"})", "delay"},
      {{"--delay", "100001", "list"}, "--delay", R"({"op":"list","delay":"100001"})", "delay"},
      {{"--board", "2,2", "list"}, "--board", R"({"op":"list","boards":"2,2"})", "boards"},
      {{"analyze", "--probes", "0"}, "--probes", R"({"op":"analyze","probes":"0"})", "probes"},
      {{"calibrate", "--target", "2"}, "--target", R"({"op":"calibrate","target":"2"})", "target"},
      {{"calibrate", "--guard", "1500"}, "--guard", R"({"op":"calibrate","guard":"1500"})", "guard"},
      {{"calibrate", "--certify-off", "1,x"},
       "--certify-off",
       R"({"op":"calibrate","certify_off":"1,x"})",
       "certify_off"},
      {{"read", "-o", "o.bin", "--format", "elf"},
       "--format",
       R"({"op":"read","output":"o.bin","format":"elf"})",
       "format"},
  };
  for (const auto& c : cases) {
    // The parser takes its arguments as main does, with the program name first, so the vector
    // starts with one before the row's own arguments are added.
    std::vector<const char*> argv{"vorlin-flash"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    // The parser wants a stream for its output; what it writes there plays no part in the
    // comparison.
    std::ostringstream ignored;
    const cli::ParseResult parsed = cli::parseCommandLine(static_cast<int>(argv.size()), argv.data(), ignored);
    // A refused command line leaves options empty and puts its text into error. If the line were
    // accepted there would be no reason to compare, so the test ends here.
    ASSERT_FALSE(parsed.options) << c.json;
    const std::string prefix = std::string(c.option) + ": ";
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for a prefix. It also guarantees that the substr below cuts off exactly the option
    // name.
    ASSERT_EQ(parsed.error.rfind(prefix, 0), 0u) << parsed.error;
    const std::string cliReason = parsed.error.substr(prefix.size());
    try {
      fromText(c.json);
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const flash::JobError& e) {
      // Once the option name is cut off, the rest must match to the last character. For the end
      // address "0x80000" the two messages may differ only in beginning with "--end: " or "end: ".
      EXPECT_EQ(e.message().toStdString(), std::string(c.key) + ": " + cliReason) << c.json;
    }
  }
}

TEST(JobRequest, ItsJsonReadsBackToTheSameRequest) {
  // Requests as the command line builds them, with every option set that an
  // operation has, and as JSON builds them.
  const std::vector<std::vector<const char*>> commandLines{
      {"--board",       "0-2",          "--library", "x.so",           "--log",
       "run.log",       "--delay",      "12.5",      "--wait",         "write",
       "top.hex",       "--file-start", "0x10",      "--file-end",     "9223372036854775807",
       "--flash-start", "0x20000",      "--format",  "ihex",           "--flash-offset",
       "0x100",         "--erase",      "chip",      "--discard-rest", "--full",
       "--dry-run",     "--backup",     "b.bin"},
      {"--board", "3", "verify", "a.srec", "--flash-offset", "4096"},
      {"--board", "all", "read", "-o", "dump-{id}.hex", "--start", "0x100", "--end", "0x1FF", "--double-read",
       "--format", "srec"},
      {"blank-check", "--start", "0", "--end", "0x7FFFF"},
      {"erase", "--sectors", "4"},
      {"erase", "--chip", "--no-check"},
      {"--delay", "auto", "recover", "--force"},
      {"analyze", "--main", "64.5", "--off", "0", "--probes", "1", "--seed", "0", "--fill", "f.bin", "--save-fill",
       "s.bin", "--report", "r.txt", "--csv", "c.csv", "--map", "m.svg"},
      {"calibrate", "--target", "3e-6", "--guard", "0.3", "--certify-off", "2,4.5,0.1", "--map", "c.png", "--seed",
       "42"},
      {"list"},
  };
  // A log path set on the machine running the test must not slip into the requests parsed below,
  // so this object has to exist before the loop starts.
  fakes::ScopedEnvironment noLog{{"VORLIN_FLASH_LOG", nullptr}};
  std::vector<JobRequest> requests;
  for (const auto& arguments : commandLines) {
    std::vector<const char*> argv{"vorlin-flash"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::ostringstream ignored;
    const cli::ParseResult parsed = cli::parseCommandLine(static_cast<int>(argv.size()), argv.data(), ignored);
    // Stops the test before the empty options would be dereferenced, and prints the parser's own
    // reason.
    ASSERT_TRUE(parsed.options) << parsed.error;
    JobRequest r = *parsed.options;
    // The operation is filled in here from the command's name, because the JSON form is written
    // from op. The name has to be one that jobOpFromName knows, since its result is dereferenced
    // directly.
    r.op = *flash::jobOpFromName(parsed.commandName);
    requests.push_back(r);
  }
  // This operation does not occur among the command lines above, so its request is built by hand.
  // It sets an end in the file without a start, which has to survive on its own.
  requests.push_back(request(JobOp::DescribedUpload, [](JobRequest& r) {
    r.file = "/data/top.bin";
    r.fileEnd = 0xFF;
    r.verify = false;
  }));
  // In double arithmetic 0.1 + 0.2 gives 0.30000000000000004, not 0.3. Writing the number with too
  // few digits would read back as 0.3, and the exact comparison in differences would report
  // guardUs.
  requests.push_back(request(JobOp::Calibrate, [](JobRequest& r) { r.guardUs = 0.1 + 0.2; }));

  for (const JobRequest& r : requests) {
    const QJsonObject json = flash::jobRequestJson(r);
    // Going through text instead of handing over the object puts the writing and reading of
    // numbers under test as well.
    const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Compact);
    // No folder is passed, so relative names such as b.bin have to come back exactly as they were
    // written.
    const JobRequest back = flash::jobRequestFromJson(text);
    EXPECT_EQ(differences(back, r), "") << text.toStdString();
    // The command of the request read back comes from its operation, so it is compared with that
    // name and not with the command of the original.
    EXPECT_EQ(back.command, flash::jobOpName(r.op));
  }
  // Only what differs from the defaults is written.
  EXPECT_EQ(flash::jobRequestJson(request(JobOp::Read, [](JobRequest& r) { r.output = "/o.bin"; })),
            (QJsonObject{{"op", "read"}, {"output", "/o.bin"}}));
}

}  // namespace
