#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <memory>

#include "gui/FileDialogs.h"
#include "map/MapData.h"

namespace gui {

// The map itself, drawn to the widget's size; hovering a cell shows its
// report line.
class TDelayMapView : public QWidget {
  Q_OBJECT

 public:
  explicit TDelayMapView(QWidget* parent = nullptr);

  void SetMap(std::shared_ptr<const delaymap::DelayMapData> map);
  // What the tooltip shows at a point of the widget: the cell's report line
  // under its row heading, or nothing off the cells.
  QString ToolTipAt(QPoint point) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  std::shared_ptr<const delaymap::DelayMapData> map_;
};

// "Delay Map": the last completed analysis run as a map, the pooled fit in a
// line under it, and Save… for PNG, SVG or CSV by the file name's extension.
// Modeless, owned by the analysis window; a new run replaces its map.
class TDelayMapForm : public QWidget {
  Q_OBJECT

 public:
  explicit TDelayMapForm(QWidget* parent = nullptr);

  gui::FileDialog SaveEm;
  TDelayMapView* MapView;
  QLabel* FitLabel;
  QPushButton* SaveButton;
  std::shared_ptr<const delaymap::DelayMapData> FMap;

  void SetMap(std::shared_ptr<const delaymap::DelayMapData> map);
  // Asks for a file name and saves the map; the extension picks the format.
  void SaveButtonClick();
};

}  // namespace gui
