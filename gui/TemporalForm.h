#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "analysis/TestFill.h"
#include "board/Board.h"
#include "board/FlashProtocol.h"
#include "gui/FileDialogs.h"
#include "gui/JobRunner.h"
#include "map/MapData.h"
#include "ui_TemporalForm.h"

class QCloseEvent;

namespace gui {

class TDelayMapForm;

// The read timing bench for one board: a 64 KiB test fill programmed into
// sector 7 (generated, loaded from a file or read back), and the delay
// analysis that probes it. Opened from the main window by Ctrl+F9.
class TTemporalForm : public QWidget, public Ui::TemporalForm {
  Q_OBJECT

 public:
  // random: the windows' generator and fill seed, shared with the main
  // window; it must outlive this one.
  TTemporalForm(board::Board& board, analysis::FillRandom& random, QWidget* parent = nullptr);
  ~TTemporalForm() override;

  gui::FileDialog SaveEm;
  gui::FileDialog OpenEm;

  int64_t FTicksPerSecond = 0;
  int64_t FMainDelayTicks = 0;
  int64_t FOffDelayTicks = 0;
  std::vector<uint8_t> FFill;
  board::BoardIndex FBoard = 0;
  // The board's name as the main window's list read it, for the windows'
  // record of this window's jobs.
  QString RecordedName;
  // The board's device ID as the main window's device list gave it: the
  // lock's key for the jobs that do not ask it. None: not in the list.
  std::optional<uint32_t> FDeviceId;
  // The map of the last analysis run that completed; none before.
  std::shared_ptr<const delaymap::DelayMapData> FDelayMap;
  // The "Delay Map" window, once Map… has opened it.
  TDelayMapForm* DelayMapForm = nullptr;

  // Event handlers, entered through the error guard by their signals; tests
  // may call them directly (errors then propagate).
  void FormCreate();
  void FormDestroy();
  void GenerateButtonClick();
  void UploadButtonClick();
  void DownloadButtonClick();
  void AnalyzeButtonClick();
  // Shows the last run's map in the "Delay Map" window.
  void MapButtonClick();
  // Calibrates the board's read delays with a fresh test fill in sector 7,
  // logs the certified settings and the recommendation, saves the board's
  // profile (as `vorlin-flash calibrate` does) and draws the run's map.
  void CalibrateButtonClick();
  // Beside Analyze; not a tab stop, so the window's keyboard path stays.
  QPushButton* CalibrateButton = nullptr;
  // After the fill's upload was refused over a pending journal: offers to
  // recover the board on the spot.
  void OfferRecovery();

 signals:
  // A calibration saved the profile of the board with this device ID.
  void profileSaved(uint32_t deviceId);

 public:
  // Erases sector 7, programs FFill into it, reads it back and reports;
  // false when the user stopped it (the log says what the sector holds).
  // fileName: where the fill comes from or goes, for the windows' record.
  bool UploadFill(const QString& fileName = {});

  uint8_t ReadTestByte(uint16_t offset);
  void WriteTestByte(uint16_t offset, uint8_t value);
  void WaitMainDelay();
  void WaitOffDelay();

  // The board work of every button runs on the board thread; the handlers
  // wait for it here while the window stays alive.
  JobRunner* Jobs;
  JobPanel* JobPanel1;

  // Adds a line at the end of the log and shows it at once.
  void Append(const QString& text);
  // Replaces the text of one log line in place and shows it at once.
  void ReplaceLine(int line, const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ConvertDelaySettings();
  // Writes FFill to the chosen file, then enables Analyze and says so.
  void SaveFill(const QString& fileName);
  board::FlashLink link();
  void SetUpCalibrateButton();
  // The board as the main window's list named it when it opened this one.
  QString boardText() const;

  board::Board& board_;
  analysis::FillRandom& random_;
};

}  // namespace gui
