/*
 * Edits a plain-text log through its document and repaints the viewport before returning.
 */
#include "gui/LogView.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>

namespace gui {

void appendLogLine(QPlainTextEdit* log, const QString& text) {
  log->appendPlainText(text);
  log->viewport()->repaint();
}

void replaceLogLine(QPlainTextEdit* log, int line, const QString& text) {
  QTextCursor cursor(log->document()->findBlockByNumber(line));
  // Selects up to the block's end but not its separator, so the next line stays separate.
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  cursor.insertText(text);
  log->viewport()->repaint();
}

}  // namespace gui
