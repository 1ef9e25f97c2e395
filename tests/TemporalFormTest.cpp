// The read timing window: how Ctrl+F9 opens it, its test fill (generated,
// loaded, read back) in sector 7, and the delay analysis as the window runs
// it. The staircase and the report texts have their own tests; here they are
// only checked for being wired to the board, the log and the shared
// generator.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "analysis/DelayAnalysis.h"
#include "analysis/TestFill.h"
#include "fakes/NamedPipe.h"
#include "fakes/RecordingBoard.h"
#include "fakes/ReferenceGenerator.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "gui/ErrorBox.h"
#include "gui/FileDialogs.h"
#include "gui/MainForm.h"
#include "gui/TemporalForm.h"
#include "platform/Clock.h"
#include "randomity/Randomity.h"

namespace {

using analysis::FillSize;
using fakes::BoardCall;
using fakes::RecordingBoard;
using gui::FileDialog;
using gui::TMainForm;
using gui::TTemporalForm;

// --- helpers -----------------------------------------------------------------

// Answers the file dialogs and records what each one was asked. Without an
// answer every dialog is cancelled.
class Dialogs {
 public:
  // What one dialog proposed at the moment it was asked, before an answer could change anything.
  struct Call {
    FileDialog::Kind kind;
    QString proposed;
    QString initialDir;
  };
  using Answer = std::function<std::optional<QString>(const FileDialog&)>;

  // Installing the script hands back the one that was active, which is kept for the destructor.
  // The script captures this object's address, so the object must stay where it is; that is why
  // copying is deleted.
  Dialogs()
      : previous_(FileDialog::setScript([this](const FileDialog& dialog) -> std::optional<QString> {
          // The call is recorded before the answer runs, so an answer finds its own dialog already
          // in calls, and a cancelled dialog is counted as well.
          calls.push_back({dialog.kind(), dialog.fileName, dialog.initialDir});
          return answer ? answer(dialog) : std::nullopt;
        })) {}
  // Puts the earlier script back, so nested or successive instances must end in reverse order of
  // their creation.
  ~Dialogs() { FileDialog::setScript(std::move(previous_)); }
  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;

  // The path is captured by value and stays the answer for every later dialog until answer is
  // replaced.
  void choose(const QString& path) {
    answer = [path](const FileDialog&) { return std::optional<QString>(path); };
  }

  Answer answer;
  std::vector<Call> calls;

 private:
  FileDialog::Script previous_;
};

// A recording board that also notes, for every call, where the scripted
// clock stood and how many sleeps it had seen.
class TracingBoard : public RecordingBoard {
 public:
  // One moment of the scripted clock. Subtracting two stamps gives the ticks spent between two
  // board calls, and comparing their sleep counts tells whether a sleep lay between them.
  struct Stamp {
    int64_t now;
    std::size_t sleeps;
  };

  explicit TracingBoard(fakes::ScriptedClock& clock) : clock_(clock) {}

  std::vector<Stamp> stamps;  // parallel to calls

  // Both lists have to be emptied together, or an index into calls would no longer find its stamp.
  void clear() {
    calls.clear();
    stamps.clear();
  }

  int32_t getHighestBoardIndex() override {
    stamp();
    return RecordingBoard::getHighestBoardIndex();
  }
  uint32_t getName(board::BoardIndex b, uint32_t capacity, char* buffer, uint32_t* length) override {
    stamp();
    return RecordingBoard::getName(b, capacity, buffer, length);
  }
  uint32_t getDeviceId(board::BoardIndex b, uint32_t* id) override {
    stamp();
    return RecordingBoard::getDeviceId(b, id);
  }
  uint32_t out32(board::BoardIndex b, uint32_t offset, uint32_t value) override {
    stamp();
    return RecordingBoard::out32(b, offset, value);
  }
  uint32_t in32(board::BoardIndex b, uint32_t offset) override {
    stamp();
    return RecordingBoard::in32(b, offset);
  }

 private:
  // Called before the call is handed to the recording base, so a stamp holds the time at which the
  // call began. It looks at the clock's fields directly, which costs no counter read and leaves
  // the measured gaps as they are.
  void stamp() { stamps.push_back({clock_.now, clock_.sleeps.size()}); }
  fakes::ScriptedClock& clock_;
};

// A generator's whole state, captured on construction.
struct GeneratorState {
  // Copies the generator and keeps a pointer to the original, which therefore has to outlive this
  // object.
  explicit GeneratorState(randomity::Generator& generator) : of(&generator), saved(generator) {}

  // Writes the copy back into the original, so the same numbers can be drawn a second time. It is
  // const because only the generator pointed to changes; the copy stays usable for another
  // restore.
  void restore() const { *of = saved; }
  // Compares the two copies, not the generators as they are now. To test for a change, a test
  // captures the state again and compares that with the earlier capture.
  bool operator==(const GeneratorState& other) const { return saved == other.saved; }

  randomity::Generator* of;
  randomity::Generator saved;
};

using fakes::RecordedErrors;
using fakes::ReferenceGenerator;

// An empty log gives a list with one empty string, not an empty list.
QStringList logLines(const TTemporalForm& form) { return form.LogMemo->toPlainText().split(u'\n'); }

// A file that can't be opened gives an empty vector, just like an empty file. The tests compare
// the result with full fills, so a missing file still shows up as a difference.
std::vector<uint8_t> readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray data = file.readAll();
  return {data.begin(), data.end()};
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper; the
// calling test goes on, with its failure recorded.
void writeFile(const QString& path, const std::vector<uint8_t>& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  ASSERT_EQ(file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())),
            static_cast<qint64>(bytes.size()));
}

// Bytes that owe nothing to the shared generator.
std::vector<uint8_t> noiseBytes(std::size_t count, uint32_t seed) {
  // The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on every
  // platform. The top 8 of each 32 bits are used.
  std::mt19937 engine(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(engine() >> 24);
  return bytes;
}

// Copies the 65,536 bytes from 0x70000 up to, but not including, 0x80000. As it is a copy, later
// programming of the board does not alter a result already taken.
std::vector<uint8_t> flashSector7(fakes::SimulatedBoard& board, board::BoardIndex index = 0) {
  const auto flash = board.sim().flash(index);
  return {flash.begin() + 0x70000, flash.begin() + 0x80000};
}

// The calls of one fill upload: a fresh device ID, the sector 7 erase
// command, every byte programmed, every byte read back.
std::vector<BoardCall> uploadTrace(int64_t b, uint32_t deviceId, const std::vector<uint8_t>& fill) {
  // The low 16 bits of the device ID go into the first command word: ID 0x5A03 gives 0x4B1D5A03.
  // The whole trace for a full fill is 3 + 4 × 65,536 = 262,147 calls.
  std::vector<BoardCall> calls{fakes::deviceId(b), fakes::out(b, 0x78, 0x4B1D0000u | (deviceId & 0xFFFFu)),
                               fakes::out(b, 0x78, 0xE7A5E007u)};
  for (uint32_t i = 0; i < fill.size(); ++i) {
    calls.push_back(fakes::out(b, 0x74, fill[i]));
    // Bit 31 marks the address as a write. Byte 5 is programmed through 0x80070005 and read back
    // below through 0x00070005. The data word has to come first, as the address word with this
    // flag starts the programming.
    calls.push_back(fakes::out(b, 0x70, 0x70000u | i | 0x80000000u));
  }
  for (uint32_t i = 0; i < fill.size(); ++i) {
    calls.push_back(fakes::out(b, 0x70, 0x70000u | i));
    calls.push_back(fakes::in(b, 0x74));
  }
  return calls;
}

// Compares long call traces, naming the first difference only.
::testing::AssertionResult sameCalls(const std::vector<BoardCall>& actual, const std::vector<BoardCall>& expected) {
  // The common part is compared before the lengths, so a call lost in the middle is reported at
  // the place where the traces part and not just as a wrong count.
  const std::size_t common = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (!(actual[i] == expected[i])) {
      return ::testing::AssertionFailure() << "call " << i << " is " << actual[i] << ", expected " << expected[i];
    }
  }
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << actual.size() << " calls, expected " << expected.size();
  }
  return ::testing::AssertionSuccess();
}

bool hasLineStartingWith(const QStringList& lines, const QString& start) {
  for (const QString& line : lines)
    if (line.startsWith(start)) return true;
  return false;
}

// --- opening -----------------------------------------------------------------

// A board library with two boards, for the main window's device list.
void addTwoBoards(RecordingBoard& board) {
  // The highest index is 1, not the number of boards: indexes 0 and 1 both exist.
  board.highest = 1;
  board.boards[0] = {0, "Alpha", 0x1111};
  board.boards[1] = {0, "Beta", 0x2222};
}

