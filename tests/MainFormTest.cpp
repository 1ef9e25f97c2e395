// The main window as a user meets it: start-up state, device list, offsets
// panel, loading a file and the offset check, driven through the window's
// own controls wherever a user would use them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QKeySequence>
#include <QPixmap>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/BoardLibrary.h"
#include "fakes/FaultyFileCalls.h"
#include "fakes/NamedPipe.h"
#include "fakes/RecordingBoard.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "gui/ErrorBox.h"
#include "gui/FileDialogs.h"
#include "gui/MainForm.h"
#include "gui/MessageFont.h"
#include "platform/Clock.h"
#include "platform/TextForms.h"

namespace {

using fakes::BoardCall;
using fakes::RecordedErrors;
using fakes::RecordingBoard;
using gui::FileDialog;
using gui::TMainForm;

// The background colour an alarmed control must show. Both hasAlarmColors overloads compare
// against it, together with white text.
const QColor Maroon(128, 0, 0);

// Dialog scripts and error presenters are process-wide; every test puts back
// what it found.
class ScopedDialogScript {
 public:
  ScopedDialogScript() = default;
  ~ScopedDialogScript() { FileDialog::setScript(std::move(previous_)); }
  void set(FileDialog::Script script) {
    // setScript hands back the script it replaces, which is what makes restoring possible.
    FileDialog::Script old = FileDialog::setScript(std::move(script));
    // Only the first call keeps what was there before the test. On a later call old is this test's
    // own earlier script; saving that would make the destructor reinstall a lambda whose captured
    // references may be gone.
    if (!installed_) previous_ = std::move(old);
    installed_ = true;
  }
  // A copy would put the old script back a second time, possibly over one that another test has
  // set by then.
  ScopedDialogScript(const ScopedDialogScript&) = delete;
  ScopedDialogScript& operator=(const ScopedDialogScript&) = delete;

 private:
  FileDialog::Script previous_;
  bool installed_ = false;
};

// A local time zone far from UTC, so that a file time read as local time
// shows up in the texts.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The list type is spelled out because emplace cannot deduce it from bare braces.
    env_.emplace(std::initializer_list<std::pair<const char*, const char*>>{{"TZ", zone}});
    // The C library keeps its own copy of the zone. Changing TZ alone need not reach later local
    // time conversions; tzset makes it read the variable again.
    tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Optional so the old zone is back before the destructor calls tzset.
  std::optional<fakes::ScopedEnvironment> env_;
};

// Compares with the application's palette as it is now, not with fixed colours, so the result
// holds under any desktop theme. An edit in some third state satisfies neither this nor
// hasAlarmColors, which is why some tests check both.
bool hasWindowColors(const QLineEdit* edit) {
  const QPalette app = QApplication::palette();
  return edit->palette().color(QPalette::Base) == app.color(QPalette::Base) &&
         edit->palette().color(QPalette::Text) == app.color(QPalette::Text);
}

// Both colours must match: a maroon field that kept the theme's text colour counts as wrong.
bool hasAlarmColors(const QLineEdit* edit) {
  return edit->palette().color(QPalette::Base) == Maroon && edit->palette().color(QPalette::Text) == Qt::white;
}

// The neutral state of a label: it paints no background of its own and takes its colours from the
// widget it sits on. Turning off the alarm therefore means undoing the fill as well as the
// palette.
bool hasParentColors(const QLabel* label) {
  const QPalette parent = label->parentWidget()->palette();
  return !label->autoFillBackground() &&
         label->palette().color(QPalette::WindowText) == parent.color(QPalette::WindowText) &&
         label->palette().color(QPalette::Window) == parent.color(QPalette::Window);
}

// A QLabel paints its Window colour only with autoFillBackground on. Checking the palette alone
// would accept a label that looks unchanged on the screen.
bool hasAlarmColors(const QLabel* label) {
  return label->autoFillBackground() && label->palette().color(QPalette::Window) == Maroon &&
         label->palette().color(QPalette::WindowText) == Qt::white;
}

