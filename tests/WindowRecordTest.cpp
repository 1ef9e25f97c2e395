// The windows' record of their board jobs: the command line's run-log lines
// in window.log.jsonl, the "started" line on disk before the first change, a
// close during a job leaving its stop line, and the next start naming what a
// board was left with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "board/FlashOperations.h"
#include "board/FlashProtocol.h"
#include "fakes/RecordingBoard.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "flash/JobRecord.h"
#include "flash/Journal.h"
#include "flash/RunLog.h"
#include "gui/ErrorBox.h"
#include "gui/FileDialogs.h"
#include "gui/MainForm.h"
#include "gui/TemporalForm.h"
#include "gui/WindowRecord.h"
#include "platform/Clock.h"
#include "platform/FileCalls.h"

namespace {

using fakes::BoardCall;
using gui::TMainForm;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t DeviceId = 0x00C0FFEE;

// A recording board that lets a test act at a chosen call, on the thread
// that made it.
class StoppableBoard : public fakes::RecordingBoard {
 public:
  std::function<void(const BoardCall& call)> onCall;

  uint32_t out32(board::BoardIndex b, uint32_t offset, uint32_t value) override {
    const uint32_t r = RecordingBoard::out32(b, offset, value);
    if (onCall) onCall(calls.back());
    return r;
  }
};

void onGuiAndWait(QObject* context, const std::function<void()>& step) {
  std::promise<void> done;
  QMetaObject::invokeMethod(
      context,
      [&] {
        step();
        done.set_value();
      },
      Qt::QueuedConnection);
  done.get_future().wait();
}

// The record's lines, oldest first.
std::vector<QJsonObject> recordLines() {
  QFile file(flash::windowLogPath());
  std::vector<QJsonObject> lines;
  if (!file.open(QIODevice::ReadOnly)) return lines;
  while (!file.atEnd()) lines.push_back(QJsonDocument::fromJson(file.readLine()).object());
  return lines;
}

Bytes noise(std::size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator() >> 24);
  return bytes;
}

class WindowRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    previousDir = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    gui::FileDialog::setScript([this](const gui::FileDialog&) -> std::optional<QString> { return answer; });
    clock.step = 1000;
    scopedClock.emplace(clock);
    previousQuestions = gui::setQuestionPresenter([this](const QString&, const QString& text) {
      questions.push_back(text);
      return answerYes;
    });
  }
  void TearDown() override {
    gui::setQuestionPresenter(previousQuestions);
    scopedClock.reset();
    gui::FileDialog::setScript({});
    QDir::setCurrent(previousDir);
  }

  void load(TMainForm& form, const Bytes& bytes, const QString& flashStart) {
    QFile file(dir.filePath("image.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
    file.close();
    answer = file.fileName();
    form.OpenButtonClick();
    form.FileStartEdit->setText("0");
    form.FileEndEdit->setText(QString::number(bytes.size() - 1, 16).toUpper());
    form.FlashStartEdit->setText(flashStart);
    form.FlashEndEdit->setText(QString::number(flashStart.toUInt(nullptr, 16) + bytes.size() - 1, 16).toUpper());
    ASSERT_TRUE(form.UploadButton->isEnabled());
  }

  QTemporaryDir dir;
  QString previousDir;
  std::optional<QString> answer;
  fakes::ScriptedClock clock;
  std::optional<platform::ScopedClock> scopedClock;
  fakes::RecordedErrors errors;
  gui::QuestionPresenter previousQuestions;
  std::vector<QString> questions;
  bool answerYes = true;
};

// Closing the window during an upload stops it at its safe point; the
// record then holds the job's "started" line, on disk before the first erase
// command, and its stop line with what the flash holds, in the window's own
// words. The next start names that job.
TEST_F(WindowRecordTest, ACloseDuringAnUploadLeavesItsStopLineAndTheNextStartNamesIt) {
  StoppableBoard board;
  board.highest = 0;
  board.boards[0] = {0, "Test Board", DeviceId};
  auto form = std::make_unique<TMainForm>(board, false);
  load(*form, Bytes(0x100, 0x00), "0");
  form->PreReadCheck->setChecked(false);
  form->show();
  std::optional<std::vector<QJsonObject>> atFirstErase;
  int programs = 0;
  board.onCall = [&](const BoardCall& call) {
    if (call.offset == board::CommandRegister && !atFirstErase) atFirstErase = recordLines();
    if (call.offset != board::AddressRegister || (call.value & board::WriteFlag) == 0) return;
    if (++programs == 5) onGuiAndWait(form.get(), [&] { form->close(); });
  };

  gui::guarded([&] { form->UploadButtonClick(); });

  ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
  ASSERT_EQ(questions.size(), 1u);
  const QString stopLine = form->LogMemo->toPlainText().split('\n').back();
  EXPECT_EQ(stopLine, "Stopped: sector 0 written up to 00005");
  ASSERT_TRUE(atFirstErase);
  ASSERT_EQ(atFirstErase->size(), 1u) << "no line on disk before the first erase";
  EXPECT_EQ(atFirstErase->front().value("result").toString(), "started");

  const std::vector<QJsonObject> lines = recordLines();
  ASSERT_EQ(lines.size(), 2u);
  const QStringList keys = flash::RunRecord{}.toJson().keys();
  for (const QJsonObject& line : lines) {
    EXPECT_EQ(line.keys(), keys) << "not the command line's keys";
    EXPECT_EQ(line.value("command").toString(), "upload");
    EXPECT_EQ(line.value("board").toInt(), 0);
    EXPECT_EQ(line.value("name").toString(), "Test Board");
    EXPECT_EQ(line.value("device_id").toString(), "0xC0FFEE");
    EXPECT_EQ(line.value("file").toString(), dir.filePath("image.bin"));
    EXPECT_EQ(line.value("plan").toString(), "erase sectors 0..0, program 0x00000..0x000FF");
    EXPECT_TRUE(line.value("sha256").isNull()) << "nothing was read back";
    EXPECT_TRUE(line.value("exit_status").isNull());
  }
  EXPECT_EQ(lines[1].value("result").toString(), "stopped: sector 0 written up to 00005");

  QApplication::processEvents();
  ASSERT_FALSE(form->isVisible());
  form.reset();

  // The next start.
  TMainForm next(board, false);
  next.ReportUnfinishedJobs();
  EXPECT_EQ(next.LogMemo->toPlainText(), "the last upload on board 0 stopped: sector 0 written up to 00005 (" +
                                             lines[1].value("utc").toString() + ")");
  EXPECT_EQ(questions.size(), 1u) << "a recovery offered with no journal pending";
}

// At start each board of the list is told what it was left with: a job that
// did not end (its "started" line the last, as after a kill), journals
// pending (the recovery is offered, as Upload offers it), both, or nothing.
TEST_F(WindowRecordTest, AtStartEachBoardIsToldAJobThatDidNotEndAndItsPendingJournals) {
  sim::SimConfig two = fakes::SimulatedBoard::zeroTiming();
  two.boards = 2;
  fakes::SimulatedBoard board(two);  // device IDs 0x5A7100, 0x5A7101
  const uint32_t ids[] = {0x5A7100, 0x5A7101};
  struct Case {
    const char* name;
    bool killedMidJob;     // a "started" line ends the record for board 0
    bool journalPending;   // a journal for board 0, as a write killed mid-sector leaves it
    bool otherBoardsLine;  // a "started" line of another device in slot 0, and board 1 done
  };
  const Case cases[] = {
      {"killed during a write", true, true, false},
      {"a journal from the command line", false, true, false},
      {"a job killed before its journal", true, false, true},
      {"nothing left", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(flash::windowLogPath());
    for (const QString& j : flash::pendingJournals(flash::journalFolder(), 0, ids[0])) flash::removeJournal(j);
    questions.clear();
    answerYes = false;
    const auto noWarning = [](const QString&) { FAIL() << "the record could not be written"; };
    if (c.otherBoardsLine) {
      gui::WindowRecord replaced("upload", {}, 0, "Old Board", 0x1234, true, noWarning);
      replaced.started(0x1234, "erase sectors 1..1, program 0x10000..0x100FF");
      gui::WindowRecord other("upload", {}, 1, "Simulated Board 1", ids[1], true, noWarning);
      other.started(ids[1], "erase sectors 2..2, program 0x20000..0x200FF");
      other.done();
    }
    std::optional<QString> utc;
    if (c.killedMidJob) {
      gui::WindowRecord killed("upload", {}, 0, "Simulated Board 0", ids[0], true, noWarning);
      killed.started(ids[0], "sectors: 1 erase, 0 program, 0 unchanged; restore 65280 bytes");
      utc = recordLines().back().value("utc").toString();
    }
    QString journal;
    if (c.journalPending) {
      journal =
          flash::writeJournal(flash::journalFolder(),
                              {0, ids[0], 1, {{0x10100, 0x100}}, Bytes(board::SectorSize, 0x11), "Simulated Board 0"},
                              platform::DateTime{2026, 1, 2, 3, 4, 5, 6});
    }

    TMainForm form(board, false);
    form.ReportUnfinishedJobs();

    QString expected;
    if (c.killedMidJob) {
      expected = "the last upload on board 0 did not end: it started " + *utc +
                 " (sectors: 1 erase, 0 program, 0 unchanged; restore 65280 bytes) and left no result, so what the "
                 "flash holds of it is not known";
      if (c.journalPending) expected += "; its journal is pending (" + journal + ")";
    } else if (c.journalPending) {
      expected = "warning: board 0 has 1 pending journal of an interrupted write (" + journal +
                 "): part of its flash is not as it was; recover it first (vorlin-flash recover)";
    }
    EXPECT_EQ(form.LogMemo->toPlainText(), expected);
    ASSERT_EQ(questions.size(), c.journalPending ? 1u : 0u);
    if (c.journalPending) {
      EXPECT_TRUE(questions[0].startsWith("Recover board 0 now?")) << questions[0].toStdString();
    }
    EXPECT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
  }
}

// The real file calls, but one path that cannot be looked at, as in another
// user's private folder, and one folder that cannot be listed.
class BarredFiles : public platform::FileCalls {
 public:
  QByteArray hidden;
  QByteArray unlistable;  // without its trailing '/'

  int stat(const char* path, struct stat* info) override {
    return hidden == path ? refuse(EACCES) : FileCalls::stat(path, info);
  }
  int open(const char* path, int flags, mode_t mode) override {
    return hidden == path ? refuse(EACCES) : FileCalls::open(path, flags, mode);
  }
  int listFolder(const char* path, std::vector<std::string>& names) override {
    QByteArray folder(path);
    while (folder.size() > 1 && folder.endsWith('/')) folder.chop(1);
    return !unlistable.isEmpty() && unlistable == folder ? refuse(EIO) : FileCalls::listFolder(path, names);
  }

 private:
  static int refuse(int error) {
    errno = error;
    return -1;
  }
};

// At start a board's journals are named as Upload's session finds them,
// whatever environment left them: one another state folder's write left
// (only its marker in the shared folder says so), one damaged since,
// another user's that cannot be looked at, or a journal folder that cannot
// be listed. Answered yes, the offer recovers what it can read, as
// `recover` does, and says with the core's words why not for the rest.
TEST_F(WindowRecordTest, AtStartEveryEnvironmentsJournalsAreNamedAndTheOfferRecoversWhatItCanRead) {
  const fakes::ScopedEnvironment sharedFolder{{"VORLIN_FLASH_SHARED_DIR", dir.filePath("shared").toUtf8().constData()}};
  QString otherFolder;
  {
    const fakes::ScopedEnvironment other{{"XDG_STATE_HOME", dir.filePath("other-state").toUtf8().constData()}};
    otherFolder = flash::journalFolder();
  }
  const QString ownFolder = flash::journalFolder();
  BarredFiles barred;
  const platform::ScopedFileCalls barredScope(barred);

  fakes::SimulatedBoard board;
  const board::FlashLink link{board, 0, platform::clock()};
  constexpr uint32_t SimId = 0x5A7100;
  constexpr uint32_t Sector1 = board::SectorSize;
  const flash::AddressRange image{Sector1 + 0x100, 0x100};
  const Bytes old = noise(board::SectorSize, 11);
  const platform::DateTime when{2026, 1, 2, 3, 4, 5, 6};
  // A write of the image killed after its sector's erase: the old bytes are
  // in the journal alone.
  const auto pend = [&](const QString& folder) {
    return flash::writeJournal(folder, {0, SimId, 1, {image}, old, QString("Simulated Board 0")}, when);
  };
  const auto pendingText = [](const QString& journal) {
    return "warning: board 0 has 1 pending journal of an interrupted write (" + journal +
           "): part of its flash is not as it was; recover it first (vorlin-flash recover)";
  };
  struct Case {
    const char* name;
    std::function<QString()> make;  // the journal
    std::function<QString(const QString&)> report;
    bool offered;
    // What the error box says after a yes; none: recovered.
    std::function<QStringList(const QString&)> refusal;
  };
  const Case cases[] = {
      {"another state folder's, named by its marker", [&] { return pend(otherFolder); }, pendingText, true, {}},
      {"damaged since",
       [&] {
         const QString journal = pend(ownFolder);
         EXPECT_TRUE(QFile::resize(journal, QFileInfo(journal).size() - 1));
         return journal;
       },
       [&](const QString& journal) {
         const qint64 whole = QFileInfo(journal).size() + 1;
         return pendingText(journal) + "; the journal " + journal + " is damaged: it holds " +
                QString::number(whole - 1) + " bytes, a whole one " + QString::number(whole);
       },
       true, [](const QString& journal) { return QStringList{"the journal " + journal + " is damaged: it holds "}; }},
      {"another user's, not to be looked at",
       [&] {
         const QString journal = pend(otherFolder);
         barred.hidden = journal.toUtf8();
         return journal;
       },
       [&](const QString& journal) {
         return pendingText(journal) + "; " + journal +
                " cannot be looked at from here (Permission denied); its marker says " +
                flash::markerOf(journal)->user + " wrote it at 2026-01-02T03:04:05.006Z: recover it as that user";
       },
       true,
       [](const QString& journal) {
         return QStringList{"the journal " + journal + " cannot be read: ",
                            "; its marker says " + flash::markerOf(journal)->user +
                                " wrote it at 2026-01-02T03:04:05.006Z: recover it as that user."};
       }},
      {"in a journal folder that cannot be listed",
       [&] {
         barred.unlistable = ownFolder.chopped(1).toUtf8();
         return pend(ownFolder);
       },
       [&](const QString&) {
         return "warning: cannot look for write journals: Cannot list folder " + ownFolder.chopped(1) +
                ": Input/output error";
       },
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board::eraseSectors(link, board::unlockWord(SimId), 1, 1, {});
    const Bytes erased(board.sim().flash(0).begin(), board.sim().flash(0).end());
    const QString journal = c.make();
    questions.clear();
    errors.shown.clear();
    answerYes = true;

    TMainForm form(board, false);
    form.DelayEdit->setText("0");
    form.ReportUnfinishedJobs();

    const QStringList log = form.LogMemo->toPlainText().split('\n');
    EXPECT_EQ(log.front().toStdString(), c.report(journal).toStdString());
    ASSERT_EQ(questions.size(), c.offered ? 1u : 0u);
    const std::span<const uint8_t> flash = board.sim().flash(0);
    if (c.offered && !c.refusal) {
      EXPECT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
      EXPECT_EQ(log.back(), "Recovered 1 journal of board 0; write the image again.");
      EXPECT_TRUE(std::equal(flash.begin() + Sector1, flash.begin() + image.first, old.begin()));
      EXPECT_TRUE(
          std::equal(flash.begin() + image.first + image.count, flash.begin() + 2 * Sector1, old.begin() + 0x200))
          << "the rest of the sector was not put back";
      EXPECT_FALSE(QFileInfo::exists(journal));
      EXPECT_TRUE(QDir(dir.filePath("shared")).entryList({"*.pending"}, QDir::Files).isEmpty());
      continue;
    }
    if (c.offered) {
      ASSERT_EQ(errors.shown.size(), 1u);
      const QStringList parts = c.refusal(journal) << "; nothing was sent to the board, the journal is kept";
      for (const QString& part : parts) {
        EXPECT_TRUE(errors.shown[0].contains(part)) << errors.shown[0].toStdString();
      }
    }
    EXPECT_TRUE(Bytes(flash.begin(), flash.end()) == erased) << "the flash changed";
    barred.hidden.clear();
    barred.unlistable.clear();
    ASSERT_TRUE(QFileInfo::exists(journal)) << "a journal not recovered is kept";
    flash::removeJournal(journal);
  }
}

// Each kind of window job leaves its end line: what it did, the bytes it
// saw on the board hashed (verified or read, never merely sent), and the
// "started" line only before a change.
TEST_F(WindowRecordTest, EveryWindowJobEndsItsRecordAndHashesOnlyWhatTheBoardWasSeenToHold) {
  fakes::SimulatedBoard board;
  TMainForm form(board, false);
  const Bytes image = noise(0x100, 7);
  load(form, image, "10100");
  form.DelayEdit->setText("0");
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* command;
    bool started;
    QString result;
    bool hashed;
  };
  const QString sha = flash::sha256Hex(image);
  const Case cases[] = {
      {"upload without verify",
       [&] {
         form.VerifyCheck->setChecked(false);
         form.UploadButtonClick();
       },
       "upload", true, "done", false},
      {"upload with verify",
       [&] {
         form.VerifyCheck->setChecked(true);
         form.UploadButtonClick();
       },
       "upload", true, "done", true},
      {"upload keeping the rest",
       [&] {
         // The image one byte on: the sector is erased and put back.
         form.KeepRestCheck->setChecked(true);
         form.FileStartEdit->setText("1");
         form.FlashEndEdit->setText("101FE");
         form.UploadButtonClick();
         form.KeepRestCheck->setChecked(false);
         form.FileStartEdit->setText("0");
         form.FlashEndEdit->setText("101FF");
       },
       "upload", true, "done", false},
      {"download",
       [&] {
         answer = dir.filePath("read.bin");
         form.DownloadButtonClick();
       },
       "download", false, "done", false},
      {"download, save cancelled",
       [&] {
         answer.reset();
         form.DownloadButtonClick();
       },
       "download", false, "done: nothing saved (the save was cancelled)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = recordLines().size();
    gui::guarded(c.run);
    ASSERT_TRUE(errors.shown.empty()) << errors.shown.front().toStdString();
    const std::vector<QJsonObject> lines = recordLines();
    ASSERT_EQ(lines.size(), before + (c.started ? 2 : 1));
    if (c.started) {
      EXPECT_EQ(lines[before].value("result").toString(), "started");
    }
    const QJsonObject& end = lines.back();
    EXPECT_EQ(end.value("command").toString(), c.command);
    EXPECT_EQ(end.value("result").toString(), c.result);
    EXPECT_EQ(end.value("name").toString(), "Simulated Board 0");
    EXPECT_EQ(end.value("device_id").toString(), "0x5A7100");
    const QString hash = end.value("sha256").toString();
    if (QString(c.command) == "download") {
      EXPECT_EQ(end.value("plan").toString(), "read 0x10100..0x101FF");
      const std::span<const uint8_t> held = board.sim().flash(0).subspan(0x10100, 0x100);
      EXPECT_EQ(hash, flash::sha256Hex(Bytes(held.begin(), held.end())));
    } else if (QString(c.name) == "upload keeping the rest") {
      EXPECT_EQ(hash, flash::sha256Hex(Bytes(image.begin() + 1, image.end()))) << "the engine verifies what it wrote";
    } else {
      EXPECT_EQ(!hash.isEmpty(), c.hashed);
      if (c.hashed) {
        EXPECT_EQ(hash, sha);
      }
    }
  }
}

}  // namespace
