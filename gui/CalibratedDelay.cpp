// The main window's calibrated delay: when the selected board has a profile
// (the one --delay auto reads), the window names it and offers its delay.
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "analysis/CalibrationText.h"
#include "analysis/Profile.h"
#include "gui/ErrorBox.h"
#include "gui/MainForm.h"
#include "platform/TextForms.h"
#include "platform/UserError.h"

namespace gui {
namespace {

// The board's profile for the selected entry; nothing for the "?" entry or
// no selection. Throws the core's error for a profile that cannot be read.
std::optional<analysis::Profile> profileOf(const std::vector<uint32_t>& deviceIds, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= deviceIds.size()) return std::nullopt;
  // Without a state folder (no HOME) there is nowhere a profile could be.
  try {
    analysis::profileFolder();
  } catch (const platform::UserError&) {
    return std::nullopt;
  }
  return analysis::findProfile(deviceIds[static_cast<std::size_t>(index)]);
}

}  // namespace

void TMainForm::SetUpCalibratedDelay() {
  // A row under the log, hidden while the board has no profile; its button
  // is the last tab stop, after Download, Keep the rest and Stop.
  auto* row = new QWidget(this);
  row->setObjectName(QStringLiteral("CalibrationRow"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 2, 8, 2);
  CalibrationLabel = new QLabel(row);
  CalibrationLabel->setObjectName(QStringLiteral("CalibrationLabel"));
  CalibrationLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  UseCalibratedDelayButton = new QPushButton(QStringLiteral("Use"), row);
  UseCalibratedDelayButton->setObjectName(QStringLiteral("UseCalibratedDelayButton"));
  UseCalibratedDelayButton->setToolTip(QStringLiteral("Puts the board's calibrated delay into the delay edit"));
  layout->addWidget(CalibrationLabel, 1);
  layout->addWidget(UseCalibratedDelayButton);
  row->setVisible(false);
  MainLayout->insertWidget(MainLayout->indexOf(Panel1), row);
  connect(UseCalibratedDelayButton, &QPushButton::clicked, this,
          [this] { gui::guarded([this] { UseCalibratedDelayButtonClick(); }); });
  connect(DeviceCombo, &QComboBox::currentIndexChanged, this, [this] { UpdateCalibratedDelay(); });
}

void TMainForm::UpdateCalibratedDelay() {
  QWidget* row = CalibrationLabel->parentWidget();
  const int index = DeviceCombo->currentIndex();
  std::optional<analysis::Profile> profile;
  try {
    profile = profileOf(deviceIds_, index);
  } catch (const platform::UserError& e) {
    // A profile is there but cannot be used: say so rather than hide it.
    CalibrationLabel->setText(QStringLiteral("Calibration unreadable"));
    CalibrationLabel->setToolTip(e.windowText());
    UseCalibratedDelayButton->setVisible(false);
    row->setVisible(true);
    return;
  }
  if (!profile) {
    row->setVisible(false);
    return;
  }
  const QString delay = analysis::calibrationDelayText(profile->recommendedUs);
  CalibrationLabel->setText("Calibrated: " + delay + " \u00B5s (" + profile->dateUtc.left(10) + ")");
  CalibrationLabel->setToolTip(
      "Board " + platform::decimalText(index) + " (device ID " + platform::hexText(profile->deviceId, 1) +
      ") was calibrated " + profile->dateUtc + " (" + analysis::profilePath(profile->deviceId) +
      "): its recommended read delay is " + delay +
      " \u00B5s. Use puts it into the delay edit; the board is not checked against the profile here, so after a "
      "change to the board calibrate again (Ctrl+F9, Calibrate).");
  UseCalibratedDelayButton->setVisible(true);
  row->setVisible(true);
}

void TMainForm::UseCalibratedDelayButtonClick() {
  // Read afresh: the profile may have changed since the label was set.
  const std::optional<analysis::Profile> profile = profileOf(deviceIds_, DeviceCombo->currentIndex());
  UpdateCalibratedDelay();
  if (!profile) throw platform::UserError(QStringLiteral("The selected board has no calibration"));
  const QString delay = analysis::calibrationDelayText(profile->recommendedUs);
  DelayEdit->setText(delay);
  Log("Delay set to " + delay + " \u00B5s, board " + platform::decimalText(DeviceCombo->currentIndex()) +
      "'s calibrated delay from " + analysis::profilePath(profile->deviceId) + " (calibrated " + profile->dateUtc +
      ").");
}

}  // namespace gui