// Sets access and modification time to the same whole second. ASSERT_EQ only leaves this helper,
// not the calling test, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
void setMtimeUtc(const QString& path, const QDateTime& utc) {
  const timespec times[2] = {{utc.toSecsSinceEpoch(), 0}, {utc.toSecsSinceEpoch(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0) << path.toStdString();
}

// Marked as UTC so that toSecsSinceEpoch gives the same number whatever zone ScopedTimeZone has
// put in place.
QDateTime utc(int year, int month, int day, int hour, int minute, int second) {
  return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC);
}

// Converts each char to its unsigned value, so '\xFF' becomes 255 and the result can be compared
// directly with the form's FData.
std::vector<uint8_t> bytesOf(const QByteArray& data) { return {data.begin(), data.end()}; }

// The four offset edits in the window's column order.
std::vector<QLineEdit*> offsetEdits(TMainForm& form) {
  // Callers rely on this order: indexes 0 and 1 are the file offsets, 2 and 3 the flash offsets,
  // and the index is also the column number in the panel.
  return {form.FileStartEdit, form.FileEndEdit, form.FlashStartEdit, form.FlashEndEdit};
}

// Replaces the edit's text the way a user does: select all, then type.
void typeInto(QLineEdit* edit, const QString& text) {
  // Goes through real key events, so the edit's own handling runs for every character. Typing "FF"
  // over "0" gives "F" first and "FF" next, and the window reacts to both states.
  edit->setFocus();
  edit->selectAll();
  if (text.isEmpty()) {
    // keyClicks with an empty text sends no key at all and would leave the selected text standing;
    // Backspace deletes the selection.
    QTest::keyClick(edit, Qt::Key_Backspace);
  } else {
    QTest::keyClicks(edit, text);
  }
}

// --- start-up --------------------------------------------------------------

TEST(MainFormStartup, ShowsTheDesignedInitialState) {
  fakes::ScriptedClock clock;
  clock.frequency = 3'579'545;
  // Installed before the form is constructed, so that the tick rate checked at the end of the test
  // is the scripted one and not the machine's.
  platform::ScopedClock useClock(clock);
  RecordingBoard board;
  board.highest = 1;
  board.boards[0] = {0, "A", 0x1234};
  board.boards[1] = {0, "B", 0x5};

  // The second argument switches the debug placeholder: with true the device list gets an extra
  // "?" entry, as EmptyListAndDebugPlaceholder shows.
  TMainForm form(board, false);
  form.show();
  QApplication::processEvents();

  EXPECT_EQ(form.DeviceCombo->count(), 2);
  EXPECT_EQ(form.DeviceCombo->currentIndex(), 0);
  EXPECT_TRUE(form.FData.empty());
  EXPECT_EQ(form.FileLabel->text(), "");
  EXPECT_EQ(form.AboutFileLabel->text(), "(None Loaded)");
  for (QLineEdit* edit : offsetEdits(form)) {
    SCOPED_TRACE(edit->objectName().toStdString());
    EXPECT_EQ(edit->text(), "0");
    EXPECT_TRUE(hasWindowColors(edit));
  }
  // No space before the B here, whereas the offset check writes "1 B". The label still holds its
  // initial text, which shows that no check has run yet; one without data would have turned the
  // file offsets maroon.
  EXPECT_EQ(form.OffsetLengthsLabel->text(), "1B");
  EXPECT_TRUE(form.OffsetLengthsLabel->isVisible());
  EXPECT_TRUE(hasParentColors(form.OffsetLengthsLabel));
  // Upload waits for a loaded file, while Download needs none and is available at once.
  EXPECT_FALSE(form.UploadButton->isEnabled());
  EXPECT_TRUE(form.DownloadButton->isEnabled());
  EXPECT_TRUE(form.EraseTechniqueItem0->isChecked());
  EXPECT_FALSE(form.EraseTechniqueItem1->isChecked());
  EXPECT_EQ(form.EraseTechniqueIndex(), 0);
  EXPECT_EQ(form.EraseTechniqueItem0->text(), "New E7A5E0[Sector]");
  EXPECT_EQ(form.EraseTechniqueItem1->text(), "Old E7A5E010");
  EXPECT_EQ(form.DelayEdit->text(), "16");
  EXPECT_TRUE(form.PreReadCheck->isChecked());
  EXPECT_EQ(form.LogMemo->toPlainText(), "");
  EXPECT_EQ(form.windowTitle(), "Vorlin Flash Uploader");
  EXPECT_EQ(form.FTicksPerSecond, 3'579'545);

  // The window wears the system's message font.
  if (const auto metrics = gui::systemMessageFont()) {
    // Runs only where the system reports a message font. Elsewhere the font is left unchecked
    // instead of failing the test.
    EXPECT_EQ(form.font().family(), metrics->faceName);
    EXPECT_EQ(form.font().pixelSize(), gui::messageFontSize(metrics->height));
  }
}

// The form's place and size (client 256 × 512: with the described frame the
// outer 264 × 539), whatever the device entries; a long entry is shown whole
// in the open list instead of widening the window.
TEST(MainFormStartup, OpensAtTheFormsPlaceAndSizeWhateverTheEntries) {
  struct Case {
    const char* name;
    uint32_t nameResult;
    std::string boardName;
    // False for a name of 260 wide letters, which is not expected to fit the open list on a
    // screen. That case checks only that the window keeps its geometry.
    bool fitsTheScreen;
  };
  const Case cases[] = {
      {"short name", 0, "A", true},
      {"simulator's name", 0, "Simulated Board 0", true},
      {"error entry", 4294967295u, "", true},
      {"longest name", 0, std::string(260, 'W'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBoard board;
    board.highest = 0;
    board.boards[0] = {c.nameResult, c.boardName, 0x5A7100};
    TMainForm form(board, false);
    // Checked before and after show(), since showing a window can move it. x() and y() include the
    // frame, width() and height() do not: 264 - 256 = 8 and 539 - 512 = 27 are the frame's share.
    EXPECT_EQ(std::make_pair(form.x(), form.y()), std::make_pair(304, 80)) << "at creation";
    form.show();
    QApplication::processEvents();
    EXPECT_EQ(std::make_pair(form.x(), form.y()), std::make_pair(304, 80));
    EXPECT_EQ(std::make_pair(form.width(), form.height()), std::make_pair(256, 512));

    if (!c.fitsTheScreen) continue;
    const QString entry = form.DeviceCombo->itemText(0);
    form.DeviceCombo->showPopup();
    // Lets the popup be laid out first; the row's width is not dependable before that.
    QApplication::processEvents();
    const QAbstractItemView* list = form.DeviceCombo->view();
    EXPECT_TRUE(list->isVisible());
    EXPECT_GE(list->visualRect(list->model()->index(0, 0)).width(), list->fontMetrics().horizontalAdvance(entry))
        << "the open list shows the whole entry";
    form.DeviceCombo->hidePopup();
  }
}

// --- device list -----------------------------------------------------------

TEST(MainFormDeviceList, ListsEveryBoardInOrderWithNameAndDeviceId) {
  RecordingBoard board;
  // The board reports its highest index, not a count, so 10 means eleven entries. Boards 4 to 9
  // are left out of the script and get the fake's answer for an unknown board.
  board.highest = 10;
  board.boards[0] = {0, "A", 0x1234};
  board.boards[1] = {0, "B", 0x5};
  // The name must not appear when the name call fails. Here result 5 replaces "unused" by the
  // error text.
  board.boards[2] = {5, "unused", 0};
  // Four hex digits are a minimum, not a limit: 0x5 is shown as 0005, 0x10000 in full as 10000.
  // The result 4294967295 must print unsigned, not as -1.
  board.boards[3] = {4294967295u, "", 0x10000};
  board.boards[10] = {0, "XY", 0xFFFFFFFF};

  TMainForm form(board, false);

  const std::pair<int, QString> expected[] = {
      {0, "[0] A - DeviceID: 1234"},
      {1, "[1] B - DeviceID: 0005"},
      {2, "[2] <Error 5 from BRD_GetName> - DeviceID: 0000"},
      {3, "[3] <Error 4294967295 from BRD_GetName> - DeviceID: 10000"},
      {4, "[4] <Error 1 from BRD_GetName> - DeviceID: 0000"},  // the fake's answer for an unknown board
      {10, "[10] XY - DeviceID: FFFFFFFF"},
  };
  ASSERT_EQ(form.DeviceCombo->count(), 11);
  for (const auto& [index, text] : expected) EXPECT_EQ(form.DeviceCombo->itemText(index), text);
  EXPECT_EQ(form.DeviceCombo->currentIndex(), 0);

  // One count, then name and device ID per board, the ID also after a failed
  // name; nothing touches a register at start-up.
  std::vector<BoardCall> calls = {{BoardCall::HighestIndex}};
  for (int64_t b = 0; b <= 10; ++b) {
    calls.push_back({BoardCall::Name, b});
    calls.push_back(fakes::deviceId(b));
  }
  // Compares the whole sequence, so an extra call, a missing one or a swapped pair fails. For
  // eleven boards that is 1 + 2 * 11 = 23 calls.
  EXPECT_EQ(board.calls, calls);
}

TEST(MainFormDeviceList, EmptyListAndDebugPlaceholder) {
  struct Case {
    // -1 stands for no board at all and gives an empty list with current index -1. The placeholder
    // goes after the real entries, so it is the selected one only when it stands alone.
    int32_t highest;
    bool debugDev;
    QStringList entries;
    int current;
  };
  const Case cases[] = {
      {-1, false, {}, -1},
      {-1, true, {"?"}, 0},
      {1, false, {"[0] A - DeviceID: 1234", "[1] B - DeviceID: 0005"}, 0},
      {1, true, {"[0] A - DeviceID: 1234", "[1] B - DeviceID: 0005", "?"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "highest " << c.highest << ", debugDev " << c.debugDev);
    RecordingBoard board;
    board.highest = c.highest;
    board.boards[0] = {0, "A", 0x1234};
    board.boards[1] = {0, "B", 0x5};
    TMainForm form(board, c.debugDev);
    QStringList entries;
    for (int i = 0; i < form.DeviceCombo->count(); ++i) entries << form.DeviceCombo->itemText(i);
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(form.DeviceCombo->currentIndex(), c.current);
  }
}

TEST(MainFormDeviceList, OverlongReportedNameIsCutToTheBuffer) {
  RecordingBoard board;
  board.highest = 0;
  // The name is 300 characters long and reported as 300. The entry keeps the first 260 and drops
  // the other 40, with the rest of the text following as usual.
  board.boards[0] = {0, std::string(300, 'N'), 0x42, 300};
  TMainForm form(board, false);
  EXPECT_EQ(form.DeviceCombo->itemText(0), "[0] " + QString(260, 'N') + " - DeviceID: 0042");
}

TEST(MainFormDeviceList, NamesAreWindows1252Text) {
  RecordingBoard board;
  board.highest = 2;
  // The bytes 0x99, 0x80 and 0x85 tell Windows-1252 from Latin-1: they are ™, € and … in the first
  // but control characters in the second. 0xB5 and 0xE9 mean the same in both.
  board.boards[0] = {0, "Zendra\x99 Pro \x80 9\xB5s\x85", 0x1};
  // The %1%2 is part of the name and must survive. Filling the entry with one arg() call after
  // another would put the device ID into the name's placeholders.
  board.boards[1] = {0, "caf\xE9 %1%2", 0x2};
  board.boards[2] = {0, "plain", 0x3};
  TMainForm form(board, false);
  ASSERT_EQ(form.DeviceCombo->count(), 3);
  EXPECT_EQ(form.DeviceCombo->itemText(0).toStdString(),
            QString::fromUtf8("[0] Zendra™ Pro € 9µs… - DeviceID: 0001").toStdString());
  EXPECT_EQ(form.DeviceCombo->itemText(1).toStdString(),
            QString::fromUtf8("[1] café %1%2 - DeviceID: 0002").toStdString());
  EXPECT_EQ(form.DeviceCombo->itemText(2).toStdString(), "[2] plain - DeviceID: 0003");
}

TEST(MainFormDeviceList, RealLoaderListsTheSimulatedBoard) {
  // Set before the library is loaded and, being declared first, undone only after the form and the
  // library are gone.
  const fakes::ScopedEnvironment environment = fakes::untimedSimulator();
  // Declared before the form, which works on *library by reference; the reverse order of
  // destruction then ends the form first.
  const std::unique_ptr<board::BoardLibrary> library = board::BoardLibrary::load(VORLIN_SIM_LIBRARY);

  TMainForm form(*library, false);
  ASSERT_EQ(form.DeviceCombo->count(), 1);
  EXPECT_EQ(form.DeviceCombo->itemText(0), "[0] Simulated Board 0 - DeviceID: 5A7100");
  EXPECT_EQ(form.DeviceCombo->currentIndex(), 0);
}

// --- the window with one board, shown --------------------------------------

class MainWindowTest : public ::testing::Test {
 protected:
  // The board is filled before the form is built because the constructor reads the device list.
  // The window is shown because isVisible() is false for any control of a hidden window, which
  // would spoil the checks on the lengths label.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    board.highest = 0;
    board.boards[0] = {0, "A", 0x1234};
    form = std::make_unique<TMainForm>(board, false);
    form->show();
    QApplication::processEvents();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed write
  // is reported but the test goes on. Writing an existing name replaces its contents. The QFile
  // closes on return, so the data is complete before the path is used.
  QString writeFile(const QString& name, const QByteArray& data) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    EXPECT_EQ(file.write(data), data.size());
    return path;
  }

  // Opens the file through the window's Open handler, the dialog answering it.
  void load(const QString& path) {
    // The path is captured by value: the script stays installed after load() returns, until the
    // next set() or the end of the test.
    script.set([path](const FileDialog&) { return std::optional<QString>(path); });
    form->OpenButtonClick();
  }

  // Each key typed changes one edit at a time, so the window passes through mixed states of old
  // and new offsets. Only the state after the fourth edit is meant to be checked.
  void typeOffsets(const QString& fileStart, const QString& fileEnd, const QString& flashStart,
                   const QString& flashEnd) {
    typeInto(form->FileStartEdit, fileStart);
    typeInto(form->FileEndEdit, fileEnd);
    typeInto(form->FlashStartEdit, flashStart);
    typeInto(form->FlashEndEdit, flashEnd);
  }

  // Members are destroyed from the last to the first. The form goes first, while the board it
  // refers to and the recorded errors still exist, and the directory with the test files goes
  // last.
  QTemporaryDir dir;
  RecordingBoard board;
  ScopedDialogScript script;
  // Collects the messages and titles of error boxes. Tests that cause several errors clear shown
  // between them to count from zero.
  RecordedErrors errors;
  std::unique_ptr<TMainForm> form;
};

// --- offsets panel ---------------------------------------------------------

TEST_F(MainWindowTest, OffsetsPanelSharesItsWidthInFourColumns) {
  const int labelHeight = form->FileStartLabel->height();
  const int editHeight = form->FileStartEdit->height();
  // The panel is exactly the label row plus the edit row, with no margin or gap between them.
  EXPECT_EQ(form->OffsetsPanel->height(), labelHeight + editHeight);

  struct Case {
    int width;
    int column;
  };
  // The column is the width divided by four, rounded down: 252 / 4 = 63 exactly, 255 / 4 = 63 with
  // three pixels left over on the right, and 3 / 4 = 0, where the controls shrink to nothing.
  // Column 2 starts at 2 * 63 = 126.
  for (const Case c : {Case{252, 63}, Case{255, 63}, Case{3, 0}}) {
    SCOPED_TRACE(c.width);
    form->OffsetsPanel->resize(c.width, form->OffsetsPanel->height());
    // The column arithmetic below counts from the full width, which holds only if the panel has no
    // frame or contents margins.
    ASSERT_EQ(form->OffsetsPanel->contentsRect().width(), c.width);
    const QLabel* labels[] = {form->FileStartLabel, form->FileEndLabel, form->FlashStartLabel, form->FlashEndLabel};
    const std::vector<QLineEdit*> edits = offsetEdits(*form);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(labels[k]->geometry(), QRect(k * c.column, 0, c.column, labelHeight)) << "column " << k;
      EXPECT_EQ(edits[k]->geometry(), QRect(k * c.column, labelHeight, c.column, editHeight)) << "column " << k;
    }
  }
}

// --- loading a file --------------------------------------------------------

TEST_F(MainWindowTest, OpenLoadsTheWholeFileAndDescribesIt) {
  // In this notation the sign is reversed: VLT-7 is seven hours ahead of UTC. 17:06:07 UTC on 4
  // March would read as 0:06:07 on 5 March if taken as local time.
  ScopedTimeZone zone("VLT-7");
  // 0x100003 is 1 MiB and three bytes, so a reader working in round blocks has to handle a short
  // last one.
  QByteArray data(0x100003, '\0');
  // The i / 256 term makes neighbouring 256-byte blocks differ: byte 0 is 0, byte 256 is 1792 + 1,
  // which is 1 in the low eight bits. A shifted or repeated block would be noticed.
  for (int i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
  const QString path = writeFile("design.bit", data);
  ASSERT_NO_FATAL_FAILURE(setMtimeUtc(path, utc(2021, 3, 4, 17, 6, 7)));

  std::vector<FileDialog> seen;
  script.set([&](const FileDialog& d) {
    seen.push_back(d);
    return std::optional<QString>(path);
  });
  form->OpenButton->click();

  EXPECT_TRUE(errors.shown.empty());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind(), FileDialog::Kind::Open);
  // With no file loaded before, the dialog starts in the current directory; the closing slash is
  // part of the expected value.
  EXPECT_EQ(seen[0].initialDir, QDir::currentPath() + "/");
  EXPECT_EQ(seen[0].fileName, "");
  EXPECT_EQ(form->FData, bytesOf(data));
  EXPECT_EQ(form->FileLabel->text(), path);
  const QString when = platform::dateTimeText({2021, 3, 4, 17, 6, 7, 0});
  // Fixes the text itself, with 17 shown as 5 and a two-digit year. Otherwise the label and the
  // expectation, both formatted by the same function, could be wrong together.
  EXPECT_TRUE(when.startsWith("3/4/21 5:06:07")) << when.toStdString();
  // The size is in hex, like the offsets: 100003 is 1,048,579 bytes.
  EXPECT_EQ(form->AboutFileLabel->text(), "100003 B, " + when);
  // The offset check ran against the loaded file.
  EXPECT_EQ(form->OffsetLengthsLabel->text(), "1 B");
  EXPECT_TRUE(form->UploadButton->isEnabled());
}

TEST_F(MainWindowTest, EmptyFileAtMidnightShowsTheDateAloneAndFailsTheFileOffsets) {
  ScopedTimeZone zone("VLT-7");
  const QString path = writeFile("empty.bin", {});
  // Midnight in UTC is 7:00 in the zone set above. A time in the label would therefore mean that
  // local time was used.
  ASSERT_NO_FATAL_FAILURE(setMtimeUtc(path, utc(2021, 3, 4, 0, 0, 0)));
  load(path);

  EXPECT_EQ(form->FileLabel->text(), path);
  EXPECT_EQ(form->AboutFileLabel->text(), "0 B, 3/4/21");
  // A file offset must be below the file's size, so with 0 bytes even 0 is out of range. The flash
  // offsets do not depend on the file and stay valid, but one failed edit is enough to hide the
  // label and disable Upload.
  EXPECT_TRUE(hasAlarmColors(form->FileStartEdit));
  EXPECT_TRUE(hasAlarmColors(form->FileEndEdit));
  EXPECT_TRUE(hasWindowColors(form->FlashStartEdit));
  EXPECT_TRUE(hasWindowColors(form->FlashEndEdit));
  EXPECT_FALSE(form->OffsetLengthsLabel->isVisible());
  EXPECT_FALSE(form->UploadButton->isEnabled());
}

// The labels do not size themselves: a long path shows its end, right-aligned,
// and the window keeps its width, also when it first shows with the file.
TEST_F(MainWindowTest, ALongPathDoesNotWidenTheWindow) {
  ASSERT_TRUE(QDir(dir.path()).mkpath("a-folder-with-a-rather-long-name/and-another-one-below-it"));
  const QString path =
      writeFile("a-folder-with-a-rather-long-name/and-another-one-below-it/design.bit", QByteArray(0x10, 'd'));
  TMainForm fresh(board, false);
  script.set([path](const FileDialog&) { return std::optional<QString>(path); });
  // Loads before the first show(), when the window's size could still be settled from its
  // contents. The fixture's form, visible already, covers the other order below.
  fresh.OpenButtonClick();
  ASSERT_EQ(fresh.FileLabel->text(), path);
  fresh.show();
  QApplication::processEvents();
  EXPECT_EQ(std::make_pair(fresh.width(), fresh.height()), std::make_pair(256, 512));

  load(path);
  QApplication::processEvents();
  EXPECT_EQ(std::make_pair(form->width(), form->height()), std::make_pair(256, 512));
}

TEST_F(MainWindowTest, OpenResetsBeforeTheDialogAndProposesTheLastFile) {
  const QString first = writeFile("first.bin", QByteArray(0x100, 'a'));
  load(first);
  // Puts a line in the log so that its clearing can be seen.
  form->Log("earlier run");
  ASSERT_TRUE(form->UploadButton->isEnabled());

  // A copy of the window's state taken while the dialog is open, the only moment that shows the
  // reset happening before the choice and not after it.
  struct AtDialog {
    bool dataEmpty;
    QString fileLabel, aboutLabel, log, initialDir, proposed;
    bool uploadEnabled;
  };
  std::optional<AtDialog> at;
  script.set([&](const FileDialog& d) {
    at = AtDialog{form->FData.empty(),
                  form->FileLabel->text(),
                  form->AboutFileLabel->text(),
                  form->LogMemo->toPlainText(),
                  d.initialDir,
                  d.fileName,
                  form->UploadButton->isEnabled()};
    return std::optional<QString>();  // cancel
  });
  form->OpenButton->click();

  // An empty value means the dialog never came up; the checks below would have nothing to read.
  ASSERT_TRUE(at.has_value());
  EXPECT_TRUE(at->dataEmpty);
  EXPECT_EQ(at->fileLabel, "");
  EXPECT_EQ(at->aboutLabel, "(None Loaded)");
  EXPECT_EQ(at->log, "");
  EXPECT_FALSE(at->uploadEnabled);
  // The folder and the name of the last file are proposed although the label is already empty, so
  // the form must remember them apart from what it displays.
  EXPECT_EQ(at->initialDir, dir.path() + "/");
  EXPECT_EQ(at->proposed, first);

  // Cancelled: the reset stands and no new check ran, so the offsets keep
  // the colours of the last one (a check against no data would fail them).
  EXPECT_TRUE(errors.shown.empty());
  EXPECT_TRUE(form->FData.empty());
  EXPECT_EQ(form->FileLabel->text(), "");
  EXPECT_EQ(form->AboutFileLabel->text(), "(None Loaded)");
  EXPECT_FALSE(form->UploadButton->isEnabled());
  for (QLineEdit* edit : offsetEdits(*form)) EXPECT_TRUE(hasWindowColors(edit)) << edit->objectName().toStdString();
  EXPECT_EQ(form->OffsetLengthsLabel->text(), "1 B");
  EXPECT_TRUE(form->OffsetLengthsLabel->isVisible());
  EXPECT_TRUE(hasParentColors(form->OffsetLengthsLabel));
}

TEST_F(MainWindowTest, UnreadableChoiceShowsCannotOpenAndLeavesTheReset) {
  const QString loaded = writeFile("good.bin", QByteArray(0x100, 'g'));
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
  // Only regular files are read, also behind a link; a pipe without a writer
  // must not freeze the window.
  const fakes::NamedPipe pipe(dir.filePath("pipe"));
  ASSERT_TRUE(pipe.created());
  ASSERT_TRUE(QFile::link(dir.filePath("pipe"), dir.filePath("link-to-pipe")));
  // A path that does not exist, a directory, a pipe, a link to that pipe, and a device that never
  // reaches an end of file. All must give the same message.
  const QString cases[] = {dir.filePath("missing.bin"), dir.filePath("folder"), dir.filePath("pipe"),
                           dir.filePath("link-to-pipe"), "/dev/zero"};
  for (const QString& bad : cases) {
    SCOPED_TRACE(bad.toStdString());
    // Each round starts from a loaded file, so empty data and a disabled Upload are the result of
    // this attempt and not left over from the last one.
    load(loaded);
    ASSERT_TRUE(form->UploadButton->isEnabled());
    errors.shown.clear();

    script.set([bad](const FileDialog&) { return std::optional<QString>(bad); });
    form->OpenButton->click();

    ASSERT_EQ(errors.shown.size(), 1u);
    EXPECT_EQ(errors.titles[0], "VorlinFlashUploader");
    EXPECT_EQ(errors.shown[0], "Cannot open file " + bad + ".");
    EXPECT_TRUE(form->FData.empty());
    EXPECT_EQ(form->FileLabel->text(), "");
    EXPECT_EQ(form->AboutFileLabel->text(), "(None Loaded)");
    EXPECT_FALSE(form->UploadButton->isEnabled());
  }
  EXPECT_FALSE(pipe.readerWasStuck()) << "the open waited for a writer";
}

// A file that shrinks while it is read, or a read error: the window must not
// take zeros for the missing bytes, which an upload would then program.
TEST_F(MainWindowTest, AFileThatDoesNotArriveWholeIsNotLoaded) {
  // The name's own placeholders stay as they are in the message.
  const QString path = writeFile("shrinking %1%2%3.bin", QByteArray(0x1000, 'm'));
  struct Case {
    // 0 makes the file end early after the delivered bytes; any other value is the errno that the
    // read fails with after them.
    int error;
    std::size_t delivered;
    QString message;
  };
  const Case cases[] = {
      {0, 100, "Cannot read file " + path + ": it ended after 100 of 4096 bytes."},
      {EIO, 0x800, "Cannot read file " + path + ": Input/output error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    load(writeFile("good.bin", QByteArray(0x100, 'g')));
    ASSERT_TRUE(form->UploadButton->isEnabled());
    errors.shown.clear();
    script.set([path](const FileDialog&) { return std::optional<QString>(path); });
    {
      // The fault lasts only for this block, so the load of good.bin at the start of the next
      // round reads normally.
      const fakes::FaultyFileCalls faults(fakes::FaultyFileCalls::Call::Read, c.error, c.delivered);
      form->OpenButton->click();
    }
    ASSERT_EQ(errors.shown.size(), 1u);
    EXPECT_EQ(errors.shown[0].toStdString(), c.message.toStdString());
    EXPECT_TRUE(form->FData.empty());
    EXPECT_EQ(form->FileLabel->text(), "");
    EXPECT_EQ(form->AboutFileLabel->text(), "(None Loaded)");
    EXPECT_FALSE(form->UploadButton->isEnabled());
  }
}

TEST_F(MainWindowTest, FileOfTwoGibibytesIsRefusedBeforeReading) {
  // A name with placeholders of its own is shown as it is.
  for (const char* name : {"huge.bin", "big%2file.bin"}) {
    SCOPED_TRACE(name);
    errors.shown.clear();
    // Sparse: the file system holds no data for it, and a reader that went
    // ahead anyway would spend seconds allocating and reading 2 GiB.
    const QString path = writeFile(name, QByteArray());
    // 2^31 is 2147483648, one more than the largest allowed size. The shift is done in 64 bits
    // because a 32-bit int cannot hold the result.
    ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), int64_t{1} << 31), 0);
    script.set([path](const FileDialog&) { return std::optional<QString>(path); });
    form->OpenButton->click();
    ASSERT_EQ(errors.shown.size(), 1u);
    EXPECT_EQ(errors.shown[0].toStdString(),
              ("The file " + path + " is too large: 2147483648 bytes; files of up to 2147483647 bytes can be loaded.")
                  .toStdString());
    EXPECT_TRUE(form->FData.empty());
    EXPECT_EQ(form->AboutFileLabel->text(), "(None Loaded)");
    EXPECT_FALSE(form->UploadButton->isEnabled());
  }
}

