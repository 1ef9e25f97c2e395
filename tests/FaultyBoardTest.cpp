// A simulated board library that misbehaves on purpose (bits stuck, erases
// ignored, program cycles dropped, a board that stops answering), and the
// front ends that must not claim a write that did not happen: each fault is
// run through each front end's write-and-verify as a table of faults × front
// ends. Also the analysis window on a board with a stuck bit.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analysis/DelayAnalysis.h"
#include "analysis/TestFill.h"
#include "board/BoardLibrary.h"
#include "board/FlashOperations.h"
#include "board/FlashProtocol.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "flash/VerifyText.h"
#include "gui/ErrorBox.h"
#include "gui/FileDialogs.h"
#include "gui/MainForm.h"
#include "gui/TemporalForm.h"
#include "platform/Clock.h"
#include "platform/TextForms.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Settings = std::vector<std::pair<const char*, const char*>>;

// The flash range every case writes: 0x100 bytes inside sector 1.
constexpr uint32_t RangeStart = 0x12300;
constexpr int64_t RangeLength = 0x100;

// Random bytes without 0xFF, so that a byte left erased always shows.
Bytes imageBytes(uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(RangeLength);
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(generator() >> 24);
    if (b == 0xFF) b = 0xFE;
  }
  return bytes;
}

struct FaultCase {
  std::string name;
  Settings settings;
  // Runs on the loaded library before the front end, e.g. to leave data
  // behind that an erase should remove.
  std::function<void(const board::FlashLink&)> before;
  // The image as written, from the random bytes.
  std::function<void(Bytes&)> shape;
  int64_t mismatches;
  std::optional<board::Mismatch> first;
  // The fault is held by the flash, so a verify in a later process sees the
  // same; a board that stops answering does so only within one process.
  bool heldByTheFlash;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// What the front end showed the user after writing the image with its
// verify.
struct Shown {
  bool caught = false;  // the front end reported a failure
  QString message;      // the error shown, or the last line of progress
  // The count and the first difference as the front end gives them to a
  // program (the command line's JSON); nothing where it gives none.
  std::optional<board::VerifyResult> reported;
};

// A front end's write with verify: writes image at RangeStart on board 0 of
// the loaded library, in the given folder, and reports what it showed. The
// library was loaded with the case's settings, which are also in the
// environment for front ends that run as a process of their own.
struct FrontEnd {
  std::string name;
  std::function<Shown(board::Board& library, const Bytes& image, const QTemporaryDir& dir)> writeAndVerify;
  // The message the front end shows for the verify's outcome: all of it
  // when nothing differs, a part of it otherwise.
  std::function<QString(const board::VerifyResult&)> message;
  // Verifies in a process of its own, after the one that wrote.
  bool laterProcess;
};

void PrintTo(const FrontEnd& f, std::ostream* os) { *os << f.name; }

// The main window with Verify ticked, driven as a user does: open the file,
// set the four offsets, click Upload To Flash.
Shown windowWriteAndVerify(board::Board& library, const Bytes& image, const QTemporaryDir& dir) {
  fakes::ScriptedClock clock;
  clock.step = 1'000'000;  // every wait ends at its second reading; erases cost no time
  platform::ScopedClock useClock(clock);
  fakes::RecordedErrors errors;
  const QString file = dir.filePath("image.bit");
  QFile out(file);
  EXPECT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<qint64>(image.size()));
  out.close();
  const gui::FileDialog::Script previous =
      gui::FileDialog::setScript([&](const gui::FileDialog&) { return std::optional<QString>(file); });

  gui::TMainForm form(library, false);
  form.OpenButton->click();
  form.FileStartEdit->setText("0");
  form.FileEndEdit->setText(platform::hexText(RangeLength - 1, 1));
  form.FlashStartEdit->setText(platform::hexText(RangeStart, 1));
  form.FlashEndEdit->setText(platform::hexText(RangeStart + RangeLength - 1, 1));
  form.VerifyCheck->setChecked(true);
  EXPECT_TRUE(form.UploadButton->isEnabled());
  form.UploadButton->click();
  gui::FileDialog::setScript(previous);

