#pragma once

#include <QString>
#include <exception>
#include <functional>

#include "platform/UserError.h"

class QWidget;

namespace gui {

// The caption of every error box.
inline const QString ApplicationTitle = QStringLiteral("VorlinFlashUploader");

// The message as the error box shows it: "." added when the last character
// sorts after "." (so "Invalid floating point operation" gains one and
// "No device selected." keeps its own).
QString errorBoxText(const QString& message);

// Shows an error to the user: by default a critical message box with one OK
// button titled ApplicationTitle. Tests install their own presenter to read
// the message instead.
using ErrorPresenter = std::function<void(const QString& title, const QString& text)>;
void showError(const QString& message);
ErrorPresenter setErrorPresenter(ErrorPresenter presenter);

// Asks the user a yes/no question (a question box titled ApplicationTitle,
// No the default); tests install their own answer.
using QuestionPresenter = std::function<bool(const QString& title, const QString& text)>;
bool askYesNo(const QString& question);
QuestionPresenter setQuestionPresenter(QuestionPresenter presenter);

// Shows any exception escaping an event handler, so that no error is
// swallowed and none crosses the event loop.
void showCurrentException();

// Runs an event handler under that guard.
template <typename Handler>
void guarded(Handler&& handler) {
  try {
    handler();
  } catch (...) {
    showCurrentException();
  }
}

}  // namespace gui