TEST_F(MainWindowTest, FileWithoutReadPermissionCannotBeOpened) {
  // Permission bits do not stop root, so the open would succeed and the test would fail for no
  // reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const QString path = writeFile("locked.bin", QByteArray(0x10, 'x'));
  // Takes away all permissions. The file can still be removed with the temporary directory, since
  // deleting depends on the directory's permissions.
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0), 0);
  script.set([path](const FileDialog&) { return std::optional<QString>(path); });
  form->OpenButton->click();
  ASSERT_EQ(errors.shown.size(), 1u);
  EXPECT_EQ(errors.shown[0], "Cannot open file " + path + ".");
  EXPECT_TRUE(form->FData.empty());
  EXPECT_EQ(form->FileLabel->text(), "");
}

TEST_F(MainWindowTest, UploadNeedsASelectedDevice) {
  RecordingBoard none;
  TMainForm lonely(none, false);
  const QString path = writeFile("f.bin", QByteArray(0x100, 'f'));
  script.set([path](const FileDialog&) { return std::optional<QString>(path); });
  lonely.OpenButtonClick();
  // The check itself passes, with equal lengths and normal colours. The missing device is thus
  // what keeps Upload disabled.
  EXPECT_EQ(lonely.OffsetLengthsLabel->text(), "1 B");
  EXPECT_TRUE(hasParentColors(lonely.OffsetLengthsLabel));
  EXPECT_FALSE(lonely.UploadButton->isEnabled());
}

