#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QWidget;

namespace gui {

// A modal file dialog that remembers its settings between uses, in the
// manner of the windows' OpenEm and SaveEm: title, filter, initial folder and
// a file name that survives from one Execute to the next.
class FileDialog {
 public:
  enum class Kind { Open, Save };

  // Every dialog of this tool offers one filter that matches every file, also
  // names without a dot.
  static inline const QString AllFilesFilter = QStringLiteral("All Files(*.*) (*)");

  FileDialog(Kind kind, QString title, QWidget* parent = nullptr);

  Kind kind() const { return kind_; }
  const QString& title() const { return title_; }

  QString fileName;    // the name proposed, and after Execute the full path chosen
  QString initialDir;  // the folder the dialog opens in, with a trailing '/'
  // Filters offered after AllFilesFilter, such as "Intel HEX (*.hex *.mcs)".
  // A name chosen under one of them without a suffix gets its first one.
  QStringList typeFilters;

  // Shows the dialog; true when the user confirmed a file, which is then in
  // fileName. An open dialog accepts only existing files; a save dialog asks
  // before replacing a file and refuses a read-only one.
  bool Execute();

  // Tests answer dialogs with a script: it receives the dialog (title,
  // proposed name, folder) and returns the chosen path, or nothing to cancel.
  using Script = std::function<std::optional<QString>(const FileDialog&)>;
  static Script setScript(Script script);

 private:
  Kind kind_;
  QString title_;
  QWidget* parent_;
};

}  // namespace gui
