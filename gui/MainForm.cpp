#include "gui/MainForm.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QScrollBar>
#include <QUrl>
#include <QValidator>
#include <algorithm>
#include <iterator>
#include <map>

#include "board/FlashOperations.h"
#include "board/Scheduler.h"
#include "board/Ticks.h"
#include "flash/BoardSession.h"
#include "flash/DescribedUpload.h"
#include "flash/DeviceList.h"
#include "flash/DurableFile.h"
#include "flash/ImageFile.h"
#include "flash/JobRecord.h"
#include "flash/Journal.h"
#include "flash/KeepRest.h"
#include "flash/Offsets.h"
#include "flash/StopText.h"
#include "flash/VerifyText.h"
#include "gui/ErrorBox.h"
#include "gui/LogView.h"
#include "gui/MessageFont.h"
#include "gui/TemporalForm.h"
#include "gui/WindowRecord.h"
#include "gui/WindowSession.h"
#include "gui/WindowSettings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/TextForms.h"

namespace gui {
namespace {

// Turns typed input into upper case before the edit takes it, so the change
// handler runs once per keystroke with the final text.
class UpperCaseValidator final : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int&) const override {
    input = input.toUpper();
    return Acceptable;
  }
};

const QColor Maroon(128, 0, 0);

void setWindowColors(QLineEdit* edit) { edit->setPalette(QPalette()); }

void setAlarmColors(QLineEdit* edit) {
  QPalette palette = edit->palette();
  palette.setColor(QPalette::Base, Maroon);
  palette.setColor(QPalette::Text, Qt::white);
  edit->setPalette(palette);
}

// The label's own background is the record of the last offset check: on its
// parent's colours it passed, on maroon and white it failed.
void setParentColors(QLabel* label) {
  label->setAutoFillBackground(false);
  label->setPalette(QPalette());
}

void setAlarmColors(QLabel* label) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::Window, Maroon);
  palette.setColor(QPalette::WindowText, Qt::white);
  label->setPalette(palette);
  label->setAutoFillBackground(true);
}

bool hasParentColors(const QLabel* label) { return !label->autoFillBackground(); }

}  // namespace

TMainForm::TMainForm(board::Board& board, bool debugDev, QWidget* parent)
    : QWidget(parent),
      OpenEm(gui::FileDialog::Kind::Open, QStringLiteral("Open FPGA File…"), this),
      SaveEm(gui::FileDialog::Kind::Save, QStringLiteral("Save FPGA File As…"), this),
      Jobs(new JobRunner(this)),
      JobPanel1(nullptr),
      KeepRestCheck(nullptr),
      board_(board),
      debugDev_(debugDev) {
  setupUi(this);
  // Under the log, above the operation buttons.
  KeepRestCheck = new QCheckBox(QStringLiteral("Keep the rest of each sector"), this);
  KeepRestCheck->setObjectName(QStringLiteral("KeepRestCheck"));
  KeepRestCheck->setContentsMargins(8, 4, 8, 0);
  MainLayout->insertWidget(MainLayout->indexOf(Panel1), KeepRestCheck);
  JobPanel1 = new JobPanel(*Jobs, this);
  MainLayout->insertWidget(MainLayout->indexOf(Panel1), JobPanel1);
  SetUpImageControls();
  SetUpCalibratedDelay();
  Jobs->setOperationControls({UploadButton, DownloadButton, OpenButton, BitstreamDataCheck, UseCalibratedDelayButton},
                             [this] { UpdateUploadButton(); });
  // The keyboard reaches the additions under the log after Download, so the
  // described order up to Download stays as it was. Stop is a stop only
  // while a job runs, Use only while the board has a calibration.
  setTabOrder(DownloadButton, KeepRestCheck);
  setTabOrder(KeepRestCheck, JobPanel1->StopButton);
  setTabOrder(JobPanel1->StopButton, UseCalibratedDelayButton);
  setAcceptDrops(true);
  connect(Jobs, &JobRunner::logged, this, &TMainForm::Log);
  // The form's place on the screen; the generated set-up applies only its
  // size to a window. A window manager may still put it elsewhere.
  move(304, 80);
  EraseTechniqueItem0->setText("New " + platform::hexText(board::CommandPrefix, 6) + "[Sector]");
  EraseTechniqueItem1->setText("Old " + platform::hexText(board::commandWord(board::ChipEraseOpcode), 8));

  QSizePolicy keepPlace = OffsetLengthsLabel->sizePolicy();
  keepPlace.setRetainSizeWhenHidden(true);
  OffsetLengthsLabel->setSizePolicy(keepPlace);
  // The offsets panel sizes itself to one row of labels over one row of edits.
  OffsetsPanel->setFixedHeight(FileStartLabel->height() + FileStartEdit->height());
  OffsetsPanel->installEventFilter(this);

  for (QLineEdit* edit : {FileStartEdit, FileEndEdit, FlashStartEdit, FlashEndEdit}) {
    edit->setValidator(new UpperCaseValidator(edit));
    connect(edit, &QLineEdit::textChanged, this, [this] { gui::guarded([this] { OffsetEditChange(); }); });
  }
  connect(OpenButton, &QPushButton::clicked, this, [this] { gui::guarded([this] { OpenButtonClick(); }); });
  connect(UploadButton, &QPushButton::clicked, this,
          [this] { gui::guardedChange([this] { UploadButtonClick(); }, [this] { OfferRecovery(); }); });
  connect(DownloadButton, &QPushButton::clicked, this, [this] { gui::guarded([this] { DownloadButtonClick(); }); });

  for (QRadioButton* item : {EraseTechniqueItem0, EraseTechniqueItem1}) {
    connect(item, &QRadioButton::toggled, this, [this] { KeepEraseTechniqueTabStop(); });
  }
  KeepEraseTechniqueTabStop();

  // Key preview: the window sees every key before its focused control.
  for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);
  installEventFilter(this);

  FormCreate();
  RestoreSettings();
  connect(VerifyCheck, &QCheckBox::toggled, this, [](bool on) { windowSettings()->setValue(setting::Verify, on); });
  connect(KeepRestCheck, &QCheckBox::toggled, this, [](bool on) { windowSettings()->setValue(setting::KeepRest, on); });
}