// --- the offset check ------------------------------------------------------

TEST_F(MainWindowTest, EachOffsetEditAcceptsBareHexInsideItsRange) {
  // 0x100 bytes make FF the last valid file offset and 100 the first invalid one. For the flash
  // edits the limit lies between 7FFFF and 80000, whatever the file.
  load(writeFile("f.bin", QByteArray(0x100, 'f')));
  struct Case {
    // The text is typed as given and shown in upper case, even when it is not valid: 0x10 becomes
    // 0X10. Nine digits pass if the value is small, as in 000000001, but 100000000 must not wrap
    // to 0 in 32 bits.
    QString typed;
    QString shown;
    bool fileValid;
    bool flashValid;
  };
  const Case cases[] = {
      {"0", "0", true, true},
      {"ff", "FF", true, true},
      {"100", "100", false, true},
      {"7ffff", "7FFFF", false, true},
      {"80000", "80000", false, false},
      {"000000001", "000000001", true, true},
      {"FFFFFFFF", "FFFFFFFF", false, false},
      {"100000000", "100000000", false, false},
      {"", "", false, false},
      {"-1", "-1", false, false},
      {"$10", "$10", false, false},
      {"0x10", "0X10", false, false},
      {" 1", " 1", false, false},
      {"1 ", "1 ", false, false},
  };
  const std::vector<QLineEdit*> edits = offsetEdits(*form);
  for (const Case& c : cases) {
    for (int k = 0; k < 4; ++k) {
      QLineEdit* edit = edits[k];
      SCOPED_TRACE(QString("'%1' in %2").arg(c.typed, edit->objectName()).toStdString());
      const bool valid = k < 2 ? c.fileValid : c.flashValid;
      typeInto(edit, c.typed);
      EXPECT_EQ(edit->text(), c.shown);
      EXPECT_EQ(hasWindowColors(edit), valid);
      EXPECT_EQ(hasAlarmColors(edit), !valid);
      // Back to a valid value, so the next case changes one edit only and this edit is seen to
      // recover.
      typeInto(edit, "0");
      EXPECT_TRUE(hasWindowColors(edit));
    }
  }
}