  // Whatever the verify found, the write and the backup are reported as
  // they happened.
  const QStringList lines = form.LogMemo->toPlainText().split('\n');
  EXPECT_TRUE(lines.size() >= 4 && lines[2].startsWith("Write complete at ") && lines[3].startsWith("Backup saved to "))
      << form.LogMemo->toPlainText().toStdString();
  EXPECT_LE(errors.shown.size(), 1u);
  if (!errors.shown.empty()) {
    // The failure is logged where "Verified N bytes." would stand, and shown.
    EXPECT_EQ(lines.size(), 5) << form.LogMemo->toPlainText().toStdString();
    EXPECT_TRUE(lines.back().startsWith("Verify failed: ")) << lines.back().toStdString();
    return {true, errors.shown[0], std::nullopt};
  }
  return {false, lines.back(), std::nullopt};
}

QString windowMessage(const board::VerifyResult& v) {
  return v.mismatches == 0 ? flash::verifiedText(v) : flash::verifyFailureText(v);
}

// --- the command line, run as a process -----------------------------------------

QString writeImage(const Bytes& image, const QTemporaryDir& dir) {
  const QString file = dir.filePath("image.bin");
  QFile out(file);
  EXPECT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<qint64>(image.size()));
  return file;
}

struct Run {
  int exitCode = -1;
  QByteArray out;
  QByteArray err;
};

// vorlin-flash on the simulated board, with the environment as the case set
// it: fault settings, state folder, no timing.
Run runCommandLine(const QStringList& args, const QTemporaryDir& dir) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("LC_ALL", "C.UTF-8");
  // The boards' locks in the case's own folder: other tests use the same
  // simulated board at the same time.
  env.insert("VORLIN_FLASH_SHARED_DIR", dir.filePath("shared"));
  QProcess program;
  program.setProcessEnvironment(env);
  program.setWorkingDirectory(dir.path());
  program.start(VORLIN_CLI_PROGRAM, QStringList{"--library", VORLIN_SIM_LIBRARY} + args);
  EXPECT_TRUE(program.waitForFinished(120000)) << args.join(' ').toStdString();
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "crashed: " << args.join(' ').toStdString();
  return {program.exitCode(), program.readAllStandardOutput(), program.readAllStandardError()};
}

// A run with --json: exit code 1 (3 for a board that stopped answering) is
// a caught fault, its error line the message; the JSON gives the count and
// the first difference.
Shown shownByJsonRun(const Run& run, const QString& command) {
  QJsonParseError error{};
  const QJsonObject o = QJsonDocument::fromJson(run.out, &error).object();
  EXPECT_EQ(error.error, QJsonParseError::NoError) << run.out.toStdString();
  EXPECT_EQ(o["command"].toString(), command);
  EXPECT_EQ(o["exit_code"].toInt(), run.exitCode);
  EXPECT_EQ(o["ok"].toBool(), run.exitCode == 0);
  EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1 || run.exitCode == 3) << run.err.toStdString();

  Shown shown{run.exitCode != 0, QString::fromUtf8(run.err), std::nullopt};
  if (!o.contains("mismatches")) return shown;
  board::VerifyResult reported;
  reported.checked = o["bytes"].toInteger();
  reported.mismatches = o["mismatches"].toInteger();
  if (o.contains("first_mismatch")) {
    const QJsonObject first = o["first_mismatch"].toObject();
    reported.first = board::Mismatch{static_cast<uint32_t>(first["address"].toInteger()),
                                     static_cast<uint8_t>(first["expected"].toInteger()),
                                     static_cast<uint8_t>(first["read"].toInteger())};
  }
  shown.reported = reported;
  return shown;
}

const QString FlashStart = "0x" + platform::hexText(RangeStart, 1);

// `vorlin-flash write`: erase, program and its own read-back.
Shown commandLineWrite(board::Board&, const Bytes& image, const QTemporaryDir& dir) {
  const QString file = writeImage(image, dir);
  return shownByJsonRun(runCommandLine({"--json", "write", file, "--flash-start", FlashStart}, dir), "write");
}

// `vorlin-flash verify` in a process of its own, after the write: what the
// flash holds, not what the writing process saw. The write reads back what
// it changed itself, so on a faulty board it already ends with exit 1.
Shown commandLineVerify(board::Board&, const Bytes& image, const QTemporaryDir& dir) {
  const QString file = writeImage(image, dir);
  const Run written = runCommandLine({"write", file, "--flash-start", FlashStart}, dir);
  EXPECT_TRUE(written.exitCode == 0 || written.exitCode == 1) << written.err.toStdString();
  return shownByJsonRun(runCommandLine({"--json", "verify", file, "--flash-start", FlashStart}, dir), "verify");
}

