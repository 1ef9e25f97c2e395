/*
 * Runs the board jobs behind this window's buttons. A handler that moves a fill turns the delay
 * edits into ticks, asks for a file, and hands Jobs->run a lambda that opens a board session and
 * does the traffic on the board thread. FFill joins the handlers: generating, loading or
 * downloading sets it, and the analysis probes the board against it, so Analyze is enabled only
 * after one of these has succeeded. A stop inside a job is carried out of its lambda in a flag,
 * which makes the handler skip its remaining steps.
 */
#include "gui/TemporalForm.h"

#include <QCloseEvent>
#include <QTextBlock>

#include "analysis/DelayAnalysis.h"
#include "analysis/TestArea.h"
#include "analysis/TestFill.h"
#include "board/FlashOperations.h"
#include "board/Ticks.h"
#include "flash/JobRecord.h"
#include "flash/RunLog.h"
#include "flash/StopText.h"
#include "gui/DelayMapForm.h"
#include "gui/ErrorBox.h"
#include "gui/LogView.h"
#include "gui/MessageFont.h"
#include "gui/WindowRecord.h"
#include "gui/WindowSession.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/TextForms.h"

namespace gui {

// Members are initialised in the order of their declaration, so Jobs has to stay declared before
// JobPanel1, which is built from *Jobs.
TTemporalForm::TTemporalForm(board::Board& board, analysis::FillRandom& random, QWidget* parent)
    : QWidget(parent),
      SaveEm(gui::FileDialog::Kind::Save, QStringLiteral("Save FPGA File As…"), this),
      OpenEm(gui::FileDialog::Kind::Open, QStringLiteral("Open FPGA File…"), this),
      Jobs(new JobRunner(this)),
      JobPanel1(new JobPanel(*Jobs, this)),
      board_(board),
      random_(random) {
  setupUi(this);
  // Only the main window's closing ends the program.
  setAttribute(Qt::WA_QuitOnClose, false);
  TemporalLayout->addWidget(JobPanel1);
  connect(Jobs, &JobRunner::logged, this, &TTemporalForm::Append);
  // Generate and Upload open their session for a change of the flash, which pending journals can
  // refuse, so they get the guard that offers a recovery afterwards.
  connect(GenerateButton, &QPushButton::clicked, this,
          [this] { gui::guardedChange([this] { GenerateButtonClick(); }, [this] { OfferRecovery(); }); });
  connect(UploadButton, &QPushButton::clicked, this,
          [this] { gui::guardedChange([this] { UploadButtonClick(); }, [this] { OfferRecovery(); }); });
  connect(DownloadButton, &QPushButton::clicked, this, [this] { gui::guarded([this] { DownloadButtonClick(); }); });
  connect(AnalyzeButton, &QPushButton::clicked, this, [this] { gui::guarded([this] { AnalyzeButtonClick(); }); });
  connect(MapButton, &QPushButton::clicked, this, [this] { gui::guarded([this] { MapButtonClick(); }); });
  SetUpCalibrateButton();
  // CalibrateButton is null until it is set up, so this list comes after SetUpCalibrateButton().
  // MapButton is left out because its handler shows a map already in memory and sends nothing to
  // the board.
  Jobs->setOperationControls({GenerateButton, UploadButton, DownloadButton, AnalyzeButton, CalibrateButton});
  FormCreate();
}

TTemporalForm::~TTemporalForm() { FormDestroy(); }

void TTemporalForm::FormCreate() {
  FTicksPerSecond = platform::clock().counterFrequency();
  QFont windowFont = font();
  gui::UseMessageFont(windowFont);
  setFont(windowFont);
  SaveEm.initialDir = platform::currentDirectoryWithDelimiter();
  OpenEm.initialDir = SaveEm.initialDir;
}

void TTemporalForm::FormDestroy() {}

// Built anew for each use, so it carries the value FBoard has at that moment, which is set from
// outside after construction.
board::FlashLink TTemporalForm::link() { return {board_, FBoard, platform::clock()}; }

QString TTemporalForm::boardText() const {
  // The log's first line is "Loaded For: " and the device list entry; asking
  // the board library for the name again would add calls to its traffic.
  static const QString loadedFor = QStringLiteral("Loaded For: ");
  // A first line of "Loaded For: ABC" gives "ABC". With any other first line, or nothing after the
  // prefix, board 2 is called "board 2".
  const QString first = LogMemo->document()->firstBlock().text();
  if (first.startsWith(loadedFor) && first.size() > loadedFor.size()) return first.mid(loadedFor.size());
  return QStringLiteral("board ") + platform::decimalText(FBoard);
}

void TTemporalForm::Append(const QString& text) { gui::appendLogLine(LogMemo, text); }

void TTemporalForm::WaitMainDelay() { board::busyWait(platform::clock(), FMainDelayTicks); }

void TTemporalForm::WaitOffDelay() { board::busyWait(platform::clock(), FOffDelayTicks); }

uint8_t TTemporalForm::ReadTestByte(uint16_t offset) {
  return board::readTestByte(link(), offset, FMainDelayTicks, FOffDelayTicks);
}

void TTemporalForm::WriteTestByte(uint16_t offset, uint8_t value) {
  board::writeTestByte(link(), offset, value, FMainDelayTicks, FOffDelayTicks);
}

// An analysis leaves the ticks of its last probe in these two fields, so an upload or download
// calls this first to get back to what the edits say.
void TTemporalForm::ConvertDelaySettings() {
  FMainDelayTicks = board::delayTicks(MainDelayEdit->text(), FTicksPerSecond);
  FOffDelayTicks = board::delayTicks(OffDelayEdit->text(), FTicksPerSecond);
}

void TTemporalForm::closeEvent(QCloseEvent* event) {
  // A job's lambda works with this window's members and the handler's locals, so the window must
  // stay until the job lets it go.
  if (!Jobs->allowClose()) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

// The caller must have set FFill and converted the delays. The result tells only whether the run
// reached its end: bytes that differ are reported and recorded as a failure, yet still return
// true.
bool TTemporalForm::UploadFill(const QString& fileName) {
  // The window stays alive during the job, so the board thread works from copies of the fill and
  // the delays and not from the members.
  const std::vector<uint8_t> fill = FFill;
  const auto count = static_cast<int64_t>(fill.size());
  const int64_t mainTicks = FMainDelayTicks;
  const int64_t offTicks = FOffDelayTicks;
  const int32_t sector = board::sectorOf(static_cast<int32_t>(board::TestBase));
  const double cycle = cycleSeconds(mainTicks + offTicks, FTicksPerSecond);
  int64_t mismatches = 0;
  bool stopped = false;
  // Made before the job starts, with changes set to true, so a record that cannot be opened throws
  // here. The device ID is the listed one, or 0, until started() replaces it with the one the
  // session has.
  WindowRecord record(
      QStringLiteral("test fill"), {"main-delay=" + MainDelayEdit->text(), "off-delay=" + OffDelayEdit->text()}, FBoard,
      RecordedName, FDeviceId.value_or(0), true, logOnWindow(this, [this](const QString& line) { Append(line); }));
  record.setFile(fileName);
  // Wrapped around the whole run, so a session that is refused ends the record as failed too,
  // before the error goes on to the click's guard.
  record.endOnError([&] {
    Jobs->run(QStringLiteral("A fill upload"), FBoard, [&](JobControl& job) {
      // The erase is one unit that costs its settle time, turned from milliseconds into seconds;
      // the other two phases cost one cycle for each byte.
      job.expect(QStringLiteral("Erasing"), 1, board::TestSectorEraseSettleMs / 1000.0);
      job.expect(QStringLiteral("Programming"), count, cycle);
      job.expect(QStringLiteral("Verifying"), count, cycle);
      // The erase's device ID read is the fill's first call; the session's
      // journal rule works from it, so the traffic stays as described.
      const board::FlashLink flash = link();
      const auto session = openJobSession(board_, FBoard, flash::BoardPurpose::Change, QStringLiteral("fill upload"),
                                          job, [&] { return deviceIdRead(flash); });
      // Shared by the callbacks and the catch below: the step callback sets it, the progress text
      // and the wording of a stop depend on it.
      analysis::FillStep current = analysis::FillStep::Erasing;
      board::LoopControl control;
      control.stop = job.stopFlag();
      control.progress = [&](int64_t done) {
        // Only two names are needed here, as the erase reports its own progress from the step
        // callback.
        const QString phase =
            current == analysis::FillStep::Verifying ? QStringLiteral("Verifying") : QStringLiteral("Programming");
        job.progress({phase, phase + ' ' + platform::hexText(board::TestBase + done, 5), done, count, true});
      };
      try {
        mismatches = analysis::uploadTestFill(
            flash, fill, mainTicks, offTicks,
            [&](analysis::FillStep step) {
              current = step;
              if (step == analysis::FillStep::Erasing) {
                // started() throws if its line cannot be written, and that error ends the upload.
                // The range's end is inclusive, hence the minus one: 65536 bytes end at TestBase +
                // 65535.
                record.started(
                    session->deviceId(),
                    "erase sector " + platform::decimalText(sector) + ", program the test fill " +
                        flash::rangeText(board::TestBase, board::TestBase + static_cast<uint32_t>(count) - 1));
                job.log(QStringLiteral("Uploading…"));
                job.progress(
                    {QStringLiteral("Erasing"), "Erasing sector " + platform::decimalText(sector), 0, 1, false});
              }
              if (step == analysis::FillStep::Programming) job.phaseDone(QStringLiteral("Erasing"));
              if (step == analysis::FillStep::Verifying) job.log(QStringLiteral("Verifying upload…"));
            },
            control, session->deviceId());
      } catch (const board::Stopped& s) {
        // A stop while verifying comes after the whole fill was programmed, so s.done then counts
        // bytes compared; before that it counts bytes written. The sector is given twice because
        // the range starts and ends in the same one.
        const QString line = current == analysis::FillStep::Verifying
                                 ? flash::stoppedVerifyText(sector, sector, board::TestBase, count, s.done)
                                 : flash::stoppedProgramText(sector, sector, board::TestBase, count, s.done);
        job.log(line);
        record.stopped(line);
        // Returning from the lambda would not leave UploadFill, so the flag does it after the run.
        stopped = true;
      }
    });
  });
  if (stopped) return false;
  const QString verification = analysis::VerificationLine(mismatches, count);
  // The hash goes into the record only when every byte read back equal; otherwise the record ends
  // with the count, as in "3 of 65536 bytes of the test fill differ".
  if (mismatches == 0) {
    record.done(flash::sha256Hex(fill));
  } else {
    record.failed(platform::decimalText(mismatches) + " of " + platform::decimalText(count) +
                  " bytes of the test fill differ");
  }
  Append(verification);
  return true;
}

void TTemporalForm::SaveFill(const QString& fileName) {
  Append(QStringLiteral("Saving…"));
  platform::saveFile(fileName, FFill);
  // Enabled only after the file is written: if saveFile throws, Analyze stays off, as the calling
  // handler left it.
  AnalyzeButton->setEnabled(true);
  Append("Saved to \"" + fileName + "\".");
}

void TTemporalForm::GenerateButtonClick() {
  // A click that was queued while a job ran starts nothing.
  if (JobRunner::anyBusy()) return;
  AnalyzeButton->setEnabled(false);
  ConvertDelaySettings();
  // Drawn before the dialog opens because the seed is the suggested file name. The generator is
  // used only after the dialog is accepted.
  const uint32_t seed = analysis::SeedNewFill(random_);
  SaveEm.fileName = platform::hexText(seed, 8) + ".bin";
  if (!SaveEm.Execute()) return;
  Append(QStringLiteral("Generating random fill…"));
  FFill = analysis::GenerateFill(random_.generator);
  // The board comes before the file: a stopped upload leaves no file behind.
  if (!UploadFill(SaveEm.fileName)) return;
  SaveFill(SaveEm.fileName);
}

void TTemporalForm::UploadButtonClick() {
  // A click that was queued while a job ran starts nothing.
  if (JobRunner::anyBusy()) return;
  AnalyzeButton->setEnabled(false);
  ConvertDelaySettings();
  OpenEm.fileName.clear();
  if (!OpenEm.Execute()) return;
  Append(QStringLiteral("Loading fill…"));
  platform::LoadedFile loaded = platform::readWholeFile(OpenEm.fileName);
  // Refused before anything is erased.
  analysis::requireFillSize(static_cast<int64_t>(loaded.bytes.size()), OpenEm.fileName);
  // Moved in only after the size check, so a refused file leaves the former fill in memory.
  FFill = std::move(loaded.bytes);
  if (!UploadFill(OpenEm.fileName)) return;
  AnalyzeButton->setEnabled(true);
  Append("Loaded from \"" + OpenEm.fileName + "\".");
}

void TTemporalForm::DownloadButtonClick() {
  // A click that was queued while a job ran starts nothing.
  if (JobRunner::anyBusy()) return;
  AnalyzeButton->setEnabled(false);
  ConvertDelaySettings();
  SaveEm.fileName.clear();
  if (!SaveEm.Execute()) return;
  Append(QStringLiteral("Downloading…"));
  const int64_t mainTicks = FMainDelayTicks;
  const int64_t offTicks = FOffDelayTicks;
  // Filled on the side and moved to FFill after a complete read. A stop or an error leaves FFill
  // untouched and writes no file.
  std::vector<uint8_t> fill;
  bool stopped = false;
  Jobs->run(QStringLiteral("A fill download"), FBoard, [&](JobControl& job) {
    // There are no first calls to learn the device ID from, so the listed one is passed for the
    // lock.
    const auto session = openJobSession(board_, FBoard, flash::BoardPurpose::Inspect, QStringLiteral("fill download"),
                                        job, {}, FDeviceId);
    board::LoopControl control;
    control.stop = job.stopFlag();
    control.progress = [&](int64_t done) {
      job.progress({QStringLiteral("Reading"), "Reading " + platform::hexText(board::TestBase + done, 5), done,
                    analysis::FillSize, true});
    };
    try {
      fill = analysis::readTestArea(link(), analysis::FillSize, mainTicks, offTicks, control);
    } catch (const board::Stopped& s) {
      job.log(flash::stoppedReadText(board::TestBase, analysis::FillSize, s.done));
      stopped = true;
    }
  });
  if (stopped) return;
  FFill = std::move(fill);
  SaveFill(SaveEm.fileName);
}

void TTemporalForm::ReplaceLine(int line, const QString& text) { gui::replaceLogLine(LogMemo, line, text); }

void TTemporalForm::AnalyzeButtonClick() {
  // A click that was queued while a job ran starts nothing.
  if (JobRunner::anyBusy()) return;
  // Converts and checks the start delays before anything is logged or sent.
  analysis::DelayAnalysis analysis(MainDelayEdit->text(), OffDelayEdit->text(), FTicksPerSecond, FFill);
  Append(QStringLiteral("Analyzing…"));
  // Blocks count from 0: with 12 lines in the log, the line just added is number 11. The progress
  // text overwrites that line in place.
  const int progressLine = LogMemo->document()->blockCount() - 1;

  // Setting the edits costs more than a probe at the floor delays, so they
  // follow the run only when the window can show them.
  const auto showDelays = [&] {
    MainDelayEdit->setText(analysis.mainDelayText());
    OffDelayEdit->setText(analysis.offDelayText());
  };
  analysis::AnalysisIo io;
  io.randomWord = [this] { return random_.generator.word(); };
  io.randomBit = [this] { return random_.generator.bit(); };
  // The analysis chooses the delays of each probe, and the fields follow it.
  io.readTestByte = [this](uint16_t offset, int64_t mainTicks, int64_t offTicks) {
    FMainDelayTicks = mainTicks;
    FOffDelayTicks = offTicks;
    // ReadTestByte's calls and waits, also saying how late the waits ended.
    return board::readTestByteTimed(link(), offset, FMainDelayTicks, FOffDelayTicks);
  };

  QStringList report;
  try {
    Jobs->run(QStringLiteral("An analysis"), FBoard, [&](JobControl& job) {
      const auto session =
          openJobSession(board_, FBoard, flash::BoardPurpose::Inspect, QStringLiteral("Analyze"), job, {}, FDeviceId);
      io.stop = job.stopFlag();
      // The progress line is part of the run: it is shown at its probe, as
      // the run goes on, while the board waits.
      io.progress = [&](int percent) {
        // The edits and the log are widgets, so the board thread has them changed on the window's
        // thread.
        job.onWindow([&] {
          showDelays();
          ReplaceLine(progressLine, analysis::progressText(percent));
        });
        job.progress({QStringLiteral("Analyzing"), QStringLiteral("Analyzing"), percent, 100, true});
      };
      report = analysis.run(io);
    });
  } catch (...) {
    // The edits lag behind the probes, so on an error they are brought up to the delays reached
    // before it is passed on.
    showDelays();
    throw;
  }
  showDelays();
  // A stop during the probes does not arrive as an exception here: run() returns, and the analysis
  // itself knows after how many probes it ended.
  if (const std::optional<int32_t> probes = analysis.stoppedAfter()) Append(analysis::stoppedText(*probes));
  for (const QString& line : report) LogMemo->appendPlainText(line);
  LogMemo->viewport()->repaint();

  // Each run makes a new constant map and swaps the pointer, so a map window still holding the old
  // one never sees it change. After an error this is not reached and the former map stays.
  FDelayMap = std::make_shared<const delaymap::DelayMapData>(
      delaymap::DelayMapData::fromRun(analysis, boardText(), platform::dateTimeText(platform::clock().localNow())));
  MapButton->setEnabled(true);
  if (DelayMapForm != nullptr) DelayMapForm->SetMap(FDelayMap);
}

void TTemporalForm::OfferRecovery() {
  // The delay is read from the edit now, both as ticks for the traffic and as text for the record
  // and messages.
  gui::offerRecovery(*Jobs, board_, FBoard, board::delayTicks(MainDelayEdit->text(), FTicksPerSecond),
                     MainDelayEdit->text(), [this](const QString& line) { Append(line); });
}

void TTemporalForm::MapButtonClick() {
  if (!FDelayMap) return;
  // Created on the first click and reused later; AnalyzeButtonClick() also tests this pointer to
  // refresh a map window that exists.
  if (DelayMapForm == nullptr) DelayMapForm = new TDelayMapForm(this);
  DelayMapForm->SetMap(FDelayMap);
  DelayMapForm->show();
  DelayMapForm->raise();
  DelayMapForm->activateWindow();
}

}  // namespace gui