TEST(TemporalOpening, CtrlF9OpensTheWindowOnceForTheSelectedBoard) {
  RecordingBoard board;
  addTwoBoards(board);
  TMainForm form(board, false);
  form.DeviceCombo->setCurrentIndex(1);
  ASSERT_TRUE(form.EraseTechniqueItem0->isChecked());

  // The handler takes the key by reference and sets it to 0 when it has used it. A key that comes
  // back unchanged was left for others, and the tests tell the two cases apart by that.
  int key = Qt::Key_F9;
  form.FormKeyDown(key, Qt::ControlModifier);
  EXPECT_EQ(key, 0);
  TTemporalForm* window = form.TemporalForm();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->FBoard, 1);
  EXPECT_EQ(window->LogMemo->toPlainText(), "Loaded For: " + form.DeviceCombo->itemText(1));
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->isWindow());
  EXPECT_EQ(window->windowModality(), Qt::NonModal);

  // Once opened, Ctrl+F9 is an ordinary key for the rest of the run: it
  // neither reopens nor resets the window, also once the window is closed.
  window->LogMemo->appendPlainText("kept");
  const QString log = window->LogMemo->toPlainText();
  // Another board is now selected. A handler that opened or reset the window again would show up
  // as FBoard 0 or as a log without the added line.
  form.DeviceCombo->setCurrentIndex(0);
  key = Qt::Key_F9;
  form.FormKeyDown(key, Qt::ControlModifier);
  EXPECT_EQ(key, Qt::Key_F9);
  EXPECT_EQ(form.TemporalForm(), window);
  EXPECT_EQ(window->FBoard, 1);
  EXPECT_EQ(window->LogMemo->toPlainText(), log);

  window->close();
  ASSERT_FALSE(window->isVisible());
  key = Qt::Key_F9;
  form.FormKeyDown(key, Qt::ControlModifier);
  EXPECT_EQ(key, Qt::Key_F9);
  EXPECT_EQ(form.TemporalForm(), window);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->LogMemo->toPlainText(), log);
}

TEST(TemporalOpening, WithAnEmptyDeviceListTheWindowIsForNoBoard) {
  RecordingBoard board;  // no boards
  TMainForm form(board, false);
  ASSERT_EQ(form.DeviceCombo->count(), 0);

  // With no entry in the list there is no selected index, so the window gets board -1 and a title
  // line without a name. The key still counts as used.
  int key = Qt::Key_F9;
  form.FormKeyDown(key, Qt::ControlModifier);
  EXPECT_EQ(key, 0);
  ASSERT_NE(form.TemporalForm(), nullptr);
  EXPECT_EQ(form.TemporalForm()->FBoard, -1);
  EXPECT_EQ(form.TemporalForm()->LogMemo->toPlainText(), "Loaded For: ");
}