// Nothing on stderr when all is well; otherwise a line that starts with the
// window's wording: the count and the first difference (a write adds the
// sector it found wrong).
QString commandLineMessage(const board::VerifyResult& v) {
  if (v.mismatches == 0) return {};
  return "vorlin-flash: " + flash::verifyFailureText(v);
}

const FrontEnd FrontEnds[] = {
    {"window", windowWriteAndVerify, windowMessage, false},
    {"commandLineWrite", commandLineWrite, commandLineMessage, false},
    {"commandLineVerify", commandLineVerify, commandLineMessage, true},
};

const FaultCase FaultCases[] = {
    {"soundBoard", {}, {}, {}, 0, std::nullopt, true},
    {"stuckBits",
     {{"ZENDRA_SIM_STUCK_BITS", "0x12345:0=0x01,0x12350:1=0x80"}},
     {},
     [](Bytes& image) {
       image[0x45] = 0x5B;  // reads 5A
       image[0x50] = 0x11;  // reads 91
     },
     2,
     board::Mismatch{0x12345, 0x5B, 0x5A},
     true},
    {"ignoredErase",
     {{"ZENDRA_SIM_IGNORE_ERASE", "1"}},
     [](const board::FlashLink& link) {
       board::programCycle(link, 0x12310, 0x00, 0);
       board::programCycle(link, 0x12320, 0x0F, 0);
     },
     [](Bytes& image) {
       image[0x10] = 0xA5;  // programmed over 00: reads 00
       image[0x20] = 0xF0;  // over 0F: reads 00
     },
     2,
     board::Mismatch{0x12310, 0xA5, 0x00},
     true},
    // The 64th, 128th, 192nd and 256th program cycles leave their bytes erased.
    {"droppedProgramCycle",
     {{"ZENDRA_SIM_DROP_EVERY", "64"}},
     {},
     [](Bytes& image) { image[0x3F] = 0x3C; },
     4,
     board::Mismatch{0x1233F, 0x3C, 0xFF},
     true},
    // It goes silent during the write; the window's verify then reads all
    // ones, the command line's write stops at the first call it refuses.
    {"boardStopsAnswering",
     {{"ZENDRA_SIM_DEAD_AFTER", "100"}},
     {},
     [](Bytes& image) { image[0] = 0x00; },
     RangeLength,
     board::Mismatch{RangeStart, 0x00, 0xFF},
     false},
};

class FaultyBoardVerifyTest : public ::testing::TestWithParam<std::tuple<FaultCase, FrontEnd>> {};

