// The main window's image files: Open reads Intel HEX, S-records and
// bitstreams by their content through the core, the offsets then say where
// the image goes, and Upload programs its segments at their addresses.
#include <QCheckBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QSignalBlocker>
#include <algorithm>

#include "board/FlashOperations.h"
#include "board/Ticks.h"
#include "flash/ImageFile.h"
#include "flash/Offsets.h"
#include "flash/RunLog.h"
#include "flash/SectorImage.h"
#include "gui/MainForm.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace gui {
namespace {

const flash::ImageOptionNames WindowNames{"File Start", "File End", "Flash Start", "Flash Start"};

const QColor Maroon(128, 0, 0);

QLineEdit* const* offsetEdits(const TMainForm& form, QLineEdit* (&edits)[4]) {
  edits[0] = form.FileStartEdit;
  edits[1] = form.FileEndEdit;
  edits[2] = form.FlashStartEdit;
  edits[3] = form.FlashEndEdit;
  return edits;
}

// A read-only offset: it tells, the user does not type there.
void setToldColors(QLineEdit* edit) {
  QPalette palette;
  palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  palette.setColor(QPalette::Text, palette.color(QPalette::Disabled, QPalette::Text));
  edit->setPalette(palette);
}

void setAlarmColors(QLineEdit* edit) {
  QPalette palette = edit->palette();
  palette.setColor(QPalette::Base, Maroon);
  palette.setColor(QPalette::Text, Qt::white);
  edit->setPalette(palette);
}

void setLabelColors(QLabel* label, bool passed) {
  if (passed) {
    label->setAutoFillBackground(false);
    label->setPalette(QPalette());
    return;
  }
  QPalette palette = label->palette();
  palette.setColor(QPalette::Window, Maroon);
  palette.setColor(QPalette::WindowText, Qt::white);
  label->setPalette(palette);
  label->setAutoFillBackground(true);
}

void setQuietly(QLineEdit* edit, const QString& text) {
  const QSignalBlocker quiet(edit);
  edit->setText(text);
}

bool carriesAddresses(flash::ImageFormat format) {
  return format == flash::ImageFormat::IntelHex || format == flash::ImageFormat::SRecord;
}

}  // namespace

void TMainForm::SetUpImageControls() {
  // Under the log with Keep the rest; never takes the focus (it may be
  // hidden), so the keyboard paths stay as they were. Shown only while a
  // bitstream is loaded, so a raw file's window stays as it was.
  BitstreamDataCheck = new QCheckBox(QStringLiteral("Bitstream: its configuration data only"), this);
  BitstreamDataCheck->setObjectName(QStringLiteral("BitstreamDataCheck"));
  BitstreamDataCheck->setFocusPolicy(Qt::NoFocus);
  BitstreamDataCheck->setContentsMargins(8, 0, 8, 0);
  BitstreamDataCheck->setToolTip(
      QStringLiteral("Off: the whole file goes to the flash as raw bytes, header and all, by the four offsets.\n"
                     "On: only the configuration data after the header, from Flash Start."));
  BitstreamDataCheck->setVisible(false);
  MainLayout->insertWidget(MainLayout->indexOf(KeepRestCheck) + 1, BitstreamDataCheck);
  connect(BitstreamDataCheck, &QCheckBox::toggled, this, [this] { BitstreamDataCheckClick(); });
}

bool TMainForm::ImageMode() const {
  if (!FImage) return false;
  const flash::ImageFormat format = FImage->image.format;
  return carriesAddresses(format) || (format == flash::ImageFormat::Bitstream && BitstreamDataCheck->isChecked());
}

