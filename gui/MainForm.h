#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "analysis/TestFill.h"
#include "board/Board.h"
#include "board/FlashOperations.h"
#include "board/FlashProtocol.h"
#include "flash/ImageFile.h"
#include "flash/SectorImage.h"
#include "gui/FileDialogs.h"
#include "gui/JobRunner.h"
#include "platform/Clock.h"
#include "ui_MainForm.h"

class QCheckBox;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace gui {

class TTemporalForm;

// The main window: pick a board, load a file, choose the file and flash
// ranges, upload or download. The controls keep the names of the form
// description (DeviceCombo, UploadButton, …) and the handlers the names of
// their events. A handler reads its controls, calls the board layer and
// logs; errors reach the user through the error box.
class TMainForm : public QWidget, public Ui::MainForm {
  Q_OBJECT

 public:
  // The board library must outlive the window. debugDev adds the "?" entry.
  TMainForm(board::Board& board, bool debugDev, QWidget* parent = nullptr);
  ~TMainForm() override;

  FileDialog OpenEm;
  FileDialog SaveEm;

  int64_t FTicksPerSecond = 0;
  int64_t FDelayTicks = 0;
  std::vector<uint8_t> FData;

  // Appends one line to the log and shows it at once, also while a handler
  // keeps the event loop waiting.
  void Log(const QString& text);

  // Event handlers, entered through the error guard by their signals; tests
  // may call them directly (errors then propagate).
  void FormCreate();
  void FormDestroy();
  void OffsetsPanelResize();
  void OpenButtonClick();
  void OffsetEditChange();
  void UpdateUploadButton();
  void UploadButtonClick();
  void DownloadButtonClick();
  // After Upload was refused over a pending journal: offers to recover the
  // selected board on the spot.
  void OfferRecovery();
  // Once the window shows: logs, for each board of the list, the journals
  // pending for it and a last job that did not end (from the windows'
  // record), and offers to recover each board with journals pending.
  void ReportUnfinishedJobs();
  // Ctrl+F9 while sector erase is selected opens the analysis window, once
  // per run. key is the key code, set to 0 when the key is consumed; shift
  // the modifiers held.
  void FormKeyDown(int& key, Qt::KeyboardModifiers shift);

  // Which erase technique is selected: 0 sector erase, 1 whole chip.
  int EraseTechniqueIndex() const;

  // The analysis window, once Ctrl+F9 has opened it.
  TTemporalForm* TemporalForm() const { return temporalForm_.get(); }

  // The board work of Upload and Download runs on the board thread; the
  // handlers wait for it here while the window stays alive.
  JobRunner* Jobs;
  JobPanel* JobPanel1;
  // Off: Upload erases whole sectors as it always did. On: the write engine
  // plans each sector and puts back what lies outside the range.
  QCheckBox* KeepRestCheck;

  // --- image files ----------------------------------------------------------
  // The loaded file read as an image when its content is one (Intel HEX,
  // S-records, a bitstream with its header); nothing for a raw file. FData
  // holds the file's bytes either way. A HEX or S-record image goes to its
  // own addresses, Flash Start moving it; a bitstream goes as raw bytes, or
  // with BitstreamDataCheck ticked as its configuration data only.
  std::optional<flash::ImageFile> FImage;
  QCheckBox* BitstreamDataCheck;
  void BitstreamDataCheckClick();
  // Whether Upload programs FImage's segments rather than a file range.
  bool ImageMode() const;

  // --- the selected board's calibration -------------------------------------
  // Shown only while the selected board has a profile: its recommended read
  // delay and date, and a button that puts that delay into DelayEdit.
  QLabel* CalibrationLabel;
  QPushButton* UseCalibratedDelayButton;
  void UpdateCalibratedDelay();
  void UseCalibratedDelayButtonClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // A local file dropped anywhere on the window is opened as Open opens the
  // file chosen in its dialog.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  int32_t ValidateOffsetEdit(QLineEdit* edit, int32_t limit, bool& passed);
  bool SelectEraseTechniqueByArrow(QObject* watched, const QKeyEvent& key);
  void KeepEraseTechniqueTabStop();
  board::FlashLink link(board::BoardIndex index);
  // The device ID the device list gave for the board at the start; none for
  // an index past the list (the debug entry).
  std::optional<uint32_t> listedDeviceId(board::BoardIndex index) const;
  board::BoardIndex SelectedBoard() const;
  void FillDeviceList();
  // What the windows' record names the board by; the list's reading.
  QString BoardName(board::BoardIndex index) const;
  // The record's settings of an upload: "name=value" of what it read.
  QStringList UploadArguments(bool preRead, bool verify) const;
  // Logs a line from any thread (the record's warnings).
  std::function<void(const QString&)> LogFromAnyThread();
  double CycleSeconds(int64_t delayTicks) const;

  // Open without its dialog: the reset, then the file (Open's second half).
  void ResetFile();
  void OpenDroppedFile(const QString& name);
  // The project's settings remembered across starts (see WindowSettings).
  void RestoreSettings();
  void RememberFolder(const char* key, const QString& fileName);
  QString SaveBackup(std::span<const uint8_t> backup, const std::optional<board::VerifyResult>& verified);
  void ReportVerify(const board::VerifyResult& verified);
  // arguments: the record's settings of the upload (UploadArguments and its
  // ranges); plan: the record's summary of the work; writingLine: the log's
  // line as a segment's programming begins.
  void UploadDescribed(board::BoardIndex index, const flash::Segments& segments, bool preRead, bool verify,
                       const QStringList& arguments, const QString& plan,
                       const std::function<QString(const flash::Segment&)>& writingLine);
  // arguments: the record's settings of the upload (UploadArguments and its
  // ranges).
  void UploadKeepingTheRest(board::BoardIndex index, const flash::Segments& image, bool preRead, int64_t delayTicks,
                            const QStringList& arguments);

  void SetUpImageControls();
  void SetUpCalibratedDelay();
  // Open's reading of the chosen file into FData (and FImage), its labels
  // and log line, then the offset check.
  void LoadFile(const QString& name);
  // The offsets of an image spanning lowest..highest at its own addresses:
  // the file edits and Flash End read only, Flash Start where it goes.
  // Leaving gives the edits back their texts and colours from before.
  void EnterImageOffsets(int64_t lowest, int64_t highest);
  void LeaveImageOffsets();
  void ImageOffsetCheck();
  // FImage as it goes to the flash with its lowest byte at flashStart;
  // throws the core's refusal.
  flash::Image PlacedImage(int32_t flashStart) const;
  void UploadImage();

  struct SavedOffsets {
    std::vector<QString> texts;
    std::vector<QPalette> palettes;
  };
  std::optional<SavedOffsets> savedOffsets_;
  // The device ID and name of each board in the list, read with its entry.
  std::vector<uint32_t> deviceIds_;
  std::vector<QString> boardNames_;

  board::Board& board_;
  bool debugDev_;
  bool keyHandlerInstalled_ = true;
  // The program's one generator and fill seed: the analysis window draws on
  // the main window's, so a run of the program is one sequence. Declared
  // before the analysis window, which holds it.
  analysis::FillRandom random_{platform::clock()};
  std::unique_ptr<TTemporalForm> temporalForm_;
};

}  // namespace gui