TEST_P(FaultyBoardVerifyTest, FrontEndVerifyCatchesTheFaultAndNamesTheFirstMismatch) {
  const auto& [fault, frontEnd] = GetParam();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString previousDir = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));  // backups land here

  // Every fault setting named, so none leaks in from outside; the flash in a
  // file, so a front end running as a process of its own sees the same.
  std::map<std::string, const char*> values{{"ZENDRA_SIM_STUCK_BITS", nullptr},
                                            {"ZENDRA_SIM_IGNORE_ERASE", nullptr},
                                            {"ZENDRA_SIM_DROP_EVERY", nullptr},
                                            {"ZENDRA_SIM_DEAD_AFTER", nullptr}};
  for (const auto& [name, value] : fault.settings) values[name] = value;
  const std::string stateDir = dir.filePath("sim-state").toStdString();
  const fakes::ScopedEnvironment untimed = fakes::untimedSimulator("1");
  const fakes::ScopedEnvironment environment{{"ZENDRA_SIM_STUCK_BITS", values["ZENDRA_SIM_STUCK_BITS"]},
                                             {"ZENDRA_SIM_IGNORE_ERASE", values["ZENDRA_SIM_IGNORE_ERASE"]},
                                             {"ZENDRA_SIM_DROP_EVERY", values["ZENDRA_SIM_DROP_EVERY"]},
                                             {"ZENDRA_SIM_DEAD_AFTER", values["ZENDRA_SIM_DEAD_AFTER"]},
                                             {"ZENDRA_SIM_STATE_DIR", stateDir.c_str()}};
  const auto library = board::BoardLibrary::load(VORLIN_SIM_LIBRARY);
  ASSERT_EQ(library->getHighestBoardIndex(), 0);
  if (fault.before) fault.before(board::FlashLink{*library, 0, platform::realClock()});

  Bytes image = imageBytes(12);
  if (fault.shape) fault.shape(image);
  const Shown shown = frontEnd.writeAndVerify(*library, image, dir);
  QDir::setCurrent(previousDir);

  // The command line's write reads each sector back after erasing it, so a
  // cell stuck at 0 or an erase the board ignores stops it before its first
  // program cycle: its own run says the erase did not take, and a verify in
  // a later process finds the image missing, not only the cells' bytes.
  const bool stopsAtTheEraseCheck = fault.name == "stuckBits" || fault.name == "ignoredErase";
  if (stopsAtTheEraseCheck && frontEnd.name.starts_with("commandLine")) {
    ASSERT_TRUE(shown.caught) << shown.message.toStdString();
    EXPECT_TRUE(shown.message.contains(frontEnd.laterProcess ? "Verify failed: " : " does not read erased: "))
        << shown.message.toStdString();
    return;
  }

  // The command line looks at each call's status: the write ends at the
  // first one the silent board refuses, exit 3, claiming nothing.
  if (fault.name == "boardStopsAnswering" && frontEnd.name.starts_with("commandLine")) {
    ASSERT_TRUE(shown.caught) << shown.message.toStdString();
    EXPECT_TRUE(shown.message.contains("board 0 stopped answering (PIO_Out32 returned "))
        << shown.message.toStdString();
    return;
  }

  board::VerifyResult expected;
  expected.checked = RangeLength;
  expected.mismatches = fault.mismatches;
  expected.first = fault.first;
  if (shown.reported) {
    EXPECT_EQ(shown.reported->checked, expected.checked);
    EXPECT_EQ(shown.reported->mismatches, expected.mismatches);
    ASSERT_EQ(shown.reported->first.has_value(), expected.first.has_value());
    if (expected.first) {
      EXPECT_EQ(shown.reported->first->address, expected.first->address);
      EXPECT_EQ(shown.reported->first->expected, expected.first->expected);
      EXPECT_EQ(shown.reported->first->read, expected.first->read);
    }
  }
  if (fault.mismatches == 0) {
    EXPECT_FALSE(shown.caught) << shown.message.toStdString();
    EXPECT_EQ(shown.message, frontEnd.message(expected));
    return;
  }
  ASSERT_TRUE(shown.caught) << "the front end said: " << shown.message.toStdString();
  EXPECT_TRUE(shown.message.contains(frontEnd.message(expected))) << shown.message.toStdString();
}

// Every fault with every front end that can see it.
std::vector<std::tuple<FaultCase, FrontEnd>> faultsByFrontEnd() {
  std::vector<std::tuple<FaultCase, FrontEnd>> pairs;
  for (const FaultCase& fault : FaultCases) {
    for (const FrontEnd& frontEnd : FrontEnds) {
      if (fault.heldByTheFlash || !frontEnd.laterProcess) pairs.emplace_back(fault, frontEnd);
    }
  }
  return pairs;
}

