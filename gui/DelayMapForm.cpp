/*
 * Shows a delay map in a window with its fit line and a save button. SetMap gives the form and its
 * view the same shared, read-only data, so what is drawn, hovered and saved agrees. No layout is
 * kept: painting and tooltips each work from the map and the widget's current size and font, and
 * so follow a resize.
 */
#include "gui/DelayMapForm.h"

#include <QHBoxLayout>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <QVBoxLayout>

#include "gui/ErrorBox.h"
#include "map/MapFiles.h"
#include "map/MapLayout.h"
#include "map/MapPainter.h"
#include "map/MapTexts.h"
#include "platform/Files.h"

namespace gui {

TDelayMapView::TDelayMapView(QWidget* parent) : QWidget(parent) {
  setMinimumSize(560, 340);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void TDelayMapView::SetMap(std::shared_ptr<const delaymap::DelayMapData> map) {
  map_ = std::move(map);
  update();
}

QString TDelayMapView::ToolTipAt(QPoint point) const {
  if (!map_) return {};
  // Must use the same size and font as paintEvent, or the cell found would not be the one drawn
  // under the pointer.
  return delaymap::DelayMapLayout(*map_, size(), font()).toolTipAt(point);
}

void TDelayMapView::paintEvent(QPaintEvent*) {
  if (!map_) return;
  QPainter painter(this);
  delaymap::renderDelayMap(painter, *map_, size(), font());
}

bool TDelayMapView::event(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QWidget::event(event);
  auto* help = static_cast<QHelpEvent*>(event);
  const QString text = ToolTipAt(help->pos());
  if (text.isEmpty()) {
    // Off the cells, a tooltip left from the last cell is taken down. The event still counts as
    // handled, so the base class does not see it.
    QToolTip::hideText();
    event->ignore();
  } else {
    QToolTip::showText(help->globalPos(), text, this);
  }
  return true;
}

TDelayMapForm::TDelayMapForm(QWidget* parent)
    : QWidget(parent, Qt::Window),
      SaveEm(gui::FileDialog::Kind::Save, QStringLiteral("Save Delay Map As…"), this),
      MapView(new TDelayMapView(this)),
      FitLabel(new QLabel(this)),
      SaveButton(new QPushButton(QStringLiteral("Save…"), this)) {
  setWindowTitle(QStringLiteral("Delay Map"));
  // An open map window does not keep the application running once its other windows are closed.
  setAttribute(Qt::WA_QuitOnClose, false);
  FitLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The curve's line is long: it wraps rather than widening the window.
  FitLabel->setWordWrap(true);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(FitLabel, 1);
  bottom->addWidget(SaveButton);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(MapView, 1);
  layout->addLayout(bottom);
  resize(960, 640);
  SaveEm.fileName = QStringLiteral("delay-map.png");
  SaveEm.initialDir = platform::currentDirectoryWithDelimiter();
  connect(SaveButton, &QPushButton::clicked, this, [this] { gui::guarded([this] { SaveButtonClick(); }); });
}

void TDelayMapForm::SetMap(std::shared_ptr<const delaymap::DelayMapData> map) {
  FMap = std::move(map);
  MapView->SetMap(FMap);
  FitLabel->setText(FMap ? delaymap::mapFitLine(*FMap) : QString());
}

void TDelayMapForm::SaveButtonClick() {
  // Without a map the dialog is not even shown; a cancelled dialog saves nothing.
  if (!FMap || !SaveEm.Execute()) return;
  delaymap::saveDelayMap(SaveEm.fileName, *FMap);
}

}  // namespace gui
