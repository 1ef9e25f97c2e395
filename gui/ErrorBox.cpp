/*
 * Shows errors and yes/no questions through two replaceable presenters, message boxes by default.
 * Exceptions caught by guarded come to showCurrentException, which turns them into text for
 * showError.
 */
#include "gui/ErrorBox.h"

#include <QApplication>
#include <QMessageBox>
#include <new>

namespace gui {
namespace {

void showMessageBox(const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, QApplication::activeWindow());
  box.exec();
}

ErrorPresenter& presenter() {
  static ErrorPresenter current = showMessageBox;
  return current;
}

bool askWithMessageBox(const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, QApplication::activeWindow());
  box.setDefaultButton(QMessageBox::No);
  // Anything but Yes, closing the box included, counts as no.
  return box.exec() == QMessageBox::Yes;
}

QuestionPresenter& questionPresenter() {
  static QuestionPresenter current = askWithMessageBox;
  return current;
}

}  // namespace

bool askYesNo(const QString& question) { return questionPresenter()(ApplicationTitle, question); }

QuestionPresenter setQuestionPresenter(QuestionPresenter replacement) {
  QuestionPresenter previous = std::move(questionPresenter());
  // An empty replacement brings the message box back, so the presenter is never left uncallable.
  questionPresenter() = replacement ? std::move(replacement) : QuestionPresenter(askWithMessageBox);
  return previous;
}

QString errorBoxText(const QString& message) {
  // Compares character codes: a final "s" or "3" sorts after "." and gains one, while ")" and "!"
  // sort before it and do not.
  if (!message.isEmpty() && message.back() > QChar('.')) return message + '.';
  return message;
}

void showError(const QString& message) { presenter()(ApplicationTitle, errorBoxText(message)); }

ErrorPresenter setErrorPresenter(ErrorPresenter replacement) {
  ErrorPresenter previous = std::move(presenter());
  presenter() = replacement ? std::move(replacement) : ErrorPresenter(showMessageBox);
  return previous;
}

void showCurrentException() {
  try {
    // Rethrows the exception being handled, so this may be called only from inside a catch block.
    // bad_alloc must be caught before std::exception, its base.
    throw;
  } catch (const platform::UserError& e) {
    showError(e.windowText());
  } catch (const std::bad_alloc&) {
    showError(QStringLiteral("Out of memory"));
  } catch (const std::exception& e) {
    showError(QString::fromLocal8Bit(e.what()));
  } catch (...) {
    showError(QStringLiteral("Unexpected error"));
  }
}

}  // namespace gui