TEST(TemporalOpening, OnlyCtrlF9WithSectorEraseSelectedCounts) {
  // One key press that must not open the window. With chipErase set, the combination itself is
  // right and only the selected erase technique stands in the way.
  struct Case {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    bool chipErase;
  };
  const Case cases[] = {
      {"F9 alone", Qt::Key_F9, Qt::NoModifier, false},
      {"Shift+F9", Qt::Key_F9, Qt::ShiftModifier, false},
      {"Ctrl+Shift+F9", Qt::Key_F9, Qt::ControlModifier | Qt::ShiftModifier, false},
      {"Ctrl+Alt+F9", Qt::Key_F9, Qt::ControlModifier | Qt::AltModifier, false},
      {"Ctrl+Shift+Alt+F9", Qt::Key_F9, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier, false},
      {"Ctrl+F8", Qt::Key_F8, Qt::ControlModifier, false},
      {"Ctrl+F10", Qt::Key_F10, Qt::ControlModifier, false},
      {"Ctrl+F9 with chip erase selected", Qt::Key_F9, Qt::ControlModifier, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own board and main window, since a successful opening at the end of a
    // case would make the next one meaningless.
    RecordingBoard board;
    addTwoBoards(board);
    TMainForm form(board, false);
    if (c.chipErase) form.EraseTechniqueItem1->setChecked(true);

    int key = c.key;
    form.FormKeyDown(key, c.modifiers);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(form.TemporalForm(), nullptr);

    // The refused key left the handler in place.
    form.EraseTechniqueItem0->setChecked(true);
    key = Qt::Key_F9;
    form.FormKeyDown(key, Qt::ControlModifier);
    EXPECT_EQ(key, 0);
    EXPECT_NE(form.TemporalForm(), nullptr);
  }
}

TEST(TemporalOpening, RealKeyPressesReachTheHandlerWhicheverControlHasTheFocus) {
  RecordingBoard board;
  addTwoBoards(board);
  // The controls a user can put the focus on, by name.
  std::vector<QString> focusable{QString()};  // empty: the window itself
  {
    TMainForm probe(board, false);
    // Collects names, not pointers, because each round below builds a new main window and has to
    // find the same control in it. Nameless children could not be found again, and names starting
    // with qt_ belong to Qt's own inner widgets.
    for (QWidget* child : probe.findChildren<QWidget*>()) {
      const QString name = child->objectName();
      if (child->focusPolicy() != Qt::NoFocus && child->isEnabled() && !name.isEmpty() && !name.startsWith("qt_")) {
        focusable.push_back(name);
      }
    }
  }
  // Guards the loop below: with a list holding only the empty name, the test would pass without
  // having tried a single control.
  ASSERT_GE(focusable.size(), 5u);

  for (const QString& name : focusable) {
    // Ctrl+F9 opens the window once per main window, so every control needs a new one.
    auto form = std::make_unique<TMainForm>(board, false);
    form->show();
    form->activateWindow();
    // A widget has the keyboard focus only while its window is active, so the hasFocus check below
    // depends on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QWidget* target = name.isEmpty() ? form.get() : form->findChild<QWidget*>(name);
    ASSERT_NE(target, nullptr);
    SCOPED_TRACE(target->metaObject()->className() + std::string(" ") + name.toStdString());
    if (!name.isEmpty()) {
      target->setFocus();
      ASSERT_TRUE(target->hasFocus());
    }

    // A refused combination leaves the handler in place.
    QTest::keyClick(target, Qt::Key_F9, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(form->TemporalForm(), nullptr);

    QTest::keyClick(target, Qt::Key_F9, Qt::ControlModifier);
    ASSERT_NE(form->TemporalForm(), nullptr);
    EXPECT_TRUE(form->TemporalForm()->isVisible());
    EXPECT_EQ(form->TemporalForm()->FBoard, 0);
  }
}

TEST(TemporalOpening, TheOpeningKeyGoesNoFurther) {
  RecordingBoard board;
  addTwoBoards(board);
  TMainForm form(board, false);

  // An edit ignores function keys: a key it gets ends up unaccepted.
  QKeyEvent refused(QEvent::KeyPress, Qt::Key_F9, Qt::ControlModifier | Qt::ShiftModifier);
  // sendEvent delivers the event before it returns, so the accepted flag can be read on the next
  // line. This refused key is the yardstick: it reaches the edit and comes back unaccepted. The
  // opening key below must come back accepted, which shows that the form stopped it on the way.
  QApplication::sendEvent(form.DelayEdit, &refused);
  ASSERT_EQ(form.TemporalForm(), nullptr);
  ASSERT_FALSE(refused.isAccepted());

  QKeyEvent opening(QEvent::KeyPress, Qt::Key_F9, Qt::ControlModifier);
  QApplication::sendEvent(form.DelayEdit, &opening);
  ASSERT_NE(form.TemporalForm(), nullptr);
  EXPECT_TRUE(opening.isAccepted()) << "the key reached the edit";
}

// --- the window ----------------------------------------------------------------

TEST(TemporalWindow, StartsWithItsDesignedStateAndTheCountersFrequency) {
  fakes::ScriptedClock clock;
  // A frequency other than the clock's default, so a value of FTicksPerSecond that was not read
  // from the counter would be noticed.
  clock.frequency = 3'579'545;
  platform::ScopedClock useClock(clock);
  RecordingBoard board;
  QTemporaryDir dir;
  const QString before = QDir::currentPath();
  // The window must pick up this folder while it is being built. The current folder belongs to the
  // whole process, so it is put back right after the construction and before the first check, also
  // to show that the window kept its own copy.
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  analysis::FillRandom random(clock);
  std::unique_ptr<TTemporalForm> form = std::make_unique<TTemporalForm>(board, random);
  ASSERT_TRUE(QDir::setCurrent(before));

  EXPECT_EQ(form->windowTitle(), "Read Temporal Analysis");
  EXPECT_FALSE(form->AnalyzeButton->isEnabled());
  EXPECT_TRUE(form->GenerateButton->isEnabled());
  EXPECT_TRUE(form->UploadButton->isEnabled());
  EXPECT_TRUE(form->DownloadButton->isEnabled());
  EXPECT_EQ(form->MainDelayEdit->text(), "128");
  EXPECT_EQ(form->OffDelayEdit->text(), "16");
  EXPECT_EQ(form->FTicksPerSecond, 3'579'545);
  EXPECT_TRUE(form->FFill.empty());
  // The folder current at creation, kept after the process moved on.
  const QString expectedDir = QDir(dir.path()).canonicalPath() + "/";
  // Both sides go through canonicalPath because a temporary folder can lie behind a symbolic link,
  // and the two spellings would then differ.
  EXPECT_EQ(QDir(form->SaveEm.initialDir).canonicalPath() + "/", expectedDir);
  EXPECT_TRUE(form->SaveEm.initialDir.endsWith('/'));
  EXPECT_EQ(form->OpenEm.initialDir, form->SaveEm.initialDir);
  EXPECT_TRUE(board.calls.empty());
}

// A window on a recording board that answers every read with the byte of the
// fill at that offset, on a scripted clock fast enough that every wait ends
// after two counter reads.
class TemporalWindowTest : public ::testing::Test {
 protected:
  // The reading function looks up the form's fill at the time of each read, so it follows whatever
  // fill the window holds later. The bits above the low byte are deliberately not zero: a
  // comparison of the whole word with a fill byte would fail everywhere.
  void SetUp() override {
    // At 1 GHz the default main delay of 128 µs is 128,000 ticks, well below one step of
    // 1,000,000. The second counter read of a wait is therefore already past its end.
    clock.step = 1'000'000;  // 1 ms per read at the default 1 GHz
    board.boards[0] = {0, "Alpha", 0x5A01};
    board.boards[2] = {0, "Gamma", 0x5A03};
    reopen();
    board.readValue = [this](int64_t, uint32_t address) { return 0xABCD0000u | fillByte(address); };
  }

  // A new window, for a clock changed after SetUp.
  void reopen() {
    // The old window goes first; the assignment alone would build the new one while the old one
    // still existed. Edits, fill and log start afresh, but board and random carry on.
    form.reset();
    form = std::make_unique<TTemporalForm>(board, random);
  }

  // The mask drops the sector bits and the write flag, so 0x70005 gives byte 5 of the fill. As
  // long as the window holds no full fill, every address reads as 0xEE and nothing is indexed out
  // of range.
  uint32_t fillByte(uint32_t address) const {
    return form->FFill.size() == static_cast<std::size_t>(FillSize) ? form->FFill[address & 0xFFFFu] : 0xEEu;
  }

  // Runs a whole Generate into the test's folder. The chosen path also remains the answer for
  // later dialogs, so a test that wants another file has to choose again.
  void generate(const QString& name = "generated.bin") {
    dialogs.choose(dir.filePath(name));
    form->GenerateButtonClick();
  }

  // The order of the members matters. The clock is put in place before anything reads it, and the
  // form, declared last, is destroyed first, while the board, the generator and the dialog script
  // it uses are still there.
  fakes::ScriptedClock clock;
  platform::ScopedClock useClock{clock};
  // The windows' generator and fill seed; a reopened window goes on with them.
  analysis::FillRandom random{clock};
  TracingBoard board{clock};
  RecordedErrors errors;
  Dialogs dialogs;
  QTemporaryDir dir;
  std::unique_ptr<TTemporalForm> form;
};

// --- delay settings ------------------------------------------------------------

enum class Action { Generate, Upload, Download };

const char* actionName(Action a) {
  switch (a) {
    case Action::Generate:
      return "Generate";
    case Action::Upload:
      return "Upload";
    case Action::Download:
      return "Download";
  }
  return "?";
}

// Lets one test run over all three actions by clicking their buttons, so the connection from
// button to handler is tested too. A disabled button would ignore the click.
QPushButton* buttonOf(TTemporalForm& form, Action a) {
  switch (a) {
    case Action::Generate:
      return form.GenerateButton;
    case Action::Upload:
      return form.UploadButton;
    case Action::Download:
      return form.DownloadButton;
  }
  return nullptr;
}

constexpr Action AllActions[] = {Action::Generate, Action::Upload, Action::Download};

TEST_F(TemporalWindowTest, EachActionConvertsBothDelaysBeforeItsDialogAndCancelChangesNothingElse) {
  clock.frequency = 4'000'000;
  reopen();
  const std::vector<uint8_t> oldFill(FillSize, 0x42);
  for (Action action : AllActions) {
    SCOPED_TRACE(actionName(action));
    form->FFill = oldFill;
    // A conversion of these edits can't give -7, so this value tells a delay that was converted
    // from one that was left alone.
    form->FMainDelayTicks = form->FOffDelayTicks = -7;
    form->AnalyzeButton->setEnabled(true);
    // 2.5 and 3.5 ticks: halves go to the even neighbour.
    form->MainDelayEdit->setText("0.625");
    // At 4 MHz a microsecond has 4 ticks: 0.625 × 4 = 2.5 becomes 2 and 0.875 × 4 = 3.5 becomes 4.
    // Both texts are exact in binary, so these are true ties; rounding halves up would give 3 for
    // the first.
    form->OffDelayEdit->setText("0.875");
    // These start with values that the checks refuse. If the dialog never asked, or asked before
    // the conversion, the test would fail and not pass by chance.
    int64_t mainAtDialog = -1;
    int64_t offAtDialog = -1;
    bool analyzeAtDialog = true;
    dialogs.calls.clear();
    // Looks at the window from inside the dialog, the only moment that shows what was done before
    // it, and then cancels.
    dialogs.answer = [&](const FileDialog&) -> std::optional<QString> {
      mainAtDialog = form->FMainDelayTicks;
      offAtDialog = form->FOffDelayTicks;
      analyzeAtDialog = form->AnalyzeButton->isEnabled();
      return std::nullopt;
    };

    buttonOf(*form, action)->click();

    ASSERT_EQ(dialogs.calls.size(), 1u);
    EXPECT_EQ(mainAtDialog, 2);
    EXPECT_EQ(offAtDialog, 4);
    EXPECT_FALSE(analyzeAtDialog);
    EXPECT_FALSE(form->AnalyzeButton->isEnabled());
    EXPECT_EQ(form->FMainDelayTicks, 2);
    EXPECT_EQ(form->FOffDelayTicks, 4);
    EXPECT_EQ(form->FFill, oldFill);
    EXPECT_TRUE(form->LogMemo->toPlainText().isEmpty());
    EXPECT_TRUE(errors.shown.empty());
  }
  EXPECT_TRUE(board.calls.empty());
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(TemporalWindowTest, ADelayThatIsNoNumberStopsTheActionBeforeItsDialog) {
  // mainConverts tells whether the main delay gets through before the failure. The delays are
  // converted one after the other, main first, and a failure of the second does not undo the
  // first.
  struct Case {
    const char* main;
    const char* off;
    const char* message;
    bool mainConverts;
  };
  const Case cases[] = {
      {"x", "16", "'x' is not a valid floating point value.", false},
      {"", "16", "'' is not a valid floating point value.", false},
      // The main delay converts and keeps its new ticks; the off delay fails.
      {"128", "1,5", "'1,5' is not a valid floating point value.", true},
      {"128", "16 µs", "'16 µs' is not a valid floating point value.", true},
  };
  for (Action action : AllActions) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(actionName(action)) + " main '" + c.main + "' off '" + c.off + "'");
      errors.shown.clear();
      dialogs.calls.clear();
      dialogs.choose(dir.filePath("never.bin"));
      // A known fill seed and a snapshot of the generator. Generate reseeds even when its dialog
      // is cancelled, so these stay the same only if the bad delay stops it before that point.
      random.RandomSeed = 0x5EED;
      const GeneratorState generator(random.generator);
      form->FMainDelayTicks = form->FOffDelayTicks = -7;
      form->AnalyzeButton->setEnabled(true);
      form->MainDelayEdit->setText(QString::fromUtf8(c.main));
      form->OffDelayEdit->setText(QString::fromUtf8(c.off));

      buttonOf(*form, action)->click();

      ASSERT_EQ(errors.shown.size(), 1u);
      EXPECT_EQ(errors.shown[0], QString::fromUtf8(c.message));
      EXPECT_TRUE(dialogs.calls.empty());
      EXPECT_FALSE(form->AnalyzeButton->isEnabled());
      // 128 µs at 1,000 ticks each is 128,000. Where the main delay itself is no number, the
      // marker -7 stays.
      EXPECT_EQ(form->FMainDelayTicks, c.mainConverts ? 128'000 : -7);
      EXPECT_EQ(form->FOffDelayTicks, -7);
      EXPECT_TRUE(form->LogMemo->toPlainText().isEmpty());
      EXPECT_EQ(random.RandomSeed, 0x5EEDu);
      EXPECT_TRUE(GeneratorState(random.generator) == generator);
    }
  }
  EXPECT_TRUE(board.calls.empty());
  EXPECT_FALSE(QFile::exists(dir.filePath("never.bin")));
}

// --- generate --------------------------------------------------------------------

TEST_F(TemporalWindowTest, GenerateProgramsVerifiesAndSavesAFillSeededFromTheTimeOfDay) {
  // One tick per counter read and per microsecond, so the trace shows each wait.
  clock.frequency = 1'000'000;
  clock.step = 1;
  // Midnight makes the time of day 0 milliseconds, so the seed comes out as a number that can be
  // checked by eye.
  clock.utc = {2026, 12, 16, 0, 0, 0, 0};
  reopen();
  form->FBoard = 2;
  form->MainDelayEdit->setText("20");
  form->OffDelayEdit->setText("7");

  generate();

  // Seed 0 × 134775813 + 1.
  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].kind, FileDialog::Kind::Save);
  EXPECT_EQ(dialogs.calls[0].proposed, "00000001.bin");
  EXPECT_EQ(random.RandomSeed, 1u);
  // The expected bytes come from a separate generator started with the same seed, not from the one
  // the window used, so a mistake in the shared generator can't hide itself.
  EXPECT_EQ(form->FFill, ReferenceGenerator(1).bytes(FillSize));

  EXPECT_TRUE(sameCalls(board.calls, uploadTrace(2, 0x5A03, form->FFill)));
  ASSERT_EQ(board.stamps.size(), board.calls.size());
  // The erase is waited out once, by a sleep after the command word and
  // before the first byte is programmed.
  EXPECT_EQ(clock.sleeps, std::vector<uint32_t>{600});
  // Calls 0 to 2 are the device ID and the two command words, call 3 is the first data word. No
  // sleep before call 2 and one before call 3 put the sleep exactly behind the erase command.
  EXPECT_EQ(board.stamps[2].sleeps, 0u);
  EXPECT_EQ(board.stamps[3].sleeps, 1u);
  // Programming: data, off delay, address with the write flag, main delay.
  // Reading: address, main delay, data, off delay. The busy-wait costs one
  // read more than its ticks.
  const auto gap = [&](std::size_t call) { return board.stamps[call + 1].now - board.stamps[call].now; };
  // Three opening calls and two for each programmed byte: 3 + 2 × 65,536 = 131,075 is the index of
  // the first call that reads back.
  const std::size_t verifyStart = 3 + 2 * static_cast<std::size_t>(FillSize);
  // The first two and the last two programmed bytes. For the last one, the main delay is measured
  // up to the first call of the verification, which shows that even the final byte gets its full
  // time before reading starts.
  for (std::size_t call : {std::size_t{3}, std::size_t{5}, verifyStart - 4, verifyStart - 2}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(gap(call), 7 + 1) << "off delay after the data word";
    EXPECT_EQ(gap(call + 1), 20 + 1) << "main delay after the address word";
  }
  // The first two bytes and the last but one. The off delay after the very last read can't be
  // measured this way, as no call follows it.
  for (std::size_t call : {verifyStart, verifyStart + 2, board.calls.size() - 4}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(gap(call), 20 + 1) << "main delay before the data read";
    EXPECT_EQ(gap(call + 1), 7 + 1) << "off delay after the data read";
  }

  const QString path = dir.filePath("generated.bin");
  EXPECT_EQ(logLines(*form), QStringList({"Generating random fill…", "Uploading…", "Verifying upload…",
                                          "Upload verified…", "Saving…", "Saved to \"" + path + "\"."}));
  EXPECT_EQ(readFile(path), form->FFill);
  EXPECT_TRUE(form->AnalyzeButton->isEnabled());
  EXPECT_TRUE(errors.shown.empty());
}