void TMainForm::RestoreSettings() {
  const std::unique_ptr<QSettings> settings = windowSettings();
  VerifyCheck->setChecked(settings->value(setting::Verify, VerifyCheck->isChecked()).toBool());
  KeepRestCheck->setChecked(settings->value(setting::KeepRest, KeepRestCheck->isChecked()).toBool());
  const QByteArray geometry = settings->value(setting::Geometry).toByteArray();
  if (!geometry.isEmpty()) restoreGeometry(geometry);
  if (const QString folder = rememberedFolder(setting::OpenFolder); !folder.isEmpty()) OpenEm.initialDir = folder;
  if (const QString folder = rememberedFolder(setting::SaveFolder); !folder.isEmpty()) SaveEm.initialDir = folder;
}

void TMainForm::RememberFolder(const char* key, const QString& fileName) {
  windowSettings()->setValue(key, platform::folderPart(fileName));
}

TMainForm::~TMainForm() { FormDestroy(); }

void TMainForm::FormCreate() {
  FTicksPerSecond = platform::clock().counterFrequency();
  QFont windowFont = font();
  gui::UseMessageFont(windowFont);
  setFont(windowFont);
  OpenEm.fileName.clear();
  OpenEm.initialDir = platform::currentDirectoryWithDelimiter();
  SaveEm.fileName.clear();
  SaveEm.initialDir = platform::currentDirectoryWithDelimiter();
  SaveEm.typeFilters = flash::rangeFileFilters();
  FillDeviceList();
}

void TMainForm::FormDestroy() {}

void TMainForm::FillDeviceList() {
  DeviceCombo->clear();
  // The device IDs come with the entries, so the board's calibration is
  // found without asking the board again.
  QStringList entries;
  deviceIds_.clear();
  boardNames_.clear();
  for (const flash::BoardInfo& info : flash::listBoards(board_)) {
    entries << flash::deviceEntry(info);
    deviceIds_.push_back(info.deviceId);
    boardNames_.push_back(info.nameError == 0 ? info.name : QString());
  }
  if (debugDev_) entries << flash::DebugDeviceEntry;
  DeviceCombo->addItems(entries);
  DeviceCombo->setCurrentIndex(DeviceCombo->count() > 0 ? 0 : -1);
  // The window keeps its width whatever the entries; the open list is as wide
  // as its longest entry needs.
  QAbstractItemView* list = DeviceCombo->view();
  list->setMinimumWidth(list->sizeHintForColumn(0) + 2 * list->frameWidth() +
                        list->verticalScrollBar()->sizeHint().width());
}

void TMainForm::OffsetsPanelResize() {
  const int column = OffsetsPanel->contentsRect().width() / 4;
  const int labelHeight = FileStartLabel->height();
  const int editHeight = FileStartEdit->height();
  const std::pair<QLabel*, QLineEdit*> columns[] = {{FileStartLabel, FileStartEdit},
                                                    {FileEndLabel, FileEndEdit},
                                                    {FlashStartLabel, FlashStartEdit},
                                                    {FlashEndLabel, FlashEndEdit}};
  for (int k = 0; k < 4; ++k) {
    columns[k].first->setGeometry(k * column, 0, column, labelHeight);
    columns[k].second->setGeometry(k * column, labelHeight, column, editHeight);
  }
}