TEST_F(MainWindowTest, TypingChecksOncePerKeystrokeWithUpperCaseText) {
  load(writeFile("f.bin", QByteArray(0x100, 'f')));
  typeInto(form->FlashEndEdit, "0");
  // Attached after the edit holds "0", so it records just the three keys that follow.
  QSignalSpy changes(form->FlashEndEdit, &QLineEdit::textChanged);
  QTest::keyClicks(form->FlashEndEdit, "abc");
  // One signal per key. Putting the upper-case text in afterwards would signal twice, first 0a and
  // then 0A, and run the check on both.
  ASSERT_EQ(changes.count(), 3);
  EXPECT_EQ(changes[0][0].toString(), "0A");
  EXPECT_EQ(changes[1][0].toString(), "0AB");
  EXPECT_EQ(changes[2][0].toString(), "0ABC");
  // The check followed the last keystroke: 0..0 against 0..ABC.
  EXPECT_EQ(form->OffsetLengthsLabel->text(), "1 B <> ABD B");
}

TEST_F(MainWindowTest, CheckComparesFileAndFlashLengths) {
  load(writeFile("f.bin", QByteArray(0x100, 'f')));
  // A length is end - start + 1, signed and in hex: 10 to F gives 0, 5 to 1 gives -3. Equal
  // lengths pass at 0 but not below: 10 to E and 5 to 3 are both -1 and fail. With file end 100
  // the edit itself is out of range, so there is no length to show.
  struct Case {
    const char* offsets[4];
    QString label;  // empty: the label is hidden
    bool passed;
  };
  const Case cases[] = {
      {{"0", "0", "0", "0"}, "1 B", true},
      {{"0", "FF", "0", "7F"}, "100 B <> 80 B", false},
      {{"10", "F", "5", "1"}, "0 B <> -3 B", false},
      {{"10", "F", "5", "4"}, "0 B", true},
      {{"10", "E", "5", "3"}, "-1 B", false},
      {{"0", "100", "0", "FF"}, "", false},
      {{"0", "FF", "7FF00", "7FFFF"}, "100 B", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offsets[0] << "," << c.offsets[1] << "," << c.offsets[2] << ","
                                    << c.offsets[3]);
    typeOffsets(c.offsets[0], c.offsets[1], c.offsets[2], c.offsets[3]);
    QLabel* label = form->OffsetLengthsLabel;
    EXPECT_EQ(label->text(), c.label);
    EXPECT_EQ(label->isVisible(), !c.label.isEmpty());
    EXPECT_EQ(hasParentColors(label), c.passed);
    // Holds for the hidden label too: when an edit is out of range, the label carries the alarm
    // colours although nobody sees them.
    EXPECT_EQ(hasAlarmColors(label), !c.passed);
    EXPECT_EQ(form->UploadButton->isEnabled(), c.passed);
  }
}