TEST_F(TemporalWindowTest, CancellingGenerateStillReseedsTheGenerator) {
  clock.utc = {2026, 12, 16, 10, 15, 30, 250};
  // 10:15:30.250 is 36,930,250 milliseconds after midnight. The product is formed in 64 bits and
  // then cut to its low 32, the same as arithmetic that wraps at 32 bits.
  const uint32_t seed = static_cast<uint32_t>(36'930'250ull * 134'775'813ull + 1ull);
  const std::vector<uint8_t> oldFill(FillSize, 0x42);
  form->FFill = oldFill;
  form->AnalyzeButton->setEnabled(true);

  form->GenerateButtonClick();  // no answer: cancelled

  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].proposed, QString::asprintf("%08X.bin", seed));
  EXPECT_EQ(random.RandomSeed, seed);
  // The index is checked before anything is drawn, since random() moves it. Together with the next
  // check it shows a generator that was seeded but has not given out a number yet.
  EXPECT_EQ(random.generator.index(), randomity::MTUsedUp);
  EXPECT_EQ(random.generator.random(), ReferenceGenerator(seed).next());
  EXPECT_FALSE(form->AnalyzeButton->isEnabled());
  EXPECT_TRUE(form->LogMemo->toPlainText().isEmpty());
  EXPECT_EQ(form->FFill, oldFill);
  EXPECT_TRUE(board.calls.empty());
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(TemporalWindowTest, VerificationCountsEveryByteThatReadsBackWrong) {
  // Every 32nd byte reads back inverted: 2,048 of 65,536.
  board.readValue = [this](int64_t, uint32_t address) {
    const uint32_t byte = fillByte(address);
    // Offsets 5, 37, 69 and so on are hit, one in each block of 32. Inverting all bits changes
    // every possible byte, so each of them counts as a mismatch whatever the fill holds.
    return (address & 31u) == 5u ? byte ^ 0xFFu : byte;
  };

  generate();

  const QStringList lines = logLines(*form);
  ASSERT_GE(lines.size(), 4);
  // 2048/65536 is exactly 3.125 percent, shown as 3.12 because the tie goes to the even digit. The
  // line stands where a faultless upload says that it was verified.
  EXPECT_EQ(lines[3], "Upload 3.12% failure (2048/65536)…");
  // The fill is still saved and may be analyzed.
  EXPECT_EQ(readFile(dir.filePath("generated.bin")), form->FFill);
  EXPECT_TRUE(form->AnalyzeButton->isEnabled());
}

// --- upload ------------------------------------------------------------------------

TEST_F(TemporalWindowTest, UploadLoadsProgramsAndVerifiesAFillFile) {
  const QString path = dir.filePath("fill.bin");
  const std::vector<uint8_t> fill = noiseBytes(FillSize, 7);
  writeFile(path, fill);
  // A name left from earlier use. The dialog must open with an empty proposal, so the action has
  // to clear it.
  form->OpenEm.fileName = "old.bin";
  // Taken before the upload; together with the comparison at the end it shows that loading a file
  // draws nothing and does not reseed.
  const GeneratorState generator(random.generator);
  dialogs.choose(path);

  form->UploadButtonClick();

  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].kind, FileDialog::Kind::Open);
  EXPECT_EQ(dialogs.calls[0].proposed, "");
  EXPECT_EQ(form->FFill, fill);
  EXPECT_TRUE(sameCalls(board.calls, uploadTrace(0, 0x5A01, fill)));
  EXPECT_EQ(clock.sleeps, std::vector<uint32_t>{600});
  EXPECT_EQ(logLines(*form), QStringList({"Loading fill…", "Uploading…", "Verifying upload…", "Upload verified…",
                                          "Loaded from \"" + path + "\"."}));
  EXPECT_TRUE(form->AnalyzeButton->isEnabled());
  // A loaded fill needs no random numbers.
  EXPECT_TRUE(GeneratorState(random.generator) == generator);
}

