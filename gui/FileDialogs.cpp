/*
 * Asks for a file to open or save and leaves the choice in fileName, returning false when there is
 * none. An installed script answers in place of the Qt dialog and skips the suffix and read-only
 * handling.
 */
#include "gui/FileDialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace gui {
namespace {

FileDialog::Script& script() {
  static FileDialog::Script current;
  return current;
}

}  // namespace

FileDialog::FileDialog(Kind kind, QString title, QWidget* parent)
    : kind_(kind), title_(std::move(title)), parent_(parent) {}

FileDialog::Script FileDialog::setScript(Script replacement) {
  Script previous = std::move(script());
  script() = std::move(replacement);
  return previous;
}

bool FileDialog::Execute() {
  if (script()) {
    const std::optional<QString> chosen = script()(*this);
    if (!chosen) return false;
    fileName = *chosen;
    return true;
  }
  QFileDialog dialog(parent_, title_, initialDir, AllFilesFilter);
  // setNameFilters replaces the constructor's filter, so the all-files entry is listed again,
  // first.
  if (!typeFilters.isEmpty()) dialog.setNameFilters(QStringList{AllFilesFilter} + typeFilters);
  dialog.setSizeGripEnabled(true);
  if (kind_ == Kind::Open) {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
  }
  // Only the name is preselected; the folder comes from initialDir.
  if (!fileName.isEmpty()) dialog.selectFile(QFileInfo(fileName).fileName());
  for (;;) {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    QString chosen = dialog.selectedFiles().constFirst();
    const QString filter = dialog.selectedNameFilter();
    if (typeFilters.contains(filter) && QFileInfo(chosen).suffix().isEmpty()) {
      // "Intel HEX (*.hex *.mcs)": the first pattern's suffix.
      const QString first = filter.section('(', -1).section(' ', 0, 0);
      // Drops the star: "*.hex" gives ".hex", so "boot" becomes "boot.hex".
      if (first.startsWith(QStringLiteral("*."))) chosen += first.mid(1);
    }
    const QFileInfo info(chosen);
    // Tested after the suffix is added, on the name that will be returned. A read-only target
    // shows the same dialog again instead of ending the call.
    if (kind_ == Kind::Save && info.exists() && !info.isWritable()) {
      QMessageBox::warning(&dialog, title_, QString("%1 is read-only.\nChoose another name.").arg(chosen));
      continue;
    }
    fileName = chosen;
    return true;
  }
}

}  // namespace gui