TEST_F(MainWindowTest, HiddenLengthsLabelKeepsItsPlace) {
  load(writeFile("f.bin", QByteArray(0x100, 'f')));
  QApplication::processEvents();
  // Taken while the label is visible. A layout normally gives the space of a hidden widget to its
  // neighbours, which would move the log up.
  const int logTop = form->LogMemo->y();
  const int offsetsHeight = form->GroupBox3->height();

  typeInto(form->FileEndEdit, "100");
  ASSERT_FALSE(form->OffsetLengthsLabel->isVisible());
  // Layout changes wait for the event loop; measuring without this would find the old positions in
  // any case.
  QApplication::processEvents();
  EXPECT_EQ(form->LogMemo->y(), logTop);
  EXPECT_EQ(form->GroupBox3->height(), offsetsHeight);
}

TEST_F(MainWindowTest, AnotherFileRechecksTheUnchangedOffsets) {
  load(writeFile("long.bin", QByteArray(0x100, 'l')));
  typeOffsets("0", "FF", "0", "FF");
  ASSERT_EQ(form->OffsetLengthsLabel->text(), "100 B");
  ASSERT_TRUE(form->UploadButton->isEnabled());

  // With 0x80 bytes the last valid file offset is 7F, so the FF left from before fails without a
  // key being typed.
  load(writeFile("short.bin", QByteArray(0x80, 's')));
  EXPECT_EQ(form->FileEndEdit->text(), "FF");
  EXPECT_TRUE(hasAlarmColors(form->FileEndEdit));
  EXPECT_TRUE(hasWindowColors(form->FileStartEdit));
  EXPECT_FALSE(form->OffsetLengthsLabel->isVisible());
  EXPECT_TRUE(hasAlarmColors(form->OffsetLengthsLabel));
  EXPECT_FALSE(form->UploadButton->isEnabled());

  // The way back works as well: a file that is long enough clears the alarm, again without
  // touching the edits.
  load(writeFile("long2.bin", QByteArray(0x100, 'l')));
  EXPECT_TRUE(hasWindowColors(form->FileEndEdit));
  EXPECT_EQ(form->OffsetLengthsLabel->text(), "100 B");
  EXPECT_TRUE(hasParentColors(form->OffsetLengthsLabel));
  EXPECT_TRUE(form->UploadButton->isEnabled());
}