TEST_F(TemporalWindowTest, UploadRefusesAFillOfAnotherLengthBeforeErasingAnything) {
  const std::vector<uint8_t> oldFill(FillSize, 0x42);
  // An empty file, a single byte, one byte too few, one too many and exactly twice the length. The
  // last would catch a check that only asks for a multiple of the fill size.
  for (std::size_t length :
       {std::size_t{0}, std::size_t{1}, std::size_t{65'535}, std::size_t{65'537}, std::size_t{131'072}}) {
    SCOPED_TRACE(length);
    const QString path = dir.filePath(QString("fill-%1.bin").arg(length));
    writeFile(path, noiseBytes(length, 11));
    dialogs.choose(path);
    errors.shown.clear();
    form->LogMemo->clear();
    form->FFill = oldFill;
    form->AnalyzeButton->setEnabled(true);

    form->UploadButton->click();

    ASSERT_EQ(errors.shown.size(), 1u);
    // Both arguments go in with a single arg call. With two calls in a row, a path that contained
    // a percent sign and a digit could swallow the number.
    EXPECT_EQ(
        errors.shown[0],
        QString("The fill file %1 has %2 bytes; a fill must have 65536 bytes.").arg(path, QString::number(length)));
    EXPECT_EQ(form->FFill, oldFill);
    EXPECT_FALSE(form->AnalyzeButton->isEnabled());
    const QStringList lines = logLines(*form);
    // Only the lines from the upload onwards are ruled out. The empty board and clock records
    // after the loop confirm that no erase was sent and none was waited for.
    EXPECT_FALSE(lines.contains("Uploading…"));
    EXPECT_FALSE(hasLineStartingWith(lines, "Loaded from"));
  }
  EXPECT_TRUE(board.calls.empty());
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(TemporalWindowTest, UploadOfAFileThatCannotBeOpenedChangesNothing) {
  const QString missing = dir.filePath("missing.bin");
  const QString folder = dir.filePath("folder");
  ASSERT_TRUE(QDir().mkpath(folder));
  // Opening a named pipe for reading normally blocks until somebody opens it for writing, which
  // would freeze the window. The pipe in the list checks that this is avoided.
  const fakes::NamedPipe pipe(dir.filePath("pipe"));
  ASSERT_TRUE(pipe.created());
  const std::vector<uint8_t> oldFill(FillSize, 0x42);
  // Four ways for a path not to be a usable file: it does not exist, it is a folder, it is a pipe,
  // or it is a device. Reading /dev/zero to its end would go on for ever, so it has to be refused
  // before reading.
  for (const QString& path : {missing, folder, dir.filePath("pipe"), QString("/dev/zero")}) {
    SCOPED_TRACE(path.toStdString());
    dialogs.choose(path);
    errors.shown.clear();
    form->FFill = oldFill;

    form->UploadButton->click();

    ASSERT_EQ(errors.shown.size(), 1u);
    EXPECT_EQ(errors.shown[0], "Cannot open file " + path + ".");
    EXPECT_EQ(form->FFill, oldFill);
    EXPECT_FALSE(form->AnalyzeButton->isEnabled());
    EXPECT_FALSE(hasLineStartingWith(logLines(*form), "Loaded from"));
  }
  EXPECT_FALSE(pipe.readerWasStuck()) << "the open waited for a writer";
  EXPECT_TRUE(board.calls.empty());
}

// --- download ---------------------------------------------------------------------

TEST_F(TemporalWindowTest, DownloadReadsTheTestSectorAndSavesIt) {
  clock.frequency = 1'000'000;
  clock.step = 1;
  reopen();
  form->MainDelayEdit->setText("20");
  form->OffDelayEdit->setText("7");
  // The product alone repeats in its low byte every 256 addresses; mixing in the higher address
  // bits makes the blocks differ. Offset 0 gives 3 and offset 256 gives 2, so a read with a lost
  // high address byte shows.
  const auto pattern = [](uint32_t address) { return static_cast<uint8_t>((address * 7u + 3u) ^ (address >> 8)); };
  // The filled upper bytes of the word must not find their way into the fill; only the low byte
  // belongs to it.
  board.readValue = [&](int64_t, uint32_t address) { return 0x5A5A5A00u | pattern(address & 0xFFFFu); };
  form->SaveEm.fileName = "old.bin";
  const QString path = dir.filePath("download.bin");
  dialogs.choose(path);

  form->DownloadButtonClick();

  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].kind, FileDialog::Kind::Save);
  EXPECT_EQ(dialogs.calls[0].proposed, "");
  std::vector<uint8_t> expected(FillSize);
  std::vector<BoardCall> trace;
  // Each byte takes an address word without the write flag and then one data read. The comparison
  // below is exact, so a device ID request or an erase command anywhere in the download would make
  // it fail.
  for (uint32_t i = 0; i < FillSize; ++i) {
    expected[i] = pattern(i);
    trace.push_back(fakes::out(0, 0x70, 0x70000u | i));
    trace.push_back(fakes::in(0, 0x74));
  }
  EXPECT_EQ(form->FFill, expected);
  // Reading neither erases nor programs.
  EXPECT_TRUE(sameCalls(board.calls, trace));
  EXPECT_TRUE(clock.sleeps.empty());
  ASSERT_EQ(board.stamps.size(), board.calls.size());
  // Call 0 sets the address, call 1 reads and call 2 sets the next address. So the main delay lies
  // before the read and the off delay after it, each one tick longer for the extra counter read.
  EXPECT_EQ(board.stamps[1].now - board.stamps[0].now, 20 + 1);
  EXPECT_EQ(board.stamps[2].now - board.stamps[1].now, 7 + 1);
  EXPECT_EQ(logLines(*form), QStringList({"Downloading…", "Saving…", "Saved to \"" + path + "\"."}));
  EXPECT_EQ(readFile(path), expected);
  EXPECT_TRUE(form->AnalyzeButton->isEnabled());
}

TEST_F(TemporalWindowTest, AFillThatCannotBeSavedIsReportedAndNotLoggedAsSaved) {
  // messageStart is only the beginning of the message, because the reason given by the system
  // follows it for a failed write.
  struct Target {
    const char* name;
    QString path;
    QString messageStart;
  };
  const QString noFolder = dir.filePath("no-such-folder/fill.bin");
  std::vector<Target> targets{{"missing folder", noFolder, "Cannot create file " + noFolder + "."}};
  // On Linux /dev/full can be opened but refuses every write for lack of space. That tests a
  // failure after a successful open, which the missing folder can't; where the device does not
  // exist, this case is left out.
  if (QFileInfo("/dev/full").isWritable()) {
    targets.push_back({"full disk", "/dev/full", "Cannot write file /dev/full: "});
  }
  for (Action action : {Action::Generate, Action::Download}) {
    for (const Target& target : targets) {
      SCOPED_TRACE(std::string(actionName(action)) + ", " + target.name);
      dialogs.choose(target.path);
      errors.shown.clear();
      form->LogMemo->clear();
      // Enabled by hand, so that finding it disabled afterwards is the work of the action and not
      // a leftover from the previous target.
      form->AnalyzeButton->setEnabled(true);

      buttonOf(*form, action)->click();

      ASSERT_EQ(errors.shown.size(), 1u);
      EXPECT_TRUE(errors.shown[0].startsWith(target.messageStart)) << errors.shown[0].toStdString();
      const QStringList lines = logLines(*form);
      // The log has to stop at the step that failed. The transfer itself was finished before, so
      // the lines in front of this one are not checked here.
      EXPECT_EQ(lines.last(), "Saving…");
      EXPECT_FALSE(hasLineStartingWith(lines, "Saved to"));
      EXPECT_FALSE(form->AnalyzeButton->isEnabled());
    }
  }
}

TEST_F(TemporalWindowTest, AFillSaveThatFailsKeepsTheOlderFileWhole) {
  const QString path = dir.filePath("fill.bin");
  // The older file, 98,304 bytes, is longer than a fill. Overwriting it in place would therefore
  // leave either a shortened file or a mixture of old and new bytes, and both would differ from
  // this copy.
  const std::vector<uint8_t> older = noiseBytes(0x18000, 12);
  writeFile(path, older);
  for (Action action : {Action::Generate, Action::Download}) {
    SCOPED_TRACE(actionName(action));
    dialogs.choose(path);
    errors.shown.clear();
    {
      // With at most 32,768 bytes allowed per file, a fill of 65,536 bytes fails halfway through
      // its writing. The limit is confined to this block, so that it covers the click and not the
      // checks that follow.
      const fakes::ScopedFileSizeLimit limit(0x8000);
      buttonOf(*form, action)->click();
    }
    ASSERT_EQ(errors.shown.size(), 1u);
    EXPECT_EQ(errors.shown[0], "Cannot write file " + path + ": File too large.");
    EXPECT_EQ(readFile(path), older);
    // Hidden files are listed too, so a half-written temporary file left in the folder would be
    // found.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"fill.bin"}));
    EXPECT_FALSE(hasLineStartingWith(logLines(*form), "Saved to"));
  }
}

// --- through the simulator --------------------------------------------------------

TEST(TemporalSimulator, GeneratedFillIsInSectorSevenAndDownloadsUnchanged) {
  fakes::ScriptedClock clock;
  // Each counter read moves the clock by 1 ms at the default 1 GHz, so the several hundred
  // thousand waits of these transfers take no real time.
  clock.step = 1'000'000;
  platform::ScopedClock useClock(clock);
  fakes::SimulatedBoard board;
  RecordedErrors errors;
  Dialogs dialogs;
  QTemporaryDir dir;
  analysis::FillRandom random(clock);
  TTemporalForm form(board, random);

  dialogs.choose(dir.filePath("generated.bin"));
  form.GenerateButtonClick();

  // value gives an empty string when the log is shorter, so a missing line fails the comparison
  // and does not read past the end of the list.
  ASSERT_EQ(logLines(form).value(3), "Upload verified…");
  const std::vector<uint8_t> generated = form.FFill;
  EXPECT_EQ(readFile(dir.filePath("generated.bin")), generated);
  EXPECT_EQ(flashSector7(board), generated);
  const auto flash = board.sim().flash(0);
  // Erased flash holds 0xFF. All bytes below the test sector must still have that value, so an
  // erase or a write aimed at a wrong address is caught.
  EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 0x70000, [](uint8_t b) { return b == 0xFF; }))
      << "only sector 7 is touched";

  // Emptied so that the comparison below can only succeed with bytes that came back from the
  // board.
  form.FFill.clear();
  dialogs.choose(dir.filePath("downloaded.bin"));
  form.DownloadButtonClick();
  EXPECT_EQ(form.FFill, generated);
  EXPECT_EQ(readFile(dir.filePath("downloaded.bin")), generated);

  // Programming only clears bits, so a second fill lands whole only when the
  // sector was erased first.
  const std::vector<uint8_t> second = noiseBytes(FillSize, 3);
  writeFile(dir.filePath("second.bin"), second);
  dialogs.choose(dir.filePath("second.bin"));
  form.UploadButtonClick();
  EXPECT_EQ(logLines(form).last(), "Loaded from \"" + dir.filePath("second.bin") + "\".");
  EXPECT_TRUE(logLines(form).contains("Upload verified…"));
  EXPECT_EQ(flashSector7(board), second);

  // A fill of the wrong length leaves the flash as it was.
  writeFile(dir.filePath("short.bin"), noiseBytes(FillSize - 1, 5));
  dialogs.choose(dir.filePath("short.bin"));
  form.UploadButton->click();
  ASSERT_EQ(errors.shown.size(), 1u);
  EXPECT_EQ(flashSector7(board), second);
  EXPECT_EQ(form.FFill, second);
}

