#pragma once

#include <QDialog>
#include <QString>
#include <optional>

#include "flash/JobFile.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace gui {

// Edits a job file and saves it: the image, where it goes, the erase, keep
// the rest, verify, the delay and the serial rule. What the fields say is
// read with the command line's value checks and saved only once the core's
// job-file checks take it; the reason for a refusal stays in the dialog.
class StationJobDialog : public QDialog {
  Q_OBJECT

 public:
  StationJobDialog(const std::optional<flash::JobFile>& job, QWidget* parent = nullptr);

  // The job as the fields say it; throws platform::UserError naming the
  // field that cannot be read.
  flash::JobFile jobFromFields() const;
  // Shows a job file's values in the fields.
  void showJob(const flash::JobFile& job);

  // Saves to the job's own file (Save) or a chosen one (Save As…, or Save
  // of a job that has none); accepts the dialog once saved. False, with the
  // reason shown, when the job was refused.
  bool save(bool chooseFile);
  const QString& savedPath() const { return savedPath_; }

  QLineEdit* NameEdit;
  QLineEdit* ImageEdit;
  QPushButton* ImageButton;
  QLineEdit* FileStartEdit;
  QLineEdit* FileEndEdit;
  QLineEdit* FlashStartEdit;
  QLineEdit* OffsetEdit;
  QComboBox* EraseCombo;
  QCheckBox* KeepRestCheck;
  QCheckBox* VerifyCheck;
  QLineEdit* DelayEdit;
  QGroupBox* SerialGroup;
  QLineEdit* SerialAddressEdit;
  QSpinBox* SerialBytesSpin;
  QComboBox* SerialFormatCombo;
  QLineEdit* SerialFirstEdit;
  QLineEdit* SerialLastEdit;
  QLineEdit* SerialStepEdit;
  QLineEdit* LedgerEdit;
  QLabel* ProblemLabel;
  QPushButton* OpenButton;
  QPushButton* SaveButton;
  QPushButton* SaveAsButton;

 private:
  void openOther();
  void chooseImage();

  std::optional<flash::JobFile> job_;
  QString savedPath_;
};

}  // namespace gui