void TMainForm::LoadFile(const QString& name) {
  flash::ImageFile file = flash::readImageFileByContent(platform::nativeName(name).toStdString());
  const flash::ImageFormat format = file.image.format;
  if (format == flash::ImageFormat::Raw) {
    FData = std::move(file.content);
    FileLabel->setText(name);
    QString about = platform::hexText(FData.size(), 1) + " B";
    if (file.lastWriteUtc) about += ", " + platform::dateTimeText(*file.lastWriteUtc);
    AboutFileLabel->setText(about);
    OffsetEditChange();
    return;
  }
  // An image that cannot go to the flash at its own addresses is refused
  // here, with the reset of Open in force; a bitstream's data is placed only
  // when asked for.
  const flash::Image own = carriesAddresses(format) ? flash::placeImageFile(file, {}, WindowNames) : file.image;
  const QString summary = flash::imageSummary(own);
  FData = file.content;
  FImage = std::move(file);
  FileLabel->setText(name);
  AboutFileLabel->setText(summary);
  QString about = summary;
  if (FImage->lastWriteUtc) about += "\n" + platform::dateTimeText(*FImage->lastWriteUtc);
  AboutFileLabel->setToolTip(about);
  Log(QFileInfo(name).fileName() + ": " + summary);
  if (carriesAddresses(format)) {
    EnterImageOffsets(*own.lowestAddress(), *own.highestAddress());
  } else {
    const QSignalBlocker quiet(BitstreamDataCheck);
    BitstreamDataCheck->setChecked(false);
    BitstreamDataCheck->setEnabled(FImage->image.byteCount() > 0);
    BitstreamDataCheck->setVisible(true);
  }
  OffsetEditChange();
}

void TMainForm::BitstreamDataCheckClick() {
  if (FImage && FImage->image.format == flash::ImageFormat::Bitstream && BitstreamDataCheck->isChecked()) {
    EnterImageOffsets(0, FImage->image.byteCount() - 1);
  } else {
    LeaveImageOffsets();
  }
  OffsetEditChange();
}

void TMainForm::EnterImageOffsets(int64_t lowest, int64_t highest) {
  QLineEdit* edits[4];
  offsetEdits(*this, edits);
  if (!savedOffsets_) {
    SavedOffsets saved;
    for (QLineEdit* edit : edits) {
      saved.texts.push_back(edit->text());
      saved.palettes.push_back(edit->palette());
    }
    savedOffsets_ = std::move(saved);
  }
  const QString own = platform::hexText(static_cast<uint64_t>(lowest), 1);
  setQuietly(FileStartEdit, own);
  setQuietly(FileEndEdit, platform::hexText(static_cast<uint64_t>(highest), 1));
  setQuietly(FlashStartEdit, own);
  for (QLineEdit* edit : {FileStartEdit, FileEndEdit, FlashEndEdit}) edit->setReadOnly(true);
  FileStartEdit->setToolTip(QStringLiteral("The image's lowest address, as its file gives it (read only)"));
  FileEndEdit->setToolTip(QStringLiteral("The image's highest address, as its file gives it (read only)"));
  FlashStartEdit->setToolTip("Where the image's lowest byte goes; " + own +
                             " puts it at its own addresses. The gaps between its segments are left as they are.");
  FlashEndEdit->setToolTip(QStringLiteral("Where the image's highest byte goes (read only)"));
  OffsetLengthsLabel->setToolTip(QStringLiteral("The image's bytes and segments"));
}

void TMainForm::LeaveImageOffsets() {
  BitstreamDataCheck->setVisible(false);
  if (!savedOffsets_) return;
  QLineEdit* edits[4];
  offsetEdits(*this, edits);
  for (std::size_t k = 0; k < 4; ++k) {
    setQuietly(edits[k], savedOffsets_->texts[k]);
    edits[k]->setPalette(savedOffsets_->palettes[k]);
    edits[k]->setReadOnly(false);
    edits[k]->setToolTip({});
  }
  OffsetLengthsLabel->setToolTip({});
  savedOffsets_.reset();
}

flash::Image TMainForm::PlacedImage(int32_t flashStart) const {
  flash::ImagePlacement placement;
  if (FImage->image.format == flash::ImageFormat::Bitstream) {
    placement.flashStart = flashStart;
  } else {
    placement.flashOffset = int64_t{flashStart} - FImage->image.lowestAddress().value_or(0);
  }
  return flash::placeImageFile(*FImage, placement, WindowNames);
}

