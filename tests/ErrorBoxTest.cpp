/*
 * Checks the wording of error messages and how errors that escape a guarded call reach the
 * presenter. The fixture installs a presenter that records each title and text, then puts the
 * previous one back after the test.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "gui/ErrorBox.h"

namespace {

TEST(ErrorBoxText, AddsAFullStopOnlyAfterCharactersSortingAfterIt) {
  // The last character decides: '7' (0x37) sorts after '.' (0x2E) and gains a stop, '!' (0x21)
  // does not. Empty text stays empty.
  const std::pair<QString, QString> cases[] = {
      {"Invalid floating point operation", "Invalid floating point operation."},
      {"No device selected.", "No device selected."},
      {"abc!", "abc!"},  // '!' sorts before '.'
      {"Cannot open file /tmp/x", "Cannot open file /tmp/x."},
      {"Erasing sector 1\u2026", "Erasing sector 1\u2026."},
      {"value 7", "value 7."},
      {"", ""},
  };
  for (const auto& [message, shown] : cases) EXPECT_EQ(gui::errorBoxText(message), shown) << message.toStdString();
}

class ErrorBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = gui::setErrorPresenter([this](const QString& title, const QString& text) {
      shown.push_back({title, text});
    });
  }
  // The recording presenter captures this, so it must be replaced before the fixture is destroyed.
  void TearDown() override { gui::setErrorPresenter(std::move(previous_)); }

  std::vector<std::pair<QString, QString>> shown;

 private:
  gui::ErrorPresenter previous_;
};

TEST_F(ErrorBoxTest, GuardShowsEachEscapingErrorUnderTheApplicationTitle) {
  gui::guarded([] { throw platform::UserError("No device selected."); });
  gui::guarded([] { throw std::runtime_error("Invalid floating point operation"); });
  bool ran = false;
  gui::guarded([&] { ran = true; });

  EXPECT_TRUE(ran);
  const std::vector<std::pair<QString, QString>> expected = {
      {"VorlinFlashUploader", "No device selected."},
      {"VorlinFlashUploader", "Invalid floating point operation."},
  };
  // Comparing the whole list also shows that the call that succeeded presented nothing.
  EXPECT_EQ(shown, expected);
}

}  // namespace
