#include "gui/TemporalForm.h"

#include <QTextBlock>

#include "analysis/DelayAnalysis.h"
#include "analysis/TestArea.h"
#include "analysis/TestFill.h"
#include "board/FlashOperations.h"
#include "board/Ticks.h"
#include "gui/DelayMapForm.h"
#include "gui/ErrorBox.h"
#include "gui/LogView.h"
#include "gui/MessageFont.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/TextForms.h"
#include "randomity/Randomity.h"

namespace gui {

TTemporalForm::TTemporalForm(board::Board& board, QWidget* parent)
    : QWidget(parent),
      SaveEm(gui::FileDialog::Kind::Save, QStringLiteral("Save FPGA File As…"), this),
      OpenEm(gui::FileDialog::Kind::Open, QStringLiteral("Open FPGA File…"), this),
      board_(board) {
  setupUi(this);
  // Only the main window's closing ends the program.
  setAttribute(Qt::WA_QuitOnClose, false);
  connect(GenerateButton, &QPushButton::clicked, this, [this] { gui::guarded([this] { GenerateButtonClick(); }); });
  connect(UploadButton, &QPushButton::clicked, this, [this] { gui::guarded([this] { UploadButtonClick(); }); });
  connect(DownloadButton, &QPushButton::clicked, this, [this] { gui::guarded([this] { DownloadButtonClick(); }); });
  connect(AnalyzeButton, &QPushButton::clicked, this, [this] { gui::guarded([this] { AnalyzeButtonClick(); }); });
  connect(MapButton, &QPushButton::clicked, this, [this] { gui::guarded([this] { MapButtonClick(); }); });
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

board::FlashLink TTemporalForm::link() { return {board_, FBoard, platform::clock()}; }

QString TTemporalForm::boardText() const {
  // The log's first line is "Loaded For: " and the device list entry; asking
  // the board library for the name again would add calls to its traffic.
  static const QString loadedFor = QStringLiteral("Loaded For: ");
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

void TTemporalForm::ConvertDelaySettings() {
  FMainDelayTicks = board::delayTicks(MainDelayEdit->text(), FTicksPerSecond);
  FOffDelayTicks = board::delayTicks(OffDelayEdit->text(), FTicksPerSecond);
}

void TTemporalForm::UploadFill() {
  const int64_t mismatches =
      analysis::uploadTestFill(link(), FFill, FMainDelayTicks, FOffDelayTicks, [this](analysis::FillStep step) {
        if (step == analysis::FillStep::Erasing) Append(QStringLiteral("Uploading…"));
        if (step == analysis::FillStep::Verifying) Append(QStringLiteral("Verifying upload…"));
      });
  Append(analysis::VerificationLine(mismatches, static_cast<int64_t>(FFill.size())));
}

void TTemporalForm::SaveFill(const QString& fileName) {
  Append(QStringLiteral("Saving…"));
  platform::saveFile(fileName, FFill);
  AnalyzeButton->setEnabled(true);
  Append("Saved to \"" + fileName + "\".");
}

void TTemporalForm::GenerateButtonClick() {
  AnalyzeButton->setEnabled(false);
  ConvertDelaySettings();
  const uint32_t seed = analysis::SeedNewFill();
  SaveEm.fileName = platform::hexText(seed, 8) + ".bin";
  if (!SaveEm.Execute()) return;
  Append(QStringLiteral("Generating random fill…"));
  FFill = analysis::GenerateFill();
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
  // Refused before anything is erased.
  analysis::requireFillSize(static_cast<int64_t>(loaded.bytes.size()), OpenEm.fileName);
  FFill = std::move(loaded.bytes);
  UploadFill();
  AnalyzeButton->setEnabled(true);
  Append("Loaded from \"" + OpenEm.fileName + "\".");
}

void TTemporalForm::DownloadButtonClick() {
  AnalyzeButton->setEnabled(false);
  ConvertDelaySettings();
  SaveEm.fileName.clear();
  if (!SaveEm.Execute()) return;
  Append(QStringLiteral("Downloading…"));
  FFill = analysis::readTestArea(link(), analysis::FillSize, FMainDelayTicks, FOffDelayTicks);
  SaveFill(SaveEm.fileName);
}

void TTemporalForm::ReplaceLine(int line, const QString& text) { gui::replaceLogLine(LogMemo, line, text); }

void TTemporalForm::AnalyzeButtonClick() {
  // Converts and checks the start delays before anything is logged or sent.
  analysis::DelayAnalysis analysis(MainDelayEdit->text(), OffDelayEdit->text(), FTicksPerSecond, FFill);
  Append(QStringLiteral("Analyzing…"));
  const int progressLine = LogMemo->document()->blockCount() - 1;

  // Setting the edits costs more than a probe at the floor delays, so they
  // follow the run only when the window can show them.
  const auto showDelays = [&] {
    MainDelayEdit->setText(analysis.mainDelayText());
    OffDelayEdit->setText(analysis.offDelayText());
  };
  analysis::AnalysisIo io;
  io.randomWord = randomity::RandomWord;
  io.randomBit = randomity::RandomBit;
  io.readTestByte = [this](uint16_t offset, int64_t mainTicks, int64_t offTicks) {
    FMainDelayTicks = mainTicks;
    FOffDelayTicks = offTicks;
    // ReadTestByte's calls and waits, also saying how late the waits ended.
    return board::readTestByteTimed(link(), offset, FMainDelayTicks, FOffDelayTicks);
  };
  io.progress = [&](int percent) {
    showDelays();
    ReplaceLine(progressLine, analysis::progressText(percent));
  };

  QStringList report;
  try {
    report = analysis.run(io);
  } catch (...) {
    showDelays();
    throw;
  }
  showDelays();
  for (const QString& line : report) LogMemo->appendPlainText(line);
  LogMemo->viewport()->repaint();

  FDelayMap = std::make_shared<const delaymap::DelayMapData>(
      delaymap::DelayMapData::fromRun(analysis, boardText(), platform::dateTimeText(platform::clock().localNow())));
  MapButton->setEnabled(true);
  if (DelayMapForm != nullptr) DelayMapForm->SetMap(FDelayMap);
}

void TTemporalForm::MapButtonClick() {
  if (!FDelayMap) return;
  if (DelayMapForm == nullptr) DelayMapForm = new TDelayMapForm(this);
  DelayMapForm->SetMap(FDelayMap);
  DelayMapForm->show();
  DelayMapForm->raise();
  DelayMapForm->activateWindow();
}

}  // namespace gui
