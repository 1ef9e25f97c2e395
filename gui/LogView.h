#pragma once

#include <QString>

class QPlainTextEdit;

namespace gui {

// A window's log. Operations run inside their handler without returning to
// the event loop, so every change is painted at once: the user sees each
// line as it comes, not all of them when the operation ends.
void appendLogLine(QPlainTextEdit* log, const QString& text);

// Replaces the text of one line (counted from 0) in place and shows it.
void replaceLogLine(QPlainTextEdit* log, int line, const QString& text);

}  // namespace gui
