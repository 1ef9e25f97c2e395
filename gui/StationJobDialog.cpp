/*
 * Lets the user edit a station job in a form and writes it to a job file. A job is copied into the
 * fields by showJob, and jobFromFields builds a job back from them, so the two must treat each
 * field the same way. The job being edited stays in job_, which supplies whatever the fields don't
 * show and the path to save to; opening another file replaces it. Bad input is reported by
 * throwing UserError, which save turns into text inside the dialog, leaving it open for
 * correction.
 */
#include "gui/StationJobDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "board/FlashProtocol.h"
#include "flash/OptionValues.h"
#include "gui/ErrorBox.h"
#include "gui/FileDialogs.h"
#include "platform/NumberParse.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace gui {

namespace {

const QString JobFilter = QStringLiteral("Job files (*.vfjob)");

// No value becomes an empty field, which addressField reads back as no value, so an unset address
// survives being shown and saved. A value of 4096 shows as 0x1000.
QString hexField(std::optional<int64_t> value) {
  return value ? "0x" + platform::hexText(static_cast<uint64_t>(*value), 1) : QString();
}

// An optional flash address or offset, read as the command line reads it.
std::optional<int64_t> addressField(const QLineEdit* edit, const QString& name) {
  const QString text = edit->text().trimmed();
  if (text.isEmpty()) return std::nullopt;
  // The upper bound is the last byte of flash, so FlashSize itself is refused. The file start,
  // file end and move fields go through the same bounds.
  const flash::OptionValue<int64_t> v = flash::numberInBounds(text.toStdString(), 0, board::FlashSize - 1);
  if (!v.value) throw platform::UserError(name + ": " + QString::fromStdString(v.error));
  return v.value;
}

// Unlike addressField, this has no meaning for a blank field and sets no bounds: the trimmed text
// goes to the parser as it is, and text the parser refuses becomes an error that names the field
// and quotes the entry.
uint64_t numberField(const QLineEdit* edit, const QString& name) {
  const std::optional<int64_t> v = platform::parseNumber(edit->text().trimmed().toStdString());
  if (!v) {
    throw platform::UserError(name + ": " +
                              QString::fromStdString(flash::quoted(edit->text().trimmed().toStdString())) +
                              " is not a number" + QString::fromStdString(flash::NumberHint));
  }
  return static_cast<uint64_t>(*v);
}

}  // namespace