// --- erase technique --------------------------------------------------------

// A keyboard user picks the erase technique with the arrow keys alone, as in
// any radio group: the button they move to is selected, and the group wraps.
TEST_F(MainWindowTest, ArrowKeysSelectWithinTheEraseTechniqueGroup) {
  struct Case {
    // The last four cases focus a button that is not the checked one. The move counts from the
    // focus: with 0 checked and the focus on 1, Up leads to 0, which stays selected.
    int checked;  // before the key
    int focused;
    Qt::Key key;
    int selected;  // after it, with the focus on it
  };
  const Case cases[] = {
      {0, 0, Qt::Key_Down, 1}, {0, 0, Qt::Key_Right, 1}, {0, 0, Qt::Key_Up, 1},   {0, 0, Qt::Key_Left, 1},
      {1, 1, Qt::Key_Up, 0},   {1, 1, Qt::Key_Left, 0},  {1, 1, Qt::Key_Down, 0}, {1, 1, Qt::Key_Right, 0},
      {0, 1, Qt::Key_Up, 0},   {0, 1, Qt::Key_Down, 0},  {1, 0, Qt::Key_Down, 1}, {1, 0, Qt::Key_Up, 1},
  };
  QRadioButton* const items[] = {form->EraseTechniqueItem0, form->EraseTechniqueItem1};
  // Keyboard focus belongs to the active window; without this the hasFocus() checks could not
  // succeed.
  form->activateWindow();
  QApplication::processEvents();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "checked " << c.checked << ", focus on " << c.focused << ", key "
                                    << QKeySequence(c.key).toString().toStdString());
    items[c.checked]->setChecked(true);
    items[c.focused]->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(items[c.focused]->hasFocus());

    QTest::keyClick(items[c.focused], c.key);

    EXPECT_TRUE(items[c.selected]->isChecked());
    // With two buttons, 1 - selected is the other one.
    EXPECT_FALSE(items[1 - c.selected]->isChecked());
    EXPECT_TRUE(items[c.selected]->hasFocus());
    EXPECT_EQ(form->EraseTechniqueIndex(), c.selected);
  }

  // A key sent to the window goes to its focused control first.
  items[0]->setChecked(true);
  items[0]->setFocus(Qt::TabFocusReason);
  QTest::keyClick(form.get(), Qt::Key_Down);
  EXPECT_EQ(form->EraseTechniqueIndex(), 1);
  // Elsewhere the arrow keys keep their own meaning.
  form->DelayEdit->setFocus(Qt::TabFocusReason);
  QTest::keyClick(form->DelayEdit, Qt::Key_Down);
  EXPECT_EQ(form->EraseTechniqueIndex(), 1);
}