TEST(TemporalSimulator, AWindowOpenedWithoutABoardReportsFailuresAndCarriesOn) {
  fakes::ScriptedClock clock;
  clock.step = 1'000'000;
  platform::ScopedClock useClock(clock);
  sim::SimConfig config = fakes::SimulatedBoard::zeroTiming();
  // No board at all, so the main window's list stays empty and the window is opened for board -1.
  // Its actions are then expected to run through to the end without an error box.
  config.boards = 0;
  fakes::SimulatedBoard board(config);
  RecordedErrors errors;
  Dialogs dialogs;
  QTemporaryDir dir;
  TMainForm mainForm(board, false);
  int key = Qt::Key_F9;
  mainForm.FormKeyDown(key, Qt::ControlModifier);
  TTemporalForm* form = mainForm.TemporalForm();
  ASSERT_NE(form, nullptr);
  ASSERT_EQ(form->FBoard, -1);

  dialogs.choose(dir.filePath("generated.bin"));
  form->GenerateButton->click();

  // No board reads as all ones: only the fill's 0xFF bytes match.
  const auto mismatches = std::count_if(form->FFill.begin(), form->FFill.end(), [](uint8_t b) { return b != 0xFF; });
  ASSERT_GT(mismatches, 0);
  EXPECT_TRUE(errors.shown.empty());
  EXPECT_EQ(logLines(*form).value(4), analysis::VerificationLine(mismatches, FillSize));
  EXPECT_EQ(readFile(dir.filePath("generated.bin")), form->FFill);
  EXPECT_TRUE(form->AnalyzeButton->isEnabled());

  dialogs.choose(dir.filePath("downloaded.bin"));
  form->DownloadButton->click();
  EXPECT_TRUE(errors.shown.empty());
  EXPECT_EQ(form->FFill, std::vector<uint8_t>(FillSize, 0xFF));
  EXPECT_EQ(readFile(dir.filePath("downloaded.bin")), form->FFill);
}

// --- the analysis ---------------------------------------------------------------

// At 1 GHz a tenth of a microsecond is 100 ticks.
constexpr int64_t TicksPerTenth = 100;

// One probe of the analysis, either as seen by the board or as predicted by replayProbes. The
// delays are kept in ticks, the unit the window waits in.
struct Probe {
  uint16_t offset = 0;
  int64_t mainTicks = 0;
  int64_t offTicks = 0;
  bool failed = false;
};

// The probes as the shared generator would drive them from its state now:
// one word for the offset, then the staircase's coins. Uses up generator
// output; callers restore the state afterwards.
std::vector<Probe> replayProbes(randomity::Generator& generator, int32_t mainTenths, int32_t offTenths,
                                const std::vector<Probe>& judged) {
  std::vector<Probe> expected;
  // Whether a probe failed is taken from the recorded run, because the staircase's next step
  // depends on it. Offsets, coins and delays are worked out anew, so one draw too many or too few
  // in the window shifts everything after it.
  for (std::size_t p = 0; p < judged.size(); ++p) {
    expected.push_back({generator.word(), mainTenths * TicksPerTenth, offTenths * TicksPerTenth, judged[p].failed});
    const analysis::StaircaseStep step =
        analysis::nextStep(judged[p].failed, mainTenths, offTenths, [&] { return generator.bit(); });
    // After the last probe a step is still drawn but no longer applied. Both delays are parameters
    // by value, so the caller's numbers stay as they are.
    if (p + 1 < judged.size()) analysis::applyStep(step, mainTenths, offTenths);
  }
  return expected;
}

::testing::AssertionResult sameProbes(const std::vector<Probe>& actual, const std::vector<Probe>& expected) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << actual.size() << " probes, expected " << expected.size();
  }
  for (std::size_t p = 0; p < actual.size(); ++p) {
    const Probe& a = actual[p];
    const Probe& e = expected[p];
    // The outcome is left out of the comparison: replayProbes copied it from the recorded probes,
    // so it would agree anyway.
    if (a.offset != e.offset || a.mainTicks != e.mainTicks || a.offTicks != e.offTicks) {
      return ::testing::AssertionFailure()
             << "probe " << p + 1 << " read offset " << a.offset << " at " << a.mainTicks << "/" << a.offTicks
             << " ticks, expected " << e.offset << " at " << e.mainTicks << "/" << e.offTicks;
    }
  }
  return ::testing::AssertionSuccess();
}

// A board whose test bytes read back wrong while the main delay is below
// 11.5 µs. It records every judged probe, and at each probe's first read
// checks what the window shows: the progress line in place, and the edits
// following the run at every progress step.
class TemporalAnalysisTest : public TemporalWindowTest {
 protected:
  // The fill is generated while the board still answers correctly, so its verification passes.
  // Only then are the records emptied and the failing reads put in place, which lets the tests
  // count the calls of the analysis alone.
  void SetUp() override {
    TemporalWindowTest::SetUp();
    generate();
    ASSERT_TRUE(form->AnalyzeButton->isEnabled());
    board.clear();
    board.readValue = [this](int64_t, uint32_t address) { return onRead(address); };
  }

  uint32_t onRead(uint32_t address) {
    // Each probe reads twice, so an even count means the first read of a new probe. This only
    // works if reads_ is back at 0 when a run starts, which analyze sees to.
    const bool first = reads_++ % 2 == 0;
    const auto offset = static_cast<uint16_t>(address & 0xFFFFu);
    // What is left after taking away the offset must be exactly the sector. An address with the
    // write flag, such as 0x80070005, leaves 0x80070000 and is kept for the test to report.
    if ((address & ~0xFFFFu) != 0x70000u) wrongAddress = address;
    // The limit is 115 × 100 = 11,500 ticks. A delay of exactly 11.5 µs passes and 11.4 µs fails.
    const bool failed = form->FMainDelayTicks < 115 * TicksPerTenth;
    if (first) {
      checkWindowBeforeProbe(static_cast<int>(probes.size()) + 1);
    } else {
      // Recorded at the second read, while the window still holds this probe's delays. So during a
      // first read the list contains just the finished probes.
      probes.push_back({offset, form->FMainDelayTicks, form->FOffDelayTicks, failed});
    }
    // The exclusive or with a value that is not zero changes any byte, so a failing read is wrong
    // whatever the fill holds at that offset.
    return 0xABCD0000u | (failed ? fillByte(address) ^ 0x5Au : fillByte(address));
  }

  // Runs inside a board read, in the middle of the analysis, and so only notes what is wrong; the
  // test checks the note afterwards. The first problem is kept and later ones are ignored, since
  // they would mostly follow from it.
  void checkWindowBeforeProbe(int probe) {
    if (!windowProblem.isEmpty()) return;
    QTextDocument* document = form->LogMemo->document();
    const int finished = probe - 1;
    // The division drops the remainder: after 1,024 finished probes the line says 1%, and it still
    // does after 2,047.
    const QString expectedLine =
        finished < analysis::ProgressEvery ? QString("Analyzing…") : analysis::progressText(finished / 1024);
    // The block count shows that the progress line was replaced and not added again; the text
    // alone would look the same in both cases.
    if (document->blockCount() != progressLine + 1 || document->lastBlock().text() != expectedLine) {
      windowProblem =
          QString("before probe %1 the log ends with line %2 \"%3\"")
              .arg(QString::number(probe), QString::number(document->blockCount() - 1), document->lastBlock().text());
    } else if (finished > 0 && finished % analysis::ProgressEvery == 0) {
      const Probe& last = probes.back();
      const QString main = analysis::delayText(static_cast<int32_t>(last.mainTicks / TicksPerTenth));
      const QString off = analysis::delayText(static_cast<int32_t>(last.offTicks / TicksPerTenth));
      if (form->MainDelayEdit->text() != main || form->OffDelayEdit->text() != off) {
        windowProblem = QString("at %1% the edits show %2/%3, not %4/%5")
                            .arg(QString::number(finished / 1024), form->MainDelayEdit->text(),
                                 form->OffDelayEdit->text(), main, off);
      }
    }
  }