// Builds the widgets first and fills them last, since showJob writes to nearly all of them. With
// no job given, a default write job is shown but job_ stays empty, so the first save has no path
// and must ask for one.
StationJobDialog::StationJobDialog(const std::optional<flash::JobFile>& job, QWidget* parent)
    : QDialog(parent), job_(job) {
  setWindowTitle(QStringLiteral("Station job"));
  auto* top = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  NameEdit = new QLineEdit(this);
  form->addRow("Name", NameEdit);
  auto* imageRow = new QHBoxLayout;
  ImageEdit = new QLineEdit(this);
  ImageButton = new QPushButton(QStringLiteral("Image…"), this);
  imageRow->addWidget(ImageEdit, 1);
  imageRow->addWidget(ImageButton);
  form->addRow("Image", imageRow);
  FileStartEdit = new QLineEdit(this);
  FileEndEdit = new QLineEdit(this);
  FlashStartEdit = new QLineEdit(this);
  OffsetEdit = new QLineEdit(this);
  // Blank is a valid entry in these four: it is stored as no value.
  for (QLineEdit* e : {FileStartEdit, FileEndEdit, FlashStartEdit, OffsetEdit})
    e->setPlaceholderText("as the image has it");
  form->addRow("File start", FileStartEdit);
  form->addRow("File end", FileEndEdit);
  form->addRow("Flash start", FlashStartEdit);
  form->addRow("Move image by", OffsetEdit);
  EraseCombo = new QComboBox(this);
  // The order matters: showJob and jobFromFields take index 1 to mean chip erase.
  EraseCombo->addItems({"sector", "chip"});
  form->addRow("Erase", EraseCombo);
  KeepRestCheck = new QCheckBox(QStringLiteral("Keep the rest of each sector"), this);
  form->addRow(QString(), KeepRestCheck);
  VerifyCheck = new QCheckBox(QStringLiteral("Verify"), this);
  // A number is committed only once its board read back the image and the
  // number: a job always verifies, and the box says so.
  VerifyCheck->setEnabled(false);
  VerifyCheck->setToolTip(QStringLiteral("A station job always verifies what it wrote."));
  form->addRow(QString(), VerifyCheck);
  DelayEdit = new QLineEdit(this);
  form->addRow("Delay (µs)", DelayEdit);
  top->addLayout(form);

  SerialGroup = new QGroupBox(QStringLiteral("Serial number"), this);
  // Unchecking the group disables its fields, and jobFromFields then leaves the serial rule out of
  // the job.
  SerialGroup->setCheckable(true);
  auto* serial = new QFormLayout(SerialGroup);
  SerialAddressEdit = new QLineEdit(SerialGroup);
  serial->addRow("Address", SerialAddressEdit);
  SerialBytesSpin = new QSpinBox(SerialGroup);
  SerialBytesSpin->setRange(1, 8);
  serial->addRow("Bytes", SerialBytesSpin);
  SerialFormatCombo = new QComboBox(SerialGroup);
  // The index is cast to and from flash::SerialFormat, so the items must stand in the order of
  // that enum's values.
  SerialFormatCombo->addItems({"le", "be", "ascii"});
  serial->addRow("Format", SerialFormatCombo);
  SerialFirstEdit = new QLineEdit(SerialGroup);
  SerialLastEdit = new QLineEdit(SerialGroup);
  SerialStepEdit = new QLineEdit(SerialGroup);
  serial->addRow("First", SerialFirstEdit);
  serial->addRow("Last", SerialLastEdit);
  serial->addRow("Step", SerialStepEdit);
  LedgerEdit = new QLineEdit(SerialGroup);
  LedgerEdit->setPlaceholderText("beside the job file");
  serial->addRow("Ledger", LedgerEdit);
  top->addWidget(SerialGroup);

  ProblemLabel = new QLabel(this);
  ProblemLabel->setObjectName("ProblemLabel");
  ProblemLabel->setWordWrap(true);
  ProblemLabel->setStyleSheet("color: maroon");
  top->addWidget(ProblemLabel);

  auto* buttons = new QDialogButtonBox(this);
  OpenButton = buttons->addButton(QStringLiteral("Open…"), QDialogButtonBox::ActionRole);
  SaveButton = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
  SaveAsButton = buttons->addButton(QStringLiteral("Save As…"), QDialogButtonBox::ActionRole);
  buttons->addButton(QDialogButtonBox::Cancel);
  top->addWidget(buttons);
  // Only rejected is connected on the box, not accepted: Save closes the dialog through save(),
  // which calls accept() once the file is written, so a failed save keeps it open.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(SaveButton, &QPushButton::clicked, this, [this] { save(false); });
  connect(SaveAsButton, &QPushButton::clicked, this, [this] { save(true); });
  // Loading a job can throw and openOther catches nothing itself, so it runs inside guarded; an
  // exception must not leave a Qt slot. save() has its own handler.
  connect(OpenButton, &QPushButton::clicked, this, [this] { guarded([this] { openOther(); }); });
  connect(ImageButton, &QPushButton::clicked, this, [this] { chooseImage(); });

  if (job_) {
    showJob(*job_);
  } else {
    flash::JobFile fresh;
    fresh.request.op = flash::JobOp::Write;
    showJob(fresh);
    SerialGroup->setChecked(false);
  }
}

void StationJobDialog::showJob(const flash::JobFile& job) {
  const flash::JobRequest& r = job.request;
  NameEdit->setText(job.name);
  ImageEdit->setText(QString::fromStdString(r.file));
  FileStartEdit->setText(hexField(r.fileStart));
  FileEndEdit->setText(hexField(r.fileEnd));
  FlashStartEdit->setText(hexField(r.flashStart));
  OffsetEdit->setText(hexField(r.flashOffset));
  EraseCombo->setCurrentIndex(r.chipErase ? 1 : 0);
  // The box is the inverse of the stored flag; jobFromFields inverts it back.
  KeepRestCheck->setChecked(!r.discardRest);
  // Set whatever the job says. As the box is disabled, a job loaded with verify off is saved with
  // it on.
  VerifyCheck->setChecked(true);
  DelayEdit->setText(QString::fromStdString(r.delay));
  SerialGroup->setChecked(job.serial.has_value());
  // Without a serial rule, the default one fills bytes, format, step and ledger, while address,
  // first and last stay blank for the user to enter.
  const flash::SerialRule s = job.serial.value_or(flash::SerialRule{});
  SerialAddressEdit->setText(job.serial ? "0x" + platform::hexText(s.address, 5) : QString());
  SerialBytesSpin->setValue(s.bytes);
  SerialFormatCombo->setCurrentIndex(static_cast<int>(s.format));
  SerialFirstEdit->setText(job.serial ? QString::number(s.first) : QString());
  SerialLastEdit->setText(job.serial ? QString::number(s.last) : QString());
  SerialStepEdit->setText(QString::number(s.step));
  LedgerEdit->setText(s.ledger);
  ProblemLabel->clear();
}