// The group is one tab stop, entered on the checked button from either side,
// however the check got there: a Space after Shift+Tab back into the group
// must not pick the other technique.
TEST_F(MainWindowTest, TabAndShiftTabEnterTheEraseTechniqueGroupOnTheCheckedButton) {
  // One byte fits the initial offsets 0 to 0 and enables Upload. Tab skips disabled buttons, so
  // without the file the button would be missing from the expected order.
  load(writeFile("one.bin", QByteArray(1, '\x5A')));
  ASSERT_TRUE(form->UploadButton->isEnabled());
  form->activateWindow();
  // QApplication::focusWidget() returns null until one of the application's windows is active, and
  // the walk below follows it from control to control.
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  QRadioButton* const items[] = {form->EraseTechniqueItem0, form->EraseTechniqueItem1};
  // The rounds share one form and build on each other. AsOpened has to come first, because it
  // relies on no button having been touched; the others set up their own starting point.
  enum class Way { AsOpened, Set, ArrowKey, SetWhileTheOtherHasFocus };
  const struct {
    const char* name;
    int checked;
    Way way;
  } cases[] = {
      {"new, as opened", 0, Way::AsOpened},
      {"old, set", 1, Way::Set},
      {"new, by arrow key", 0, Way::ArrowKey},
      {"old, by arrow key", 1, Way::ArrowKey},
      {"new, set while old has the focus", 0, Way::SetWhileTheOtherHasFocus},
      {"old, set while new has the focus", 1, Way::SetWhileTheOtherHasFocus},
  };
  // Object names, so a wrong stop reads as one.
  const auto names = [](const std::vector<QWidget*>& widgets) {
    std::vector<std::string> result;
    for (const QWidget* widget : widgets) result.push_back(widget ? widget->objectName().toStdString() : "(none)");
    return result;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QRadioButton* const checked = items[c.checked];
    QRadioButton* const other = items[1 - c.checked];
    switch (c.way) {
      case Way::AsOpened:
        break;
      case Way::Set:
        checked->setChecked(true);
        break;
      case Way::ArrowKey:
        // Starts on the other button, so that the arrow key is what checks the wanted one.
        other->setChecked(true);
        other->setFocus(Qt::TabFocusReason);
        QTest::keyClick(other, Qt::Key_Down);
        break;
      case Way::SetWhileTheOtherHasFocus:
        other->setChecked(true);
        // Leaves the focus on the other button while the check moves away from it, so the last
        // focused and the checked button differ. Tab must then follow the check.
        other->setFocus(Qt::MouseFocusReason);
        checked->setChecked(true);
        break;
    }
    ASSERT_EQ(form->EraseTechniqueIndex(), c.checked);
    // The described order up to Download, then the additions under the log
    // (Stop only while a job runs, Use only with a calibration).
    const std::vector<QWidget*> order{form->DeviceCombo,    checked,
                                      form->DelayEdit,      form->PreReadCheck,
                                      form->VerifyCheck,    form->OpenButton,
                                      form->FileStartEdit,  form->FileEndEdit,
                                      form->FlashStartEdit, form->FlashEndEdit,
                                      form->LogMemo,        form->UploadButton,
                                      form->DownloadButton, form->KeepRestCheck,
                                      form->DeviceCombo};

    // The expected order begins and ends with this combo, so the walk is one full round and also
    // proves that Tab wraps.
    form->DeviceCombo->setFocus(Qt::OtherFocusReason);
    std::vector<QWidget*> forward{QApplication::focusWidget()};
    for (size_t k = 1; k < order.size(); ++k) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      forward.push_back(QApplication::focusWidget());
    }
    EXPECT_EQ(names(forward), names(order)) << "Tab";

    // Goes on from where the forward walk ended and expects the same list reversed.
    std::vector<QWidget*> backward{QApplication::focusWidget()};
    for (size_t k = 1; k < order.size(); ++k) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
      backward.push_back(QApplication::focusWidget());
    }
    EXPECT_EQ(names(backward), names({order.rbegin(), order.rend()})) << "Shift+Tab";

    form->DelayEdit->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(form->DelayEdit, Qt::Key_Backtab, Qt::ShiftModifier);
    // Stops the round here if the wrong button has the focus, since the Space below goes to the
    // checked one directly.
    ASSERT_EQ(QApplication::focusWidget(), checked);
    // Space selects the radio button it is sent to, and on the checked one it changes nothing.
    QTest::keyClick(checked, Qt::Key_Space);
    EXPECT_EQ(form->EraseTechniqueIndex(), c.checked) << "Space keeps the technique";
  }
}

// --- log -------------------------------------------------------------------

TEST_F(MainWindowTest, LogAppendsALineAndShowsItWithoutTheEventLoop) {
  form->Log("first");
  form->Log("second");
  EXPECT_EQ(form->LogMemo->toPlainText(), "first\nsecond");

  // What the screen holds, not a fresh rendering: grab() would paint the
  // widget anew and so hide a missing repaint.
  QApplication::processEvents();
  // The part of the window that shows the log text, in window coordinates, as grabWindow expects
  // them for this window's id.
  const QRect area(form->LogMemo->viewport()->mapTo(form.get(), QPoint(0, 0)), form->LogMemo->viewport()->size());
  auto onScreen = [&] {
    return form->screen()->grabWindow(form->winId(), area.x(), area.y(), area.width(), area.height()).toImage();
  };
  const QImage before = onScreen();
  // Two empty pictures would be equal and look like a missing repaint; this tells a screen that
  // cannot be captured from a log that was not drawn.
  ASSERT_FALSE(before.isNull());
  // No events are processed between this call and the next picture, so Log has to repaint by
  // itself.
  form->Log("third line, long enough to be seen");
  EXPECT_NE(onScreen(), before);
}

}  // namespace
