/*
 * Runs a window that writes a fill to the flash's test area, reads it back and analyses how short
 * the access delays can get. Generate, upload and download each convert the two delay edits to
 * ticks, ask for a file and leave the bytes in FFill, which the analysis then takes as its
 * reference. The byte transfers read their delays from FMainDelayTicks and FOffDelayTicks, so
 * these must be set first. The Analyze button is off from the start of such an operation until it
 * has run to its end.
 */
#include "temporal/TemporalForm.h"

#include "board/Ticks.h"
#include "platform/Clock.h"
#include "platform/ErrorBox.h"
#include "platform/Files.h"
#include "platform/LogView.h"
#include "platform/MessageFont.h"
#include "platform/TextForms.h"
#include "randomity/Randomity.h"
#include "temporal/DelayAnalysis.h"
#include "temporal/TestFill.h"

namespace temporal {

TTemporalForm::TTemporalForm(board::Board& board, QWidget* parent)
    : QWidget(parent),
      SaveEm(platform::FileDialog::Kind::Save, QStringLiteral("Save FPGA File As…"), this),
      OpenEm(platform::FileDialog::Kind::Open, QStringLiteral("Open FPGA File…"), this),
      board_(board) {
  setupUi(this);
  // Only the main window's closing ends the program.
  setAttribute(Qt::WA_QuitOnClose, false);
  // The handlers can throw, as the upload does for a fill of the wrong size, and Qt's event loop
  // is not made to carry exceptions; hence the guarded wrapper around each.
  connect(GenerateButton, &QPushButton::clicked, this,
          [this] { platform::guarded([this] { GenerateButtonClick(); }); });
  connect(UploadButton, &QPushButton::clicked, this, [this] { platform::guarded([this] { UploadButtonClick(); }); });
  connect(DownloadButton, &QPushButton::clicked, this,
          [this] { platform::guarded([this] { DownloadButtonClick(); }); });
  connect(AnalyzeButton, &QPushButton::clicked, this, [this] { platform::guarded([this] { AnalyzeButtonClick(); }); });
  FormCreate();
}

TTemporalForm::~TTemporalForm() { FormDestroy(); }

void TTemporalForm::FormCreate() {
  FTicksPerSecond = platform::clock().counterFrequency();
  QFont windowFont = font();
  platform::UseMessageFont(windowFont);
  setFont(windowFont);
  SaveEm.initialDir = platform::currentDirectoryWithDelimiter();
  OpenEm.initialDir = SaveEm.initialDir;
}

void TTemporalForm::FormDestroy() {}

board::FlashLink TTemporalForm::link() { return {board_, FBoard, platform::clock()}; }

void TTemporalForm::Append(const QString& text) { platform::appendLogLine(LogMemo, text); }

void TTemporalForm::WaitMainDelay() { board::busyWait(platform::clock(), FMainDelayTicks); }

void TTemporalForm::WaitOffDelay() { board::busyWait(platform::clock(), FOffDelayTicks); }

uint8_t TTemporalForm::ReadTestByte(uint16_t offset) {
  return board::readTestByte(link(), offset, FMainDelayTicks, FOffDelayTicks);
}

void TTemporalForm::WriteTestByte(uint16_t offset, uint8_t value) {
  board::writeTestByte(link(), offset, value, FMainDelayTicks, FOffDelayTicks);
}

// Called before the file dialog opens, so a transfer keeps the delays that were in the edits when
// its button was clicked.
void TTemporalForm::ConvertDelaySettings() {
  FMainDelayTicks = board::delayTicks(MainDelayEdit->text(), FTicksPerSecond);
  FOffDelayTicks = board::delayTicks(OffDelayEdit->text(), FTicksPerSecond);
}

// Expects FFill and the delay ticks to be set. The erase goes first because programming flash does
// not restore erased bits. Bytes that read back wrong are counted and logged, not thrown, so the
// callers carry on after a poor upload.
void TTemporalForm::UploadFill() {
  Append(QStringLiteral("Uploading…"));
  board::flashCommand(link(), static_cast<uint8_t>(board::TestBase / board::SectorSize),
                      board::TestSectorEraseSettleMs);
  const int64_t total = static_cast<int64_t>(FFill.size());
  for (int64_t i = 0; i < total; ++i) WriteTestByte(static_cast<uint16_t>(i), FFill[i]);
  Append(QStringLiteral("Verifying upload…"));
  int64_t mismatches = 0;
  for (int64_t i = 0; i < total; ++i) {
    if (ReadTestByte(static_cast<uint16_t>(i)) != FFill[i]) ++mismatches;
  }
  Append(VerificationLine(mismatches, total));
}

void TTemporalForm::SaveFill(const QString& fileName) {
  Append(QStringLiteral("Saving…"));
  platform::saveFile(fileName, FFill);
  // Comes after the save, so an exception from it leaves the analysis locked.
  AnalyzeButton->setEnabled(true);
  Append("Saved to \"" + fileName + "\".");
}

void TTemporalForm::GenerateButtonClick() {
  AnalyzeButton->setEnabled(false);
  ConvertDelaySettings();
  // Seeds the generator as well as naming the file. Drawing random numbers between here and
  // GenerateFill would give a fill that no longer follows from the seed in its name.
  const uint32_t seed = SeedNewFill();
  SaveEm.fileName = platform::hexText(seed, 8) + ".bin";
  if (!SaveEm.Execute()) return;
  Append(QStringLiteral("Generating random fill…"));
  FFill = GenerateFill();
  UploadFill();
  SaveFill(SaveEm.fileName);
}

void TTemporalForm::UploadButtonClick() {
  AnalyzeButton->setEnabled(false);
  ConvertDelaySettings();
  OpenEm.fileName.clear();
  if (!OpenEm.Execute()) return;
  Append(QStringLiteral("Loading fill…"));
  platform::LoadedFile loaded = platform::readWholeFile(OpenEm.fileName);
  // A fill covers the test area exactly: a longer one would be programmed
  // over itself without an erase, a shorter one leaves the analysis without
  // reference bytes. Refused before anything is erased.
  if (static_cast<int64_t>(loaded.bytes.size()) != FillSize) {
    throw platform::UserError(
        QString("The fill file %1 has %2 bytes; a fill must have %3 bytes")
            .arg(OpenEm.fileName, platform::decimalText(loaded.bytes.size()), platform::decimalText(FillSize)));
  }
  FFill = std::move(loaded.bytes);
  UploadFill();
  AnalyzeButton->setEnabled(true);
  Append("Loaded from \"" + OpenEm.fileName + "\".");
}

void TTemporalForm::DownloadButtonClick() {
  AnalyzeButton->setEnabled(false);
  ConvertDelaySettings();
  // The dialog is shared with the generate handler, whose suggested name would otherwise still be
  // in it.
  SaveEm.fileName.clear();
  if (!SaveEm.Execute()) return;
  Append(QStringLiteral("Downloading…"));
  // The previous fill is lost from here on. If a read throws midway, FFill is partly zeros, but
  // the Analyze button is still off.
  FFill.assign(FillSize, 0);
  for (int64_t i = 0; i < FillSize; ++i) FFill[i] = ReadTestByte(static_cast<uint16_t>(i));
  SaveFill(SaveEm.fileName);
}

void TTemporalForm::ReplaceLine(int line, const QString& text) { platform::replaceLogLine(LogMemo, line, text); }

void TTemporalForm::AnalyzeButtonClick() {
  // Converts and checks the start delays before anything is logged or sent.
  DelayAnalysis analysis(MainDelayEdit->text(), OffDelayEdit->text(), FTicksPerSecond, FFill);
  Append(QStringLiteral("Analyzing…"));
  // Index of the line just appended, counted from 0: with five lines in the log it is 4. The
  // progress reports overwrite that line instead of adding new ones.
  const int progressLine = LogMemo->document()->blockCount() - 1;

  // Setting the edits costs more than a probe at the floor delays, so they
  // follow the run only when the window can show them.
  const auto showDelays = [&] {
    MainDelayEdit->setText(analysis.mainDelayText());
    OffDelayEdit->setText(analysis.offDelayText());
  };
  AnalysisIo io;
  io.randomWord = randomity::RandomWord;
  io.randomBit = randomity::RandomBit;
  // Each probe brings its own delays, and ReadTestByte takes them from the members. They keep the
  // last probe's values afterwards, which does no harm to a later transfer because it converts the
  // edits again.
  io.readTestByte = [this](uint16_t offset, int64_t mainTicks, int64_t offTicks) {
    FMainDelayTicks = mainTicks;
    FOffDelayTicks = offTicks;
    return ReadTestByte(offset);
  };
  io.progress = [&](int percent) {
    showDelays();
    ReplaceLine(progressLine, progressText(percent));
  };

  QStringList report;
  // If a probe fails, the edits should still show the delays the run had reached, so they are
  // updated before the same exception travels on.
  try {
    report = analysis.run(io);
  } catch (...) {
    showDelays();
    throw;
  }
  showDelays();
  for (const QString& line : report) LogMemo->appendPlainText(line);
  LogMemo->viewport()->repaint();
}

}  // namespace temporal