  // Runs one analysis from the window's edits, recording its probes.
  void analyze() {
    probes.clear();
    reads_ = 0;
    windowProblem.clear();
    logBefore = logLines(*form);
    // The log's line count before the run is also the index of the line that the run will add,
    // counted from 0.
    progressLine = static_cast<int>(logBefore.size());
    form->AnalyzeButtonClick();
  }

  // The report the window should have appended for the recorded probes.
  QStringList expectedReport() const {
    analysis::TallyTable table;
    for (const Probe& p : probes) {
      table.record(static_cast<int32_t>(p.mainTicks / TicksPerTenth), static_cast<int32_t>(p.offTicks / TicksPerTenth),
                   p.failed);
    }
    return analysis::reportLines(table);
  }

  std::vector<Probe> probes;
  // Stays empty as long as every check made during the run was satisfied.
  QString windowProblem;
  uint32_t wrongAddress = 0;
  QStringList logBefore;
  int progressLine = 0;

 private:
  int64_t reads_ = 0;
};

TEST_F(TemporalAnalysisTest, ShowsProgressInOneLineThenTheReportAndEndsAtTheLastProbesDelays) {
  const GeneratorState generator(random.generator);

  analyze();

  ASSERT_EQ(probes.size(), static_cast<std::size_t>(analysis::ProbeCount));
  EXPECT_EQ(windowProblem, "");
  EXPECT_EQ(wrongAddress, 0u) << "every probe reads sector 7 without the write flag";
  // Two reads per probe, nothing else: no erase, no programming.
  EXPECT_EQ(board.calls.size(), 4u * analysis::ProbeCount);
  // Clearing the board's records left the clock's list alone, so the one sleep in it dates from
  // the fill in SetUp.
  EXPECT_TRUE(clock.sleeps.size() == 1u) << "only Generate's erase slept";

  const QStringList report = expectedReport();
  ASSERT_GT(report.size(), 2);
  EXPECT_TRUE(report.join('\n').contains("Failure")) << "the run saw both outcomes";
  EXPECT_EQ(logLines(*form), logBefore + QStringList{"Analyzing(100%)…"} + report);

  const Probe& last = probes.back();
  EXPECT_EQ(form->FMainDelayTicks, last.mainTicks);
  EXPECT_EQ(form->FOffDelayTicks, last.offTicks);
  EXPECT_EQ(form->MainDelayEdit->text(), analysis::delayText(static_cast<int32_t>(last.mainTicks / TicksPerTenth)));
  EXPECT_EQ(form->OffDelayEdit->text(), analysis::delayText(static_cast<int32_t>(last.offTicks / TicksPerTenth)));

  // The offsets and the staircase's coins come straight from the shared
  // generator, from where Generate left it, with no draw of the window's own.
  generator.restore();
  // 1280 and 160 tenths are the 128 µs and 16 µs that the edits hold at the start. The replay
  // draws from the window's own generator, which is why its state had to be put back first.
  EXPECT_TRUE(sameProbes(probes, replayProbes(random.generator, 1280, 160, probes)));
}

TEST_F(TemporalAnalysisTest, ASecondRunStartsFromTheEditsAndContinuesTheRandomSequence) {
  analyze();
  // A copy, because the next run empties probes.
  const std::vector<Probe> first = probes;
  const GeneratorState afterFirst(random.generator);
  const Probe& last = first.back();
  // The first run left these delays in the edits, and the second run reads them from there. The
  // replay has to start from the same pair.
  const auto mainTenths = static_cast<int32_t>(last.mainTicks / TicksPerTenth);
  const auto offTenths = static_cast<int32_t>(last.offTicks / TicksPerTenth);

  analyze();

  EXPECT_EQ(windowProblem, "");
  EXPECT_EQ(logLines(*form), logBefore + QStringList{"Analyzing(100%)…"} + expectedReport());
  EXPECT_EQ(logBefore.count("Analyzing(100%)…"), 1) << "the first run's line stays as it ended";
  afterFirst.restore();
  EXPECT_TRUE(sameProbes(probes, replayProbes(random.generator, mainTenths, offTenths, probes)));
  std::size_t sameOffsets = 0;
  // Two independent 16-bit offsets agree once in 65,536 times, so about 100,000 probes give one or
  // two matches by chance. A limit of 100 leaves ample room for luck but not for a repeated
  // sequence.
  for (std::size_t p = 0; p < probes.size(); ++p) sameOffsets += probes[p].offset == first[p].offset ? 1 : 0;
  EXPECT_LT(sameOffsets, 100u) << "the second run repeated the first run's offsets";
}

// A run keeps the event loop waiting, so the progress line must be painted
// as it changes. What the screen holds is compared, not a fresh rendering:
// grab() would paint the log anew and so hide a missing repaint.
TEST_F(TemporalWindowTest, TheProgressLineIsPaintedWhileTheRunGoesOn) {
  generate();
  ASSERT_TRUE(form->AnalyzeButton->isEnabled());
  form->show();
  // Lets the window paint itself once before the run, so that the first picture holds a finished
  // log and not an empty area.
  QApplication::processEvents();
  const QWidget* viewport = form->LogMemo->viewport();
  // The log's visible area in the form's own coordinates, since the picture is taken from the
  // form's window. Leaving out the rest keeps a changing edit or button from passing for a changed
  // progress line.
  const QRect area(viewport->mapTo(form.get(), QPoint(0, 0)), viewport->size());
  const auto onScreen = [&] {
    return form->screen()->grabWindow(form->winId(), area.x(), area.y(), area.width(), area.height()).toImage();
  };
  // At the first probe the line reads "Analyzing…", at the first read after
  // probe 1024 "Analyzing(1%)…"; each probe reads twice.
  std::vector<QImage> shots;
  int64_t reads = 0;
  board.readValue = [&](int64_t, uint32_t address) {
    ++reads;
    // With two reads per probe, 1,024 probes end at read 2,048, so read 2,049 is the first one
    // after the line should have changed.
    if (reads == 1 || reads == 2 * analysis::ProgressEvery + 1) shots.push_back(onScreen());
    return 0xABCD0000u | fillByte(address);
  };

  form->AnalyzeButtonClick();

  ASSERT_EQ(shots.size(), 2u);
  // A platform that can't take a picture of the screen gives an empty image; this tells that apart
  // from a line that was not painted.
  ASSERT_FALSE(shots[0].isNull());
  EXPECT_NE(shots[0], shots[1]) << "the 1% line did not reach the screen during the run";
}