// The image's offset check: only Flash Start is typed; it passes when it is
// a flash offset and the image, moved there, fits the flash.
void TMainForm::ImageOffsetCheck() {
  OffsetLengthsLabel->clear();
  bool passed = true;
  setToldColors(FileStartEdit);
  setToldColors(FileEndEdit);
  const int32_t flashStart = ValidateOffsetEdit(FlashStartEdit, board::FlashSize, passed);
  const int64_t lowest = FImage->image.lowestAddress().value_or(0);
  const int64_t highest = FImage->image.highestAddress().value_or(-1);
  const bool bitstream = FImage->image.format == flash::ImageFormat::Bitstream;
  const int64_t span = bitstream ? FImage->image.byteCount() - 1 : highest - lowest;
  if (passed) {
    setQuietly(FlashEndEdit, platform::hexText(static_cast<uint64_t>(int64_t{flashStart} + span), 1));
    try {
      const flash::Image placed = PlacedImage(flashStart);
      const auto segments = static_cast<int64_t>(placed.segments.size());
      // Decimal, as the log's summary of the image counts its bytes.
      OffsetLengthsLabel->setText(platform::decimalText(placed.byteCount()) + " bytes, " +
                                  platform::decimalText(segments) + (segments == 1 ? " segment" : " segments"));
      setToldColors(FlashEndEdit);
    } catch (const platform::UserError& refusal) {
      // Past the end of the flash: Flash End says where the image would end.
      passed = false;
      setAlarmColors(FlashEndEdit);
      OffsetLengthsLabel->setText(QStringLiteral("past ") + platform::hexText(board::FlashSize - 1, 5));
      OffsetLengthsLabel->setToolTip(refusal.windowText());
    }
    OffsetLengthsLabel->setVisible(true);
  } else {
    setQuietly(FlashEndEdit, QString());
    setToldColors(FlashEndEdit);
    OffsetLengthsLabel->setVisible(false);
  }
  setLabelColors(OffsetLengthsLabel, passed);
  UpdateUploadButton();
}

// An image's upload in the described manner: the sectors its segments touch
// are erased (or the chip), then each segment is programmed at its addresses
// with the byte loop; the gaps are not written. With Keep the rest, the write
// engine writes the segments and keeps every other byte.
void TMainForm::UploadImage() {
  const board::BoardIndex index = SelectedBoard();
  if (index == -1) throw platform::UserError(QStringLiteral("No device selected."));
  FDelayTicks = board::delayTicks(DelayEdit->text(), FTicksPerSecond);
  const bool preRead = PreReadCheck->isChecked();
  const bool verify = VerifyCheck->isChecked();
  const int32_t flashStart = platform::hexOffset(FlashStartEdit->text());
  if (!flash::offsetInside(flashStart, board::FlashSize)) {
    throw platform::UserError("Flash Start " + FlashStartEdit->text() + " lies outside the flash");
  }
  const flash::Image placed = PlacedImage(flashStart);
  const flash::Segments& segments = placed.segments;

  LogMemo->clear();
  Log(QFileInfo(FileLabel->text()).fileName() + ": " + flash::imageSummary(placed));
  const QStringList arguments =
      QStringList{"flash-start=0x" + platform::hexText(static_cast<uint32_t>(flashStart), 5)} +
      UploadArguments(preRead, verify);
  if (KeepRestCheck->isChecked()) {
    UploadKeepingTheRest(index, segments, preRead, FDelayTicks, arguments);
    return;
  }
  const int64_t count = placed.byteCount();
  QStringList sectorNames;
  for (const int32_t sector : flash::sectorNumbersOf(segments)) sectorNames << platform::decimalText(sector);
  const QString plan =
      (EraseTechniqueIndex() == 0 ? "erase sectors " + sectorNames.join(", ") : QStringLiteral("erase the chip")) +
      ", program " + platform::decimalText(count) + " bytes in " +
      platform::decimalText(static_cast<int64_t>(segments.size())) + (segments.size() == 1 ? " segment" : " segments");
  UploadDescribed(index, segments, preRead, verify, arguments, plan, [](const flash::Segment& segment) {
    return "Writing " + platform::decimalText(static_cast<int64_t>(segment.bytes.size())) + " bytes to " +
           platform::hexText(segment.address, 5) + ".." + platform::hexText(segment.end() - 1, 5) + "…";
  });
}

}  // namespace gui