flash::JobFile StationJobDialog::jobFromFields() const {
  // Starting from the loaded job keeps the values that have no field here.
  flash::JobFile job = job_.value_or(flash::JobFile{});
  job.version = 1;
  job.name = NameEdit->text().trimmed();
  flash::JobRequest& r = job.request;
  r.op = flash::JobOp::Write;
  // A cycle names its boards: the job file holds none.
  r.boards.reset();
  const QString image = ImageEdit->text().trimmed();
  if (image.isEmpty()) throw platform::UserError(QStringLiteral("Image: no file chosen"));
  // A relative name is resolved against the process's current directory, so the job gets a full
  // path.
  r.file = QFileInfo(image).absoluteFilePath().toStdString();
  r.fileStart = addressField(FileStartEdit, "File start");
  r.fileEnd = addressField(FileEndEdit, "File end");
  r.flashStart = addressField(FlashStartEdit, "Flash start");
  r.flashOffset = addressField(OffsetEdit, "Move image by");
  r.chipErase = EraseCombo->currentIndex() == 1;
  r.discardRest = !KeepRestCheck->isChecked();
  r.verify = VerifyCheck->isChecked();
  const std::string delay = DelayEdit->text().trimmed().toStdString();
  if (std::string problem = flash::delayTextProblem(delay, false); !problem.empty()) {
    throw platform::UserError("Delay: " + QString::fromStdString(problem));
  }
  if (std::string problem = flash::delayBoundProblem(delay); !problem.empty()) {
    throw platform::UserError("Delay: " + QString::fromStdString(problem));
  }
  r.delay = delay;
  // Returning here skips the serial fields unread, so leftover text in them cannot block the save.
  if (!SerialGroup->isChecked()) {
    job.serial.reset();
    return job;
  }
  flash::SerialRule s;
  const std::optional<int64_t> address = addressField(SerialAddressEdit, "Serial address");
  // A blank address is an error here, unlike the flash fields, because the number needs a place to
  // be written.
  if (!address) throw platform::UserError(QStringLiteral("Serial address: none given"));
  s.address = static_cast<uint32_t>(*address);
  s.bytes = SerialBytesSpin->value();
  s.format = static_cast<flash::SerialFormat>(SerialFormatCombo->currentIndex());
  s.first = numberField(SerialFirstEdit, "Serial first");
  s.last = numberField(SerialLastEdit, "Serial last");
  s.step = numberField(SerialStepEdit, "Serial step");
  s.ledger = LedgerEdit->text().trimmed();
  job.serial = s;
  return job;
}

// Returns true only once the file is written. A cancelled file dialog or an exception returns
// false with the fields as the user left them.
bool StationJobDialog::save(bool chooseFile) {
  try {
    flash::JobFile job = jobFromFields();
    QString path = job_ ? job_->path : QString();
    if (chooseFile || path.isEmpty()) {
      FileDialog dialog(FileDialog::Kind::Save, QStringLiteral("Save job"), this);
      dialog.typeFilters = {JobFilter};
      dialog.fileName = path.isEmpty() ? QStringLiteral("station.vfjob") : QFileInfo(path).fileName();
      if (!path.isEmpty()) dialog.initialDir = QFileInfo(path).absolutePath() + '/';
      if (!dialog.Execute()) return false;
      path = dialog.fileName;
    }
    // This has to wait until the path is chosen, as both branches build on it. For /jobs/a.b.vfjob
    // an empty ledger becomes /jobs/a.b.ledger, because completeBaseName drops only the last
    // suffix.
    if (job.serial && job.serial->ledger.isEmpty()) {
      // The default ledger lies beside the job file, named after it.
      const QFileInfo file(path);
      job.serial->ledger = file.absoluteDir().filePath(file.completeBaseName() + ".ledger");
    } else if (job.serial && QFileInfo(job.serial->ledger).isRelative()) {
      // Relative to the job file's directory, not the current one: n.ledger saved with
      // /jobs/a.vfjob becomes /jobs/n.ledger. An absolute path is kept, also under Save As.
      job.serial->ledger = QFileInfo(path).absoluteDir().filePath(job.serial->ledger);
    }
    flash::saveJobFile(job, path);
    // Set after the write succeeded and before accept() ends the dialog, so it names a written
    // file by the time the dialog reports acceptance.
    savedPath_ = path;
    accept();
    return true;
  } catch (const std::exception& e) {
    ProblemLabel->setText(errorBoxText(QString::fromUtf8(e.what())));
    return false;
  }
}

void StationJobDialog::openOther() {
  FileDialog dialog(FileDialog::Kind::Open, QStringLiteral("Open job"), this);
  dialog.typeFilters = {JobFilter};
  if (!dialog.Execute()) return;
  // If loading throws, job_ and the fields keep their old contents. On success the new job
  // replaces any unsaved edits, and Save then uses its path.
  job_ = flash::loadJobFile(dialog.fileName);
  showJob(*job_);
}

void StationJobDialog::chooseImage() {
  FileDialog dialog(FileDialog::Kind::Open, QStringLiteral("Choose the image"), this);
  // Starts in the current image's folder; cancelling leaves the field untouched.
  if (!ImageEdit->text().isEmpty()) dialog.initialDir = QFileInfo(ImageEdit->text()).absolutePath() + '/';
  if (dialog.Execute()) ImageEdit->setText(dialog.fileName);
}

}  // namespace gui