namespace {

// The one local file a drag carries, or nothing.
std::optional<QString> droppedFile(const QMimeData* mime) {
  if (mime == nullptr || !mime->hasUrls() || mime->urls().size() != 1) return std::nullopt;
  const QUrl url = mime->urls().front();
  if (!url.isLocalFile()) return std::nullopt;
  return url.toLocalFile();
}

}  // namespace

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
  if (droppedFile(event->mimeData()) && !JobRunner::anyBusy()) event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* event) {
  const std::optional<QString> name = droppedFile(event->mimeData());
  if (!name) return;
  event->acceptProposedAction();
  gui::guarded([&] { OpenDroppedFile(*name); });
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  // A file dragged over an edit is the window's, not text for the edit.
  if (watched != this &&
      (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove || event->type() == QEvent::Drop)) {
    auto* drop = static_cast<QDropEvent*>(event);
    if (droppedFile(drop->mimeData())) {
      if (event->type() == QEvent::Drop) {
        dropEvent(drop);
      } else if (!JobRunner::anyBusy()) {
        drop->acceptProposedAction();
      } else {
        drop->ignore();
      }
      return true;
    }
  }
  if (watched == OffsetsPanel && event->type() == QEvent::Resize) {
    OffsetsPanelResize();
  } else if (event->type() == QEvent::KeyPress && keyHandlerInstalled_) {
    auto* keyEvent = static_cast<QKeyEvent*>(event);
    int key = keyEvent->key();
    FormKeyDown(key, keyEvent->modifiers());
    if (key == 0) return true;
  }
  if (event->type() == QEvent::KeyPress && SelectEraseTechniqueByArrow(watched, *static_cast<QKeyEvent*>(event))) {
    return true;
  }
  if (event->type() == QEvent::FocusOut && (watched == EraseTechniqueItem0 || watched == EraseTechniqueItem1)) {
    KeepEraseTechniqueTabStop();
  }
  return QWidget::eventFilter(watched, event);
}

// The group is one tab stop, and Tab or Shift+Tab into it must land on the
// checked button, or a Space there would pick the other technique. Qt moves
// the group's tab stop to whichever button takes the focus, checked or not,
// so it is put back on the checked one whenever the check moves or the focus
// leaves the group.
void TMainForm::KeepEraseTechniqueTabStop() {
  for (QRadioButton* item : {EraseTechniqueItem0, EraseTechniqueItem1}) {
    const int policy = item->focusPolicy();
    item->setFocusPolicy(
        static_cast<Qt::FocusPolicy>(item->isChecked() ? policy | Qt::TabFocus : policy & ~Qt::TabFocus));
  }
}