INSTANTIATE_TEST_SUITE_P(FaultsByFrontEnd, FaultyBoardVerifyTest, ::testing::ValuesIn(faultsByFrontEnd()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// --- the analysis window ------------------------------------------------------

// Passes every call to the library and notes, for each test byte the
// analysis judges (the second of its two reads), the offset and the delays
// the window had set.
class ProbeRecorder : public board::Board {
 public:
  struct Probe {
    uint16_t offset;
    int64_t mainTicks;
    int64_t offTicks;
  };

  ProbeRecorder(board::Board& inner, const gui::TTemporalForm*& form) : inner_(inner), form_(form) {}

  std::vector<Probe> probes;
  bool recording = false;

  int32_t getHighestBoardIndex() override { return inner_.getHighestBoardIndex(); }
  uint32_t getName(board::BoardIndex b, uint32_t capacity, char* buffer, uint32_t* length) override {
    return inner_.getName(b, capacity, buffer, length);
  }
  uint32_t getDeviceId(board::BoardIndex b, uint32_t* id) override { return inner_.getDeviceId(b, id); }
  uint32_t out32(board::BoardIndex b, uint32_t offset, uint32_t value) override {
    if (offset == 0x70) address_ = value;
    return inner_.out32(b, offset, value);
  }
  uint32_t in32(board::BoardIndex b, uint32_t offset) override {
    if (recording && reads_++ % 2 == 1) {
      probes.push_back({static_cast<uint16_t>(address_ & 0xFFFFu), form_->FMainDelayTicks, form_->FOffDelayTicks});
    }
    return inner_.in32(b, offset);
  }

 private:
  board::Board& inner_;
  const gui::TTemporalForm*& form_;
  uint32_t address_ = 0;
  uint64_t reads_ = 0;
};

// A bit stuck at 0 in the first quarter of sector 7, under a fill that has
// that bit set everywhere: whatever the delays, every probe there fails and
// every other passes, so each delay pair's failures are exactly its probes
// that hit the stuck quarter.
TEST(FaultyBoardAnalysis, StuckOffsetsFailAtEveryDelay) {
  constexpr uint16_t StuckOffsets = 0x4000;
  const fakes::ScopedEnvironment untimed = fakes::untimedSimulator("1");
  const fakes::ScopedEnvironment environment{{"ZENDRA_SIM_STUCK_BITS", "0x70000-0x73FFF:0=0x01"},
                                             {"ZENDRA_SIM_IGNORE_ERASE", nullptr},
                                             {"ZENDRA_SIM_DROP_EVERY", nullptr},
                                             {"ZENDRA_SIM_DEAD_AFTER", nullptr}};
  const auto library = board::BoardLibrary::load(VORLIN_SIM_LIBRARY);
  fakes::ScriptedClock clock;
  clock.step = 1'000'000;  // every wait ends at its second reading
  platform::ScopedClock useClock(clock);
  fakes::RecordedErrors errors;
  QTemporaryDir dir;

  std::mt19937 generator(77);
  Bytes fill(analysis::FillSize);
  for (uint8_t& b : fill) b = static_cast<uint8_t>(generator() >> 24) | 0x01;
  const QString fillFile = dir.filePath("fill.bin");
  QFile out(fillFile);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(reinterpret_cast<const char*>(fill.data()), static_cast<qint64>(fill.size()));
  out.close();
  const gui::FileDialog::Script previous =
      gui::FileDialog::setScript([&](const gui::FileDialog&) { return std::optional<QString>(fillFile); });

  const gui::TTemporalForm* formView = nullptr;
  ProbeRecorder recorder(*library, formView);
  analysis::FillRandom random(clock);
  gui::TTemporalForm form(recorder, random);
  formView = &form;
  form.FBoard = 0;
  form.UploadButton->click();
  gui::FileDialog::setScript(previous);
  ASSERT_TRUE(errors.shown.empty()) << errors.shown[0].toStdString();
  EXPECT_TRUE(form.LogMemo->toPlainText().contains("Upload 25% failure (16384/65536)…"))
      << form.LogMemo->toPlainText().toStdString();

  const qsizetype before = form.LogMemo->toPlainText().split('\n').size();
  recorder.recording = true;
  form.AnalyzeButton->click();
  ASSERT_TRUE(errors.shown.empty()) << errors.shown[0].toStdString();
  ASSERT_EQ(recorder.probes.size(), static_cast<size_t>(analysis::ProbeCount));

  // The report the probes call for when exactly the stuck offsets fail.
  const int64_t ticksPerTenth = clock.frequency / 10'000'000;
  analysis::TallyTable expected;
  std::map<int32_t, std::pair<int64_t, int64_t>> rows;  // main tenths: fails, probes
  for (const ProbeRecorder::Probe& p : recorder.probes) {
    const auto mainTenths = static_cast<int32_t>(p.mainTicks / ticksPerTenth);
    const bool stuck = p.offset < StuckOffsets;
    expected.record(mainTenths, static_cast<int32_t>(p.offTicks / ticksPerTenth), stuck);
    rows[mainTenths].first += stuck ? 1 : 0;
    rows[mainTenths].second += 1;
  }
  const QStringList report = form.LogMemo->toPlainText().split('\n').mid(before + 1);
  EXPECT_EQ(report, analysis::reportLines(expected));

  // Where the staircase lingered, the failure rate is the stuck share of the
  // test area, whatever the delay.
  int busyRows = 0;
  for (const auto& [mainTenths, row] : rows) {
    if (row.second < 1000) continue;
    ++busyRows;
    const double rate = static_cast<double>(row.first) / static_cast<double>(row.second);
    EXPECT_NEAR(rate, 0.25, 0.05) << "main delay " << analysis::delayText(mainTenths).toStdString();
  }
  EXPECT_GE(busyRows, 2);
  EXPECT_GT(rows.size(), 100u) << "the staircase walked down from its start delays";
}

}  // namespace