TEST_F(TemporalWindowTest, AnalysisStartsNothingWhenItsSettingsOrFillAreRefused) {
  struct Case {
    const char* name;
    const char* main;
    const char* off;
    bool withFill;
    const char* message;  // empty: any message
  };
  const Case cases[] = {
      {"main no number", "x", "16", true, "'x' is not a valid floating point value."},
      {"off no number", "128", "1,5", true, "'1,5' is not a valid floating point value."},
      {"negative main", "-1", "16", true, ""},
      {"off past the limit", "128", "100001", true, ""},
      {"no fill yet", "128", "16", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors.shown.clear();
    form->FFill = c.withFill ? noiseBytes(FillSize, 1) : std::vector<uint8_t>();
    // Any line that the analysis added before refusing would change this text, so the comparison
    // below covers the progress line too.
    form->LogMemo->setPlainText("Loaded For: [0] Alpha");
    form->MainDelayEdit->setText(c.main);
    form->OffDelayEdit->setText(c.off);
    form->FMainDelayTicks = form->FOffDelayTicks = -7;
    form->AnalyzeButton->setEnabled(true);
    const GeneratorState generator(random.generator);

    form->AnalyzeButton->click();

    ASSERT_EQ(errors.shown.size(), 1u);
    // For limits and a missing fill only the number of error boxes is checked, as their wording is
    // not this test's concern.
    if (*c.message != '\0') {
      EXPECT_EQ(errors.shown[0], QString::fromUtf8(c.message));
    }
    EXPECT_EQ(form->LogMemo->toPlainText(), "Loaded For: [0] Alpha");
    EXPECT_EQ(form->MainDelayEdit->text(), c.main);
    EXPECT_EQ(form->OffDelayEdit->text(), c.off);
    EXPECT_EQ(form->FMainDelayTicks, -7);
    EXPECT_EQ(form->FOffDelayTicks, -7);
    // Not one random number may be drawn before everything has been accepted; otherwise a refused
    // start would shift the sequence of the next run.
    EXPECT_TRUE(GeneratorState(random.generator) == generator);
  }
  EXPECT_TRUE(board.calls.empty());
}

TEST_F(TemporalWindowTest, AnalysisWithoutAGenerateSeedsTheGeneratorFromTheClockAtItsFirstProbe) {
  // Checked here and again after the upload: the test means something only if nothing has seeded
  // the generator before the analysis starts.
  ASSERT_EQ(random.generator.index(), randomity::MTNeverSeeded);
  const QString path = dir.filePath("fill.bin");
  writeFile(path, noiseBytes(FillSize, 21));
  dialogs.choose(path);
  form->UploadButtonClick();
  ASSERT_TRUE(form->AnalyzeButton->isEnabled());
  ASSERT_EQ(random.generator.index(), randomity::MTNeverSeeded);

  // The clock has moved on since the upload: the seed is taken when the
  // first offset is drawn.
  clock.utc = {2026, 12, 16, 13, 7, 2, 517};
  std::vector<uint16_t> offsets;
  board.readValue = [&](int64_t, uint32_t address) {
    // The first four reads are enough, as they cover two probes.
    if (offsets.size() < 4) offsets.push_back(static_cast<uint16_t>(address & 0xFFFFu));
    return 0xABCD0000u | fillByte(address);
  };
  form->AnalyzeButtonClick();

  // 13:07:02.517 is 47,222,517 milliseconds after midnight. Here the milliseconds are the seed
  // themselves, without the multiplication that Generate applies.
  ReferenceGenerator reference(((13u * 60u + 7u) * 60u + 2u) * 1000u + 517u);
  const uint32_t firstOutput = reference.next();
  ASSERT_EQ(offsets.size(), 4u);
  // Two reads per probe; words come low half first.
  EXPECT_EQ(offsets[0], firstOutput & 0xFFFFu);
  EXPECT_EQ(offsets[1], offsets[0]);
  // One 32-bit output serves two probes: its low half is the first offset and its high half the
  // second.
  EXPECT_EQ(offsets[2], firstOutput >> 16);
  EXPECT_EQ(random.RandomSeed, 0u) << "the fill seed is Generate's alone";
}

// --- real timing --------------------------------------------------------------------

struct ReportCell {
  // One cell of the report, with the delays in tenths of a microsecond as whole numbers, so that
  // they can be compared and used as keys without rounding trouble.
  int32_t mainTenths;
  int32_t offTenths;
  int32_t fails;
  int32_t total;
};

// Reads the report lines back into cells.
std::vector<ReportCell> parseReport(const QStringList& lines) {
  static const QRegularExpression heading(QStringLiteral("^\\tMain: ([0-9.]+)\u00B5s$"));
  static const QRegularExpression cell(
      QStringLiteral("^([0-9.]+)\u00B5s: (Passed|Failed|[0-9.]+% Failure \\(([0-9]+)/([0-9]+)\\))$"));
  std::vector<ReportCell> cells;
  // The main delay is given only in a heading and holds for all cell lines up to the next one. A
  // cell before any heading would get -1.
  int32_t mainTenths = -1;
  for (const QString& line : lines) {
    if (const auto m = heading.match(line); m.hasMatch()) {
      // The text is a decimal fraction that binary may not hold exactly, so the product is rounded
      // to the nearest tenth.
      mainTenths = static_cast<int32_t>(std::lround(m.captured(1).toDouble() * 10));
    } else if (const auto c = cell.match(line); c.hasMatch()) {
      const auto offTenths = static_cast<int32_t>(std::lround(c.captured(1).toDouble() * 10));
      // Passed and Failed come without numbers and are read as one probe each. The caller relies
      // on that when it compares the sum of all totals with the number of probes.
      if (c.captured(2) == "Passed") {
        cells.push_back({mainTenths, offTenths, 0, 1});
      } else if (c.captured(2) == "Failed") {
        cells.push_back({mainTenths, offTenths, 1, 1});
      } else {
        cells.push_back({mainTenths, offTenths, c.captured(3).toInt(), c.captured(4).toInt()});
      }
    } else {
      // Records the failure and goes on, so one run names every line that does not fit.
      ADD_FAILURE() << "not a report line: " << line.toStdString();
    }
  }
  return cells;
}

// The whole report, then a summary per main delay row: the probes it got,
// how many failed, and the off delays it reached.
void printReport(const std::vector<ReportCell>& cells, const QStringList& report) {
  std::cout << "Report (" << report.size() << " lines):\n";
  for (const QString& line : report) std::cout << "  " << line.toStdString() << '\n';

  struct Row {
    int64_t fails = 0;
    int64_t total = 0;
    // Starts at the largest value so that the first cell of the row replaces it; the maximum can
    // start at 0, as no delay is negative.
    int32_t minOff = std::numeric_limits<int32_t>::max();
    int32_t maxOff = 0;
    int32_t busiestOff = 0;
    int32_t busiestTotal = 0;
  };
  std::map<int32_t, Row> rows;
  for (const ReportCell& c : cells) {
    Row& row = rows[c.mainTenths];
    row.fails += c.fails;
    row.total += c.total;
    row.minOff = std::min(row.minOff, c.offTenths);
    row.maxOff = std::max(row.maxOff, c.offTenths);
    // Only a larger total takes over, so among equally busy cells the one listed first in the
    // report is kept.
    if (c.total > row.busiestTotal) {
      row.busiestTotal = c.total;
      row.busiestOff = c.offTenths;
    }
  }
  std::printf("Summary per main delay (rows with 20 probes or more):\n");
  std::printf("  %8s %15s %8s %16s %18s\n", "main us", "fails/total", "fail %", "off us visited", "busiest off us");
  int64_t fewRows = 0, fewFails = 0, fewTotal = 0;
  for (const auto& [mainTenths, row] : rows) {
    // Small rows are added up into one closing line. Their percentages would say little: in a row
    // of two probes, a single failure already makes 50.
    if (row.total < 20) {
      ++fewRows;
      fewFails += row.fails;
      fewTotal += row.total;
      continue;
    }
    std::printf("  %8.1f %7lld/%-7lld %8.2f %7.1f..%-7.1f %10.1f (%d)\n", mainTenths / 10.0,
                static_cast<long long>(row.fails), static_cast<long long>(row.total), 100.0 * row.fails / row.total,
                row.minOff / 10.0, row.maxOff / 10.0, row.busiestOff / 10.0, row.busiestTotal);
  }
  std::printf("  %lld more rows with under 20 probes each (mostly the walk down from the start): %lld/%lld failed\n",
              static_cast<long long>(fewRows), static_cast<long long>(fewFails), static_cast<long long>(fewTotal));
  std::fflush(stdout);
}

TEST(TemporalRealTiming, TheSimulatorsTimingModelShowsInTheReport) {
  // The real clock paces both the window and the simulated flash.
  fakes::SimulatedBoard board{sim::SimConfig{}};
  RecordedErrors errors;
  Dialogs dialogs;
  QTemporaryDir dir;
  // This test installs no scripted clock, and the seed comes from the real time of day. Fill and
  // probes therefore differ from run to run, and the checks below hold for ranges and sums, not
  // for exact cells.
  analysis::FillRandom random(platform::realClock());
  TTemporalForm form(board, random);
  ASSERT_EQ(form.FTicksPerSecond, platform::realClock().counterFrequency());

  // Programming takes 10 µs and reads settle in 11 ± 0.3 µs: 16/2 µs is safe
  // and keeps the fill to a few seconds.
  form.MainDelayEdit->setText("16");
  form.OffDelayEdit->setText("2");
  dialogs.choose(dir.filePath("generated.bin"));
  form.GenerateButton->click();
  // The message is put together only when the check fails, and then the list has at least one
  // entry, so shown[0] is not touched while it is empty.
  ASSERT_TRUE(errors.shown.empty()) << errors.shown[0].toStdString();
  ASSERT_EQ(logLines(form).value(3), "Upload verified…");
  // The verification in the log goes through timed reads; this looks into the simulated flash
  // directly. The analysis needs a correct fill, or wrong bytes would count as timing failures.
  ASSERT_EQ(flashSector7(board), form.FFill);

  form.MainDelayEdit->setText("128");
  form.OffDelayEdit->setText("16");
  form.AnalyzeButton->click();
  ASSERT_TRUE(errors.shown.empty()) << errors.shown[0].toStdString();

  const QStringList lines = logLines(form);
  const auto progress = lines.indexOf("Analyzing(100%)…");
  ASSERT_GE(progress, 0);
  // Everything behind the progress line is the report, so a stray line logged after it would make
  // parseReport fail.
  const QStringList report = lines.mid(progress + 1);
  const std::vector<ReportCell> cells = parseReport(report);
  int64_t total = 0, failsBelow11 = 0;
  for (const ReportCell& c : cells) {
    total += c.total;
    // Reads settle in 11.3 µs at the latest, so from 14.0 µs on no probe may fail. Below 11.0 µs
    // some must; between the two limits either outcome is accepted, which leaves room for the
    // spread of the settling time and for a busy machine.
    if (c.mainTenths >= 140) {
      EXPECT_EQ(c.fails, 0) << "main " << c.mainTenths << " off " << c.offTenths << " tenths";
    }
    if (c.mainTenths < 110) failsBelow11 += c.fails;
  }
  // No probe may be lost or counted twice on its way through tally, report and parser.
  EXPECT_EQ(total, analysis::ProbeCount);
  EXPECT_GT(failsBelow11, 0);
  printReport(cells, report);
}

}  // namespace