// In a radio group the arrow keys select, as on the platform the tool comes
// from: Down and Right the next button, Up and Left the previous one, round
// the group. Qt's own arrow keys only move the focus from an unchecked button
// and stop at the group's ends.
bool TMainForm::SelectEraseTechniqueByArrow(QObject* watched, const QKeyEvent& key) {
  int step = 0;
  switch (key.key()) {
    case Qt::Key_Down:
    case Qt::Key_Right:
      step = 1;
      break;
    case Qt::Key_Up:
    case Qt::Key_Left:
      step = -1;
      break;
    default:
      return false;
  }
  if ((key.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  QRadioButton* const items[] = {EraseTechniqueItem0, EraseTechniqueItem1};
  constexpr int count = static_cast<int>(std::size(items));
  // A key sent to the window itself is meant for its focused control.
  const QObject* target = watched == this ? focusWidget() : watched;
  const auto at = std::find(std::begin(items), std::end(items), target);
  if (at == std::end(items)) return false;
  QRadioButton* next = items[(static_cast<int>(at - std::begin(items)) + step + count) % count];
  next->setFocus(step > 0 ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  next->setChecked(true);
  return true;
}

void TMainForm::Log(const QString& text) { gui::appendLogLine(LogMemo, text); }

int TMainForm::EraseTechniqueIndex() const { return EraseTechniqueItem0->isChecked() ? 0 : 1; }

board::BoardIndex TMainForm::SelectedBoard() const { return DeviceCombo->currentIndex(); }

board::FlashLink TMainForm::link(board::BoardIndex index) { return {board_, index, platform::clock()}; }

std::optional<uint32_t> TMainForm::listedDeviceId(board::BoardIndex index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= deviceIds_.size()) return std::nullopt;
  return deviceIds_[static_cast<std::size_t>(index)];
}

// --- file and offsets -------------------------------------------------------

void TMainForm::OpenButtonClick() {
  // A click that was queued while a job ran starts nothing.
  if (JobRunner::anyBusy()) return;
  ResetFile();

  if (!OpenEm.fileName.isEmpty()) OpenEm.initialDir = platform::folderPart(OpenEm.fileName);
  if (!OpenEm.Execute()) return;
  const QString name = OpenEm.fileName;
  RememberFolder(setting::OpenFolder, name);

  LoadFile(name);
}

void TMainForm::ResetFile() {
  FData.clear();
  FImage.reset();
  LeaveImageOffsets();
  FileLabel->clear();
  AboutFileLabel->setText(QStringLiteral("(None Loaded)"));
  UpdateUploadButton();
  LogMemo->clear();
}

// As if Open's dialog had returned the name: the next Open proposes it.
void TMainForm::OpenDroppedFile(const QString& name) {
  if (JobRunner::anyBusy()) return;
  ResetFile();
  OpenEm.fileName = name;
  RememberFolder(setting::OpenFolder, name);
  LoadFile(name);
}

int32_t TMainForm::ValidateOffsetEdit(QLineEdit* edit, int32_t limit, bool& passed) {
  const std::optional<int32_t> value = platform::tryHexOffset(edit->text());
  if (flash::offsetInside(value, limit)) {
    setWindowColors(edit);
    return *value;
  }
  setAlarmColors(edit);
  passed = false;
  return -1;
}

void TMainForm::OffsetEditChange() {
  if (ImageMode()) {
    ImageOffsetCheck();
    return;
  }
  OffsetLengthsLabel->clear();
  bool passed = true;
  const auto fileLimit = static_cast<int32_t>(FData.size());
  const int32_t fileStart = ValidateOffsetEdit(FileStartEdit, fileLimit, passed);
  const int32_t fileEnd = ValidateOffsetEdit(FileEndEdit, fileLimit, passed);
  const int32_t flashStart = ValidateOffsetEdit(FlashStartEdit, board::FlashSize, passed);
  const int32_t flashEnd = ValidateOffsetEdit(FlashEndEdit, board::FlashSize, passed);
  OffsetLengthsLabel->setVisible(passed);
  if (passed) {
    const flash::RangeLengths lengths = flash::rangeLengths(fileStart, fileEnd, flashStart, flashEnd);
    passed = lengths.passed;
    // Both lengths fit 32 bits: every offset lies inside a 32-bit limit.
    const auto fileLength = static_cast<int32_t>(lengths.file);
    const auto flashLength = static_cast<int32_t>(lengths.flash);
    if (flashLength == fileLength) {
      OffsetLengthsLabel->setText(flash::SignedHex(fileLength) + " B");
    } else {
      OffsetLengthsLabel->setText(flash::SignedHex(fileLength) + " B <> " + flash::SignedHex(flashLength) + " B");
    }
  }
  if (passed) {
    setParentColors(OffsetLengthsLabel);
  } else {
    setAlarmColors(OffsetLengthsLabel);
  }
  UpdateUploadButton();
}

void TMainForm::UpdateUploadButton() {
  UploadButton->setEnabled(!JobRunner::anyBusy() && DeviceCombo->currentIndex() >= 0 && !FileLabel->text().isEmpty() &&
                           hasParentColors(OffsetLengthsLabel));
}

// --- upload and download ----------------------------------------------------

void TMainForm::UploadButtonClick() {
  // A click that was queued while a job ran starts nothing.
  if (JobRunner::anyBusy()) return;
  if (!UploadButton->isEnabled()) return;
  if (ImageMode()) {
    UploadImage();
    return;
  }
  const board::BoardIndex index = SelectedBoard();
  if (index == -1) throw platform::UserError(QStringLiteral("No device selected."));
  FDelayTicks = board::delayTicks(DelayEdit->text(), FTicksPerSecond);
  const bool preRead = PreReadCheck->isChecked();
  const bool verify = VerifyCheck->isChecked();
  const int32_t fileStart = platform::hexOffset(FileStartEdit->text());
  const int32_t fileEnd = platform::hexOffset(FileEndEdit->text());
  const int32_t flashStart = platform::hexOffset(FlashStartEdit->text());
  const int32_t flashEnd = platform::hexOffset(FlashEndEdit->text());

  // The offset check keeps the button disabled otherwise; this second guard
  // keeps the byte loop inside FData and the flash whatever happens.
  const flash::RangeCheck range =
      flash::checkRanges({fileStart, fileEnd, flashStart, flashEnd}, static_cast<int64_t>(FData.size()));
  if (!range.passed) throw platform::UserError(QStringLiteral("The offsets do not fit the loaded file and the flash"));
  const int64_t count = range.fileLength;
  if (count == 0) throw platform::UserError(QStringLiteral("Nothing to upload: the range is empty."));

  LogMemo->clear();
  const QStringList arguments =
      QStringList{
          "file-range=" + flash::rangeText(static_cast<uint32_t>(fileStart), static_cast<uint32_t>(fileEnd)),
          "flash-range=" + flash::rangeText(static_cast<uint32_t>(flashStart), static_cast<uint32_t>(flashEnd))} +
      UploadArguments(preRead, verify);
  if (KeepRestCheck->isChecked()) {
    UploadKeepingTheRest(
        index,
        {flash::Segment{static_cast<uint32_t>(flashStart),
                        std::vector<uint8_t>(FData.begin() + fileStart, FData.begin() + fileStart + count)}},
        preRead, FDelayTicks, arguments);
    return;
  }
  const bool sectorErase = EraseTechniqueIndex() == 0;
  const int32_t firstSector = board::sectorOf(flashStart);
  const int32_t lastSector = board::sectorOf(flashEnd);
  const auto start = static_cast<uint32_t>(flashStart);
  const QString writing = "Writing bytes from " + platform::hexText(fileStart, 5) + ".." +
                          platform::hexText(fileEnd, 5) + " to " + platform::hexText(flashStart, 5) + ".." +
                          platform::hexText(flashEnd, 5) + "…";
  const QString plan =
      (sectorErase ? "erase sectors " + platform::decimalText(firstSector) + ".." + platform::decimalText(lastSector)
                   : QStringLiteral("erase the chip")) +
      ", program " + flash::rangeText(start, static_cast<uint32_t>(flashEnd));
  UploadDescribed(
      index,
      {flash::Segment{start, std::vector<uint8_t>(FData.begin() + fileStart, FData.begin() + fileStart + count)}},
      preRead, verify, arguments, plan, [writing](const flash::Segment&) { return writing; });
}

// The upload as described, of a file range (one segment) or an image's
// segments: the core erases, programs, reads back and says where a Stop left
// the flash; the window words it in its log and error boxes, saves the
// backup, and keeps the record.
void TMainForm::UploadDescribed(board::BoardIndex index, const flash::Segments& segments, bool preRead, bool verify,
                                const QStringList& arguments, const QString& plan,
                                const std::function<QString(const flash::Segment&)>& writingLine) {
  const flash::EraseMode erase = EraseTechniqueIndex() == 0 ? flash::EraseMode::Sector : flash::EraseMode::Chip;
  const auto sectors = static_cast<int64_t>(flash::describedEraseSectors(segments, erase).size());
  int64_t count = 0;
  for (const flash::Segment& segment : segments) count += static_cast<int64_t>(segment.bytes.size());
  const int64_t delayTicks = FDelayTicks;
  const double cycle = CycleSeconds(delayTicks);

  WindowRecord record(QStringLiteral("upload"), arguments, index, BoardName(index), listedDeviceId(index).value_or(0),
                      true, LogFromAnyThread());
  record.setFile(FileLabel->text());
  std::optional<flash::DescribedUploadResult> result;
  record.endOnError([&] {
    Jobs->run(QStringLiteral("An upload"), index, [&](JobControl& job) {
      const bool sectorErase = erase == flash::EraseMode::Sector;
      job.expect(QStringLiteral("Erasing"), sectorErase ? sectors : 1,
                 (sectorErase ? board::SectorEraseSettleMs : board::ChipEraseSettleMs) / 1000.0);
      job.expect(QStringLiteral("Programming"), count, preRead ? 2 * cycle : cycle);
      if (verify) job.expect(QStringLiteral("Verifying"), count, cycle);
      const board::FlashLink flash = link(index);
      // The device ID read is the upload's own first step; the session's
      // journal rule works from it, so the traffic stays as described.
      const auto session = openJobSession(board_, index, flash::BoardPurpose::Change, QStringLiteral("Upload"), job,
                                          [&] { return deviceIdRead(flash); });
      record.started(session->deviceId(), plan);
      flash::DescribedUploadEvents events;
      events.stop = job.stopFlag();
      events.erasingSector = [&](int32_t sector, int64_t erased, int64_t all) {
        job.log("Erasing sector " + platform::hexText(sector, 1) + "…");
        job.progress({QStringLiteral("Erasing"),
                      "Erasing sector " + platform::decimalText(erased + 1) + " of " + platform::decimalText(all),
                      erased, all, false});
      };
      events.erasingChip = [&] {
        job.log(QStringLiteral("Erasing…"));
        job.progress({QStringLiteral("Erasing"), QStringLiteral("Erasing the chip"), 0, 1, false});
      };
      events.erased = [&] { job.phaseDone(QStringLiteral("Erasing")); };
      events.programming = [&](std::size_t segment) { job.log(writingLine(segments[segment])); };
      events.programmed = [&](int64_t done, int64_t total, uint32_t address) {
        job.progress(
            {QStringLiteral("Programming"), "Programming " + platform::hexText(address, 5), done, total, true});
      };
      events.written = [&] {
        job.log("Write complete at " + platform::dateTimeText(platform::clock().localNow()) + ".");
      };
      events.verified = [&](int64_t done, int64_t total, uint32_t address) {
        job.progress({QStringLiteral("Verifying"), "Verifying " + platform::hexText(address, 5), done, total, true});
      };
      board::Pacer pacer(platform::clock());
      result = board::runAlone(
          pacer, flash::describedUpload(pacer, *session, {segments, erase, preRead, verify, delayTicks}, events));
      if (!result->written()) {
        job.log(result->stopText);
        record.stopped(result->stopText);
      }
    });
    if (!result->written()) return;
    // A stopped verify leaves every byte written: the backup is kept as
    // after any write.
    const QString backupName = SaveBackup(result->backup, result->verify);
    Log("Backup saved to " + backupName + ".");
    if (result->stopped == flash::DescribedStop::Verifying) {
      Log(result->stopText);
      record.stopped(result->stopText);
    }
    const std::optional<board::VerifyResult>& verified = result->verify;
    if (verified && verified->mismatches != 0) record.failed(flash::verifyFailureText(*verified), verified->first);
    if (verified) ReportVerify(*verified);
    // Only bytes read back are claimed to be on the board.
    std::vector<uint8_t> joined;
    for (const flash::Segment& segment : segments)
      joined.insert(joined.end(), segment.bytes.begin(), segment.bytes.end());
    record.done(verified ? flash::sha256Hex(joined) : QString());
  });
}

// The write engine's upload: only what must change is erased, the rest of
// each erased sector put back from two agreeing reads kept in a journal, every
// changed sector read back. With Pre Read the range's old bytes, read twice,
// are saved first as the upload's backup.
void TMainForm::UploadKeepingTheRest(board::BoardIndex index, const flash::Segments& image, bool preRead,
                                     int64_t delayTicks, const QStringList& arguments) {
  int64_t count = 0;
  for (const flash::Segment& segment : image) count += static_cast<int64_t>(segment.bytes.size());
  const flash::EraseMode erase = EraseTechniqueIndex() == 0 ? flash::EraseMode::Sector : flash::EraseMode::Chip;
  const double cycle = CycleSeconds(delayTicks);
  std::optional<flash::WriteResult> result;
  QString backupName;
  WindowRecord record(QStringLiteral("upload"), arguments, index, BoardName(index), listedDeviceId(index).value_or(0),
                      true, LogFromAnyThread());
  record.setFile(FileLabel->text());
  // The backup's two reads are two steps of the job.
  const QString firstRead = QStringLiteral("Backup, first read");
  const QString secondRead = QStringLiteral("Backup, second read");
  record.endOnError([&] {
    Jobs->run(QStringLiteral("An upload"), index, [&](JobControl& job) {
      if (preRead) {
        job.expect(firstRead, count, cycle);
        job.expect(secondRead, count, cycle);
      }
      expectWrite(job, image, erase, cycle);
      const board::FlashLink flash = link(index);
      // The journal records the board's name beside its device ID, so recover
      // can tell another board in the same slot; a board that does not answer
      // its name call is refused.
      const auto session =
          openJobSession(board_, index, flash::BoardPurpose::Change, QStringLiteral("Upload"), job, [&] {
            const flash::BoardInfo info = flash::boardInfo(board_, index);
            return flash::JobIdentity{.deviceId = info.deviceId, .name = info.name, .nameError = info.nameError};
          });
      record.setName(session->info().name);
      board::LoopControl control;
      control.stop = job.stopFlag();
      if (preRead) {
        std::vector<uint8_t> backup;
        try {
          // An image's segments one after the other, in address order; each
          // read twice (readRangeTwice counts both reads).
          for (const flash::Segment& segment : image) {
            const auto before = static_cast<int64_t>(backup.size());
            const auto size = static_cast<int64_t>(segment.bytes.size());
            control.progress = [&, before, size](int64_t done) {
              const bool second = done >= size;
              const int64_t at = second ? done - size : done;
              if (second) job.advance(firstRead, before + size, count);
              job.progress(
                  {second ? secondRead : firstRead,
                   "Reading " + platform::hexText(segment.address + at, 5) + (second ? " (2 of 2)" : " (1 of 2)"),
                   before + at, count, true});
            };
            const std::vector<uint8_t> held = flash::readRangeTwice(flash, segment.address, size, delayTicks, control);
            backup.insert(backup.end(), held.begin(), held.end());
          }
        } catch (const board::Stopped&) {
          const QString line = QStringLiteral("Stopped before anything was erased: the flash is unchanged.");
          job.log(line);
          record.stopped(line);
          return;
        }
        job.phaseDone(firstRead);
        job.phaseDone(secondRead);
        backupName =
            flash::createNewDurably(flash::backupStem(platform::clock().localNow()), flash::BackupSuffix, backup);
        job.log("Backup saved to " + backupName + ".");
      }
      flash::WriteOptions options;
      options.erase = erase;
      if (erase == flash::EraseMode::Chip && !flash::sendsChipErase(true, options.discardRest, count)) {
        job.log("The rest is kept: " + flash::chipEraseReplacedText() + ".");
      }
      flash::WriteControl control2 = engineControl(job);
      // A sector with a journal is told twice as it begins (before the
      // journal is written, then with its path): one line for it.
      std::optional<int32_t> writing;
      control2.critical = [&](int32_t sector, bool begins, const QString&) {
        if (!begins || sector < 0 || writing == sector) return;
        writing = sector;
        job.log("Writing sector " + platform::decimalText(sector) + "…");
      };
      control2.changing = [&](const flash::WritePlan& plan) {
        record.started(session->deviceId(), flash::planSummary(plan));
        expectWritePlan(job, plan, cycle);
      };
      board::Pacer pacer(platform::clock());
      result =
          board::runAlone(pacer, flash::writeImage(pacer, session->writeJob(image, delayTicks, options, control2)));
      for (const QString& warning : result->warnings) job.log(warning);
      // Verified is said only of a board that still gives its device ID.
      if (result->outcome == flash::Outcome::Done) session->confirmAnswering();
    });
    if (!result) return;  // stopped before the write
    switch (result->outcome) {
      case flash::Outcome::Stopped: {
        const QString line = flash::stoppedWriteText(*result);
        Log(line);
        record.stopped(line);
        return;
      }
      case flash::Outcome::Done:
      case flash::Outcome::Planned:
        break;
      default: {
        const QString failure = flash::writeFailureText(*result);
        Log(gui::errorBoxText(failure));
        record.failed(failure, result->verify.first ? result->verify.first : result->eraseCheck.first);
        throw platform::UserError(failure);
      }
    }
    for (const flash::SectorPlan& sector : result->plan.sectors) Log(flash::sectorDoneText(sector));
    Log("Write complete at " + platform::dateTimeText(platform::clock().localNow()) + ".");
    Log(flash::verifiedText(result->verify));
    std::vector<uint8_t> joined;
    for (const flash::Segment& segment : image) joined.insert(joined.end(), segment.bytes.begin(), segment.bytes.end());
    record.done(flash::sha256Hex(joined));
  });
}

// The backup is the user's data and is saved whatever the verify found; when
// it cannot be, the verify's outcome still reaches the user with that error.
QString TMainForm::SaveBackup(std::span<const uint8_t> backup, const std::optional<board::VerifyResult>& verified) {
  try {
    return platform::writeNewFile(flash::backupStem(platform::clock().localNow()), flash::BackupSuffix, backup);
  } catch (const platform::UserError& error) {
    if (!verified) throw;
    if (verified->mismatches == 0) {
      Log(flash::verifiedText(*verified));
      throw;
    }
    Log(gui::errorBoxText(flash::verifyFailureText(*verified)));
    throw platform::UserError(gui::errorBoxText(error.windowText()) + '\n' + flash::verifyFailureText(*verified));
  }
}

// A failed verify is logged too, in the error box's words, so the log tells
// how the upload ended after the box is closed.
void TMainForm::ReportVerify(const board::VerifyResult& verified) {
  if (verified.mismatches != 0) {
    const QString failure = flash::verifyFailureText(verified);
    Log(gui::errorBoxText(failure));
    throw platform::UserError(failure);
  }
  Log(flash::verifiedText(verified));
}

void TMainForm::DownloadButtonClick() {
  // A click that was queued while a job ran starts nothing.
  if (JobRunner::anyBusy()) return;
  const int32_t flashStart = platform::hexOffset(FlashStartEdit->text());
  if (flashStart < 0 || flashStart >= board::FlashSize) return;
  const int32_t flashEnd = platform::hexOffset(FlashEndEdit->text());
  if (flashEnd < 0 || flashEnd >= board::FlashSize) return;
  const int64_t count = int64_t{flashEnd} - flashStart + 1;
  if (count < 0) return;
  const board::BoardIndex index = SelectedBoard();
  if (index == -1) throw platform::UserError(QStringLiteral("No device selected."));
  FDelayTicks = board::delayTicks(DelayEdit->text(), FTicksPerSecond);
  const bool preRead = PreReadCheck->isChecked();

  LogMemo->clear();
  Log("Reading bytes from " + platform::hexText(flashStart, 5) + ".." + platform::hexText(flashEnd, 5) + "…");
  const auto start = static_cast<uint32_t>(flashStart);
  const int64_t delayTicks = FDelayTicks;
  // An empty range (end one below start) reads nothing: its record names the
  // start alone.
  const QString span = count > 0 ? flash::rangeText(start, static_cast<uint32_t>(flashEnd))
                                 : "0x" + platform::hexText(start, 5) + ", no byte";
  WindowRecord record(
      QStringLiteral("download"),
      {"flash-range=" + span, QString("pre-read=") + (preRead ? "yes" : "no"), "delay=" + DelayEdit->text()}, index,
      BoardName(index), listedDeviceId(index).value_or(0), false, LogFromAnyThread());
  record.setPlan("read " + span);
  std::vector<uint8_t> bytes;
  bool stopped = false;
  record.endOnError([&] {
    Jobs->run(QStringLiteral("A download"), index, [&](JobControl& job) {
      // A read asks no device ID: the lock's key is the one the device list
      // gave at the start.
      const auto session = openJobSession(board_, index, flash::BoardPurpose::Inspect, QStringLiteral("Download"), job,
                                          {}, listedDeviceId(index));
      board::LoopControl control;
      control.stop = job.stopFlag();
      control.progress = [&](int64_t done) {
        job.progress({QStringLiteral("Reading"), "Reading " + platform::hexText(start + done, 5), done, count, true});
      };
      try {
        bytes = board::readRange(link(index), start, count, preRead, delayTicks, control);
      } catch (const board::Stopped& s) {
        const QString line = flash::stoppedReadText(start, count, s.done);
        job.log(line);
        record.stopped(line);
        stopped = true;
        return;
      }
      job.log("Read complete at " + platform::dateTimeText(platform::clock().localNow()) + ".");
    });
    if (stopped) return;

    if (!SaveEm.fileName.isEmpty()) SaveEm.initialDir = platform::folderPart(SaveEm.fileName);
    if (!SaveEm.Execute()) {
      record.done(flash::sha256Hex(bytes), QStringLiteral("nothing saved (the save was cancelled)"));
      return;
    }
    RememberFolder(setting::SaveFolder, SaveEm.fileName);
    record.setFile(SaveEm.fileName);
    // The chosen name says the format: Intel HEX or S-records hold the bytes at
    // their flash addresses; any other name gets the raw bytes, as always.
    const flash::ImageFormat format = flash::rangeFileFormat(SaveEm.fileName.toStdString());
    flash::saveRangeFile(SaveEm.fileName, format, bytes, static_cast<uint32_t>(flashStart));
    if (format == flash::ImageFormat::Raw) {
      Log("Data saved to " + SaveEm.fileName + ".");
    } else {
      const std::string_view name = flash::formatName(format);
      Log("Data saved to " + SaveEm.fileName + " as " + QString::fromUtf8(name.data(), qsizetype(name.size())) + ".");
    }
    record.done(flash::sha256Hex(bytes));
  });
}

void TMainForm::OfferRecovery() {
  const board::BoardIndex index = SelectedBoard();
  if (index < 0) return;
  gui::offerRecovery(*Jobs, board_, index, board::delayTicks(DelayEdit->text(), FTicksPerSecond), DelayEdit->text(),
                     [this](const QString& line) { Log(line); });
}

void TMainForm::ReportUnfinishedJobs() {
  std::map<std::pair<board::BoardIndex, uint32_t>, flash::UnfinishedJob> unfinished;
  try {
    unfinished = flash::unfinishedJobs(flash::windowLogPath());
  } catch (const platform::UserError& e) {
    Log("warning: " + e.message());
  }
  std::vector<board::BoardIndex> pending;
  QString cannotLook;
  for (std::size_t k = 0; k < deviceIds_.size(); ++k) {
    const auto index = static_cast<board::BoardIndex>(k);
    // What Upload's session would be refused on, found as it finds it: the
    // journals of every environment, by files alone (no library call here).
    // No lock is held, so no marker is taken for stale.
    const flash::BoardJournals found = flash::findBoardJournals(index, deviceIds_[k], false);
    const std::vector<QString> journals = found.named();
    const QStringList faults = found.faults();
    const auto job = unfinished.find({index, deviceIds_[k]});
    if (job != unfinished.end()) {
      QStringList parts{flash::unfinishedJobText(job->second, journals)};
      parts += found.unseenTexts();
      parts += faults;
      Log(parts.join("; "));
    } else if (!journals.empty()) {
      QStringList parts{found.text(index)};
      parts += faults;
      Log("warning: " + parts.join("; "));
    }
    // The folders are every board's: their fault is said once.
    if (!found.cannotLook.isEmpty() && found.cannotLook != cannotLook) {
      cannotLook = found.cannotLook;
      Log("warning: " + cannotLook);
    }
    if (!journals.empty()) pending.push_back(index);
  }
  // The offer Upload makes after its refusal, made here for each such board.
  for (const board::BoardIndex index : pending) {
    gui::guarded([&] {
      gui::offerRecovery(*Jobs, board_, index, board::delayTicks(DelayEdit->text(), FTicksPerSecond), DelayEdit->text(),
                         [this](const QString& line) { Log(line); });
    });
  }
}

QString TMainForm::BoardName(board::BoardIndex index) const {
  return index >= 0 && static_cast<std::size_t>(index) < boardNames_.size()
             ? boardNames_[static_cast<std::size_t>(index)]
             : QString();
}

QStringList TMainForm::UploadArguments(bool preRead, bool verify) const {
  const auto yesNo = [](bool on) { return on ? QStringLiteral("yes") : QStringLiteral("no"); };
  return {QString("erase=") + (EraseTechniqueIndex() == 0 ? "sector" : "chip"),
          "keep-rest=" + yesNo(KeepRestCheck->isChecked()), "pre-read=" + yesNo(preRead), "verify=" + yesNo(verify),
          "delay=" + DelayEdit->text()};
}

std::function<void(const QString&)> TMainForm::LogFromAnyThread() {
  return logOnWindow(this, [this](const QString& line) { Log(line); });
}

double TMainForm::CycleSeconds(int64_t delayTicks) const { return gui::cycleSeconds(delayTicks, FTicksPerSecond); }

void TMainForm::closeEvent(QCloseEvent* event) {
  // The analysis window goes with this one, so its job counts too.
  if (!Jobs->allowClose(true)) {
    event->ignore();
    return;
  }
  windowSettings()->setValue(setting::Geometry, saveGeometry());
  QWidget::closeEvent(event);
}

// --- the analysis window ----------------------------------------------------

void TMainForm::FormKeyDown(int& key, Qt::KeyboardModifiers shift) {
  if (!keyHandlerInstalled_) return;
  shift &= Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
  if (key != Qt::Key_F9 || shift != Qt::ControlModifier || EraseTechniqueIndex() != 0) return;
  key = 0;  // the key goes no further

  const board::BoardIndex index = DeviceCombo->currentIndex();
  const QString entry = index >= 0 ? DeviceCombo->itemText(static_cast<int>(index)) : QString();
  temporalForm_ = std::make_unique<gui::TTemporalForm>(board_, random_);
  temporalForm_->FBoard = index;
  // The analysis window's jobs wait for a held board as this window's do.
  temporalForm_->Jobs->setBoardWaitLimit(Jobs->boardWaitLimit());
  temporalForm_->RecordedName = BoardName(index);
  temporalForm_->FDeviceId = listedDeviceId(index);
  connect(temporalForm_.get(), &TTemporalForm::profileSaved, this, [this] { UpdateCalibratedDelay(); });
  temporalForm_->LogMemo->setPlainText("Loaded For: " + entry);
  temporalForm_->show();
  keyHandlerInstalled_ = false;
}

}  // namespace gui
