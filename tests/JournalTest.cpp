// The write journal: a sector erased and then lost to a crash comes back
// whole from it; a journal is whole under its name or not there, a damaged
// one is known as such and kept, and only one never renamed is torn.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <random>
#include <stdexcept>
#include <vector>

#include "board/FlashOperations.h"
#include "board/Scheduler.h"
#include "fakes/FaultyFileCalls.h"
#include "fakes/RecordingBoard.h"
#include "fakes/Scoped.h"
#include "fakes/ScriptedClock.h"
#include "fakes/SimulatedBoard.h"
#include "fakes/TimedRecordingBoard.h"
#include "flash/DurableFile.h"
#include "flash/Journal.h"
#include "flash/Recovery.h"
#include "flash/WriteEngine.h"
#include "platform/UserError.h"

namespace {

using fakes::BoardCall;

// Checks the write journal from its encoding and file names to its use in recovering a sector.
// Tests write or damage a journal, or have a simulated write die after its erase, then run
// recoverJournal and compare the outcome, the remaining files, the recorded board calls and the
// flash. The fixture fills the flash directly through the simulator, while the jobs under test go
// through a recording board on top of it, so setup does not appear among the recorded calls. File
// call faults and environment changes last as long as the block that declares them.
constexpr uint32_t DeviceId = 0x5A7100;
// Sectors are 0x10000 bytes, so sector 3 starts at 3 * 0x10000 and ends at 0x3FFFF.
constexpr uint32_t Sector3 = 0x30000;

std::vector<uint8_t> randomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

// An entry for board 2, sector 3, with two image ranges of 0x20 bytes and 1 byte, the sector's
// full contents and no board name. Tests that recover on board 0 must change the index or expect a
// refusal.
flash::JournalEntry sampleEntry() {
  return {2, DeviceId, 3, {{Sector3 + 0x10, 0x20}, {Sector3 + 0x100, 1}}, randomBytes(board::SectorSize, 1), {}};
}

// Members are built in this order because the later ones refer to the earlier: the scoped clock to
// the clock, the recording board to both simulator and clock.
class JournalTest : public ::testing::Test {
 protected:
  QTemporaryDir dir_;
  fakes::ScriptedClock clock_;
  platform::ScopedClock scoped_{clock_};
  fakes::SimulatedBoard sim_;
  fakes::TimedRecordingBoard board_{sim_, clock_};

  QString folder() const { return dir_.path() + '/'; }
  std::vector<uint8_t> flash() {
    const auto bytes = sim_.sim().flash(0);
    return {bytes.begin(), bytes.end()};
  }
  // Writes through sim_ rather than board_, so neither beforeCall nor the call record sees it.
  std::vector<uint8_t> fillRandom(uint32_t seed) {
    board::programRange(board::FlashLink{sim_, 0, clock_}, 0, randomBytes(board::FlashSize, seed), false, 0);
    return flash();
  }
  // Recovers as board 0 with DeviceId and without force. Tests that need another board index,
  // force or callbacks build the job themselves.
  flash::RecoverResult recover(const QString& journal, board::Board& board) {
    board::Pacer pacer(clock_);
    return board::runAlone(pacer, flash::recoverJournal(pacer, {board, 0, DeviceId, journal, 0, {}, false, {}, {}}));
  }

  // A write of `image` that dies at the first program cycle after its erase,
  // as a killed process would. Returns the journal it left.
  QString interruptedWrite(const flash::Segments& image) {
    // Captured by reference by the hook below, which is why the hook is removed before this method
    // returns.
    bool erased = false;
    board_.beforeCall = [&](const BoardCall& c) {
      // A command register write other than the unlock word is taken as the erase. Unlocking alone
      // must not arm the failure, or the write would die with its sector still intact.
      if (c.kind == BoardCall::Out && c.offset == board::CommandRegister && c.value != board::unlockWord(DeviceId))
        erased = true;
      // The hook runs before the call is passed on, so the program cycle that throws never reaches
      // the simulator and the sector stays fully erased.
      if (erased && c.kind == BoardCall::Out && c.offset == board::AddressRegister && (c.value & board::WriteFlag))
        throw std::runtime_error("killed");
    };
    board::Pacer pacer(clock_);
    flash::WriteOptions options;
    options.journalFolder = folder();
    // The exception leaves writeImage instead of becoming a failed result, so the journal stays
    // behind as it would after a crash.
    EXPECT_THROW(board::runAlone(pacer, flash::writeImage(pacer, {board_, 0, DeviceId, image, 0, options, {}, {}})),
                 std::runtime_error);
    board_.beforeCall = nullptr;
    const std::vector<QString> pending = flash::pendingJournals(folder(), 0, DeviceId);
    EXPECT_EQ(pending.size(), 1u);
    // An empty name tells the caller that no journal was left; callers assert on it before going
    // further.
    return pending.empty() ? QString() : pending.front();
  }
};

TEST_F(JournalTest, AnEntryComesBackAsItWasWritten) {
  const flash::JournalEntry entry = sampleEntry();
  const QString path = flash::writeJournal(folder(), entry, clock_.utc);
  // The name carries the board index, the device id padded to eight hex digits, the UTC time to
  // the millisecond and the sector.
  EXPECT_TRUE(path.startsWith(folder() + "board2-005A7100-20261216T101530250Z-sector3"));
  const flash::LoadedJournal loaded = flash::readJournal(path);
  ASSERT_TRUE(loaded.entry.has_value()) << loaded.damagedBecause.toStdString();
  EXPECT_EQ(*loaded.entry, entry);
  // The same second again takes another name; nothing is replaced.
  const QString second = flash::writeJournal(folder(), entry, clock_.utc);
  EXPECT_NE(second, path);
  // The journals come back in the order they were written, although both carry the same time.
  EXPECT_EQ(flash::pendingJournals(folder(), 2, DeviceId), (std::vector<QString>{path, second}));
}

TEST_F(JournalTest, PendingJournalsAreThoseOfTheBoardAndItsDeviceId) {
  flash::JournalEntry entry = sampleEntry();
  const QString mine = flash::writeJournal(folder(), entry, clock_.utc);
  entry.boardIndex = 12;  // "board12-" must not pass for "board1-"... nor "board2-"
  flash::writeJournal(folder(), entry, clock_.utc);
  entry.boardIndex = 2;
  entry.deviceId = DeviceId + 1;
  flash::writeJournal(folder(), entry, clock_.utc);
  EXPECT_EQ(flash::pendingJournals(folder(), 2, DeviceId), std::vector<QString>{mine});
  // The files now present start with board2- and board12-. A match on board1 without the dash
  // would wrongly find the second.
  EXPECT_TRUE(flash::pendingJournals(folder(), 1, DeviceId).empty());
}

TEST_F(JournalTest, ADamagedJournalIsKnownForOne) {
  const std::vector<uint8_t> whole = flash::encodeJournal(sampleEntry());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> flipped = whole;
  // The middle of the encoding lies in the 64 KiB of sector contents. The length and header stay
  // right, so the checksum is what gives the change away.
  flipped[flipped.size() / 2] ^= 0x01;
  // The cuts fall at different depths: 20 bytes is less than the fixed header, dropping 32 removes
  // exactly the SHA-256 checksum, and dropping 1 leaves the checksum itself incomplete.
  std::vector<Case> cases{
      {"empty", {}},
      {"cut in the header", std::vector<uint8_t>(whole.begin(), whole.begin() + 20)},
      {"cut before the checksum", std::vector<uint8_t>(whole.begin(), whole.end() - 32)},
      {"one byte short", std::vector<uint8_t>(whole.begin(), whole.end() - 1)},
      {"a bit flipped", flipped},
  };
  for (const Case& c : cases) {
    QString why;
    EXPECT_FALSE(flash::decodeJournal(c.bytes, &why).has_value()) << c.name;
    EXPECT_FALSE(why.isEmpty()) << c.name;
  }
}

// A journal is on disk, whole, under its own name only once its marker is
// in the shared folder; nothing is left under the temporary name.
TEST_F(JournalTest, AJournalAndItsMarkerAreWrittenAsideAndRenamed) {
  // The test does not create this folder; writing the first marker has to.
  const QString shared = dir_.path() + "/shared/";
  fakes::ScopedEnvironment env{{"VORLIN_FLASH_SHARED_DIR", shared.toUtf8().constData()}};
  const QString path = flash::writeJournal(folder(), sampleEntry(), clock_.utc);
  EXPECT_TRUE(flash::tornJournals(folder(), 2, DeviceId).empty());
  EXPECT_FALSE(QFile::exists(path + flash::TemporarySuffix));
  const std::vector<flash::JournalMarker> markers = flash::journalMarkers(2, DeviceId);
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].path, shared + QFileInfo(path).fileName() + flash::MarkerSuffix);
  // The marker stores the journal's full path, so a journal can be found from the shared folder
  // alone, whichever folder it was written to.
  EXPECT_EQ(markers[0].journal, path);
  EXPECT_EQ(markers[0].utc, "2026-12-16T10:15:30.250Z");
  EXPECT_EQ(markers[0].seen, flash::JournalMarker::Seen::There);
  // Readable by every user, whatever the umask.
  EXPECT_EQ(QFileInfo(markers[0].path).permissions() & QFileDevice::ReadOther, QFileDevice::ReadOther);

  // A marker that cannot be made stops the journal: neither is left.
  {
    // Renames fail with EIO until this block ends, so the checks after it run on working file
    // calls.
    fakes::FaultyFileCalls faults(fakes::FaultyFileCalls::Call::Rename, EIO);
    flash::JournalEntry other = sampleEntry();
    // Another sector gives the second journal a name of its own, so anything it left behind would
    // show up beside the first.
    other.sector = 4;
    EXPECT_THROW(flash::writeJournal(folder(), other, clock_.utc), platform::UserError);
  }
  EXPECT_EQ(flash::pendingJournals(folder(), 2, DeviceId), std::vector<QString>{path});
  EXPECT_TRUE(flash::tornJournals(folder(), 2, DeviceId).empty());
  EXPECT_EQ(flash::journalMarkers(2, DeviceId).size(), 1u);

  // Removing the journal takes its marker along; otherwise the shared folder would go on
  // announcing a journal that is gone.
  flash::removeJournal(path);
  EXPECT_TRUE(flash::journalMarkers(2, DeviceId).empty());
}

// Under its own name a journal that fails its checks is damaged: recover
// sends nothing and keeps it; with force it is set aside, still kept. A
// journal under its temporary name never had its erase begin: removed.
TEST_F(JournalTest, ADamagedJournalIsKeptAndATornOneRemoved) {
  const QString path = flash::writeJournal(folder(), sampleEntry(), clock_.utc);
  QFile file(path);
  // Cuts the end off while keeping the name, so the file still counts as a pending journal.
  ASSERT_TRUE(file.resize(file.size() - 1000));
  // The damaged bytes are read before any recovery, to prove later that setting the file aside did
  // not alter them. A failed read gives an empty array, which the comparison would catch.
  const QByteArray damaged = [&] {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  fakes::RecordingBoard untouched;
  // Uses board 2, the one in the entry, so the damage decides the outcome and not a board
  // mismatch.
  const auto recoverOn = [&](const QString& journal, bool force) {
    board::Pacer pacer(clock_);
    return board::runAlone(pacer,
                           flash::recoverJournal(pacer, {untouched, 2, DeviceId, journal, 0, {}, force, {}, {}}));
  };
  flash::RecoverResult r = recoverOn(path, false);
  EXPECT_EQ(r.outcome, flash::RecoverOutcome::Damaged);
  EXPECT_TRUE(r.problem.startsWith("it holds ")) << r.problem.toStdString();
  EXPECT_FALSE(flash::recovered(r.outcome));
  EXPECT_TRUE(QFile::exists(path));

  r = recoverOn(path, true);
  EXPECT_EQ(r.outcome, flash::RecoverOutcome::SetAside);
  EXPECT_EQ(r.setAsidePath, path + flash::DamagedSuffix);
  EXPECT_FALSE(QFile::exists(path));
  QFile aside(r.setAsidePath);
  ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
  EXPECT_EQ(aside.readAll(), damaged);
  // The suffix takes the file out of the pending list, so a journal set aside no longer comes up
  // for recovery.
  EXPECT_TRUE(flash::pendingJournals(folder(), 2, DeviceId).empty());

  // The same damaged bytes under the temporary name now count as torn: the name decides between
  // keeping and removing, not the contents.
  const QString leftover = path + flash::TemporarySuffix;
  ASSERT_TRUE(QFile::copy(r.setAsidePath, leftover));
  EXPECT_EQ(flash::tornJournals(folder(), 2, DeviceId), std::vector<QString>{leftover});
  r = recoverOn(leftover, false);
  EXPECT_EQ(r.outcome, flash::RecoverOutcome::Torn);
  EXPECT_FALSE(QFile::exists(leftover));
  // Covers all three recoveries above, the forced one included.
  EXPECT_TRUE(untouched.calls.empty());
}

TEST_F(JournalTest, AJournalOfAnotherBoardIsLeftAlone) {
  const QString path = flash::writeJournal(folder(), sampleEntry(), clock_.utc);  // board 2
  // The helper recovers as board 0 while the entry names board 2. The device ids agree, so the
  // index alone causes the refusal.
  const flash::RecoverResult r = recover(path, board_);
  EXPECT_EQ(r.outcome, flash::RecoverOutcome::OtherBoard);
  EXPECT_TRUE(board_.calls.empty());
  EXPECT_TRUE(QFile::exists(path));
}

TEST_F(JournalTest, AWriteKilledAfterItsEraseIsPutBackByRecovery) {
  const std::vector<uint8_t> before = fillRandom(3);
  // Two separate pieces in one sector, so the journal must record two ranges and recovery must
  // also put back the gap between them.
  const flash::Segments image{{Sector3 + 0x400, randomBytes(0x100, 4)}, {Sector3 + 0x800, randomBytes(0x10, 5)}};
  const QString journal = interruptedWrite(image);
  ASSERT_FALSE(journal.isEmpty());
  // The sector was erased and nothing of it put back yet.
  const std::vector<uint8_t> crashed = flash();
  // Confirms the starting point: without a fully erased sector the recovery below would prove
  // nothing about putting bytes back.
  EXPECT_EQ(std::vector<uint8_t>(crashed.begin() + Sector3, crashed.begin() + Sector3 + 0x10000),
            std::vector<uint8_t>(0x10000, 0xFF));

  const flash::RecoverResult r = recover(journal, board_);
  EXPECT_EQ(r.outcome, flash::RecoverOutcome::Restored);
  EXPECT_FALSE(r.erased);  // from erased, putting back only clears bits
  EXPECT_EQ(r.sector, 3);
  // These ranges are reported because recovery does not put them back: the journal has the old
  // bytes for the rest of the sector, and the image has to be written again.
  EXPECT_EQ(r.imageRanges, (std::vector<flash::AddressRange>{{Sector3 + 0x400, 0x100}, {Sector3 + 0x800, 0x10}}));
  EXPECT_EQ(r.verify.mismatches, 0);
  const std::vector<uint8_t> after = flash();
  for (uint32_t a = 0; a < board::FlashSize; ++a) {
    // The ranges end at 0x400 + 0x100 = 0x500 and 0x800 + 0x10 = 0x810, both exclusive. Bytes
    // inside them are not checked.
    const bool inImage = (a >= Sector3 + 0x400 && a < Sector3 + 0x500) || (a >= Sector3 + 0x800 && a < Sector3 + 0x810);
    if (!inImage) {
      // ASSERT ends the test at the first wrong byte instead of reporting each one in the flash.
      ASSERT_EQ(after[a], before[a]) << "at " << a;
    }
  }
  EXPECT_TRUE(flash::pendingJournals(folder(), 0, DeviceId).empty());
}

TEST_F(JournalTest, ASectorChangedSinceItsJournalIsLeftAloneUnlessForced) {
  const std::vector<uint8_t> before = fillRandom(6);
  const QString journal = interruptedWrite({{Sector3 + 0x20, randomBytes(0x40, 7)}});
  ASSERT_FALSE(journal.isEmpty());
  // Something wrote zeros outside the image after the crash: no interrupted
  // erase, program or restore leaves a 0 bit where the old byte had a 1.
  board::programRange(board::FlashLink{sim_, 0, clock_}, Sector3 + 0x8000, std::vector<uint8_t>(64, 0x00), false, 0);
  // Counts the bytes that really differ from the old contents. An old 0x5A now reading 0x00
  // counts; an old 0x00 does not, since nothing shows it was touched.
  int64_t rewritten = 0;
  for (uint32_t a = Sector3 + 0x8000; a < Sector3 + 0x8040; ++a) rewritten += before[a] != 0x00;
  const std::vector<uint8_t> changed = flash();
  // Forgets the calls of the interrupted write, which did erase, so the checks below see the
  // recovery's calls alone.
  board_.calls.clear();

  flash::RecoverResult refused = recover(journal, board_);
  EXPECT_EQ(refused.outcome, flash::RecoverOutcome::Rewritten);
  EXPECT_EQ(refused.rewritten, rewritten);
  ASSERT_TRUE(refused.firstRewritten);
  // At or after 0x8000 rather than exactly there, because the first bytes of the random fill may
  // already have been zero.
  EXPECT_GE(refused.firstRewritten->address, Sector3 + 0x8000);
  EXPECT_EQ(refused.firstRewritten->read, 0x00);
  for (const auto& t : board_.calls) {
    // Reading also needs writes to the address register, so those without WriteFlag are allowed;
    // command writes and flagged ones count as sending.
    const bool sends = t.call.kind == BoardCall::Out &&
                       (t.call.offset == board::CommandRegister || (t.call.value & board::WriteFlag) != 0);
    EXPECT_FALSE(sends) << "refused, yet sent " << t.call;
  }
  // Read twice alike before anything is judged.
  EXPECT_EQ(std::count_if(board_.calls.begin(), board_.calls.end(),
                          [](const auto& t) { return t.call.kind == BoardCall::In; }),
            2 * (board::SectorSize - 0x40));
  EXPECT_EQ(flash(), changed);
  EXPECT_TRUE(QFile::exists(journal));
  const QString text = flash::notRestorableText(refused);
  EXPECT_TRUE(text.startsWith(
      "sector 3 (0x30000..0x3FFFF) was changed since its journal: " + QString::number(rewritten) + " bytes"))
      << text.toStdString();

  board_.calls.clear();
  std::vector<std::string> told;
  QString warned;
  board::Pacer pacer(clock_);
  flash::RecoverJob job{board_, 0, DeviceId, journal, 0, {}, false, {}, {}};
  job.force = true;
  // With force the reason that would have refused the job is passed to this callback, and the job
  // goes on.
  job.warn = [&](const QString& why) { warned = why; };
  // Marks the stretch in which the sector depends on its journal. Begin and end must come as a
  // pair, each naming the journal's path.
  job.control.critical = [&](int32_t sector, bool begins, const QString& path) {
    EXPECT_EQ(path, journal);
    told.push_back(std::to_string(sector) + (begins ? " begins" : " ends"));
  };
  const flash::RecoverResult r = board::runAlone(pacer, flash::recoverJournal(pacer, std::move(job)));
  EXPECT_EQ(r.outcome, flash::RecoverOutcome::Restored);
  EXPECT_TRUE(warned.contains("was changed since its journal")) << warned.toStdString();
  // The zeros have to become ones again, which programming cannot do, so this restore needs an
  // erase, unlike the one from an erased sector.
  EXPECT_TRUE(r.erased);
  EXPECT_EQ(told, (std::vector<std::string>{"3 begins", "3 ends"}));
  int64_t readsBeforeErase = 0;
  for (const auto& t : board_.calls) {
    // Stops at the erase, recognised as in interruptedWrite: a command other than the unlock word.
    if (t.call.kind == BoardCall::Out && t.call.offset == board::CommandRegister &&
        t.call.value != board::unlockWord(DeviceId))
      break;
    readsBeforeErase += t.call.kind == BoardCall::In;
  }
  // The bytes outside twice, then the whole sector twice before its erase.
  EXPECT_EQ(readsBeforeErase, 2 * (board::SectorSize - 0x40) + 2 * board::SectorSize);
  const std::vector<uint8_t> after = flash();
  for (uint32_t a = 0; a < board::FlashSize; ++a) {
    // The image began at 0x20 and was 0x40 bytes long, so 0x60 is the first address after it that
    // must hold its old byte.
    if (a < Sector3 + 0x20 || a >= Sector3 + 0x60) {
      ASSERT_EQ(after[a], before[a]) << "at " << a;
    }
  }
  EXPECT_FALSE(QFile::exists(journal));
}

TEST_F(JournalTest, AJournalForAnotherBoardNameIsRefusedAndAnOldOneWithoutANameIsRead) {
  fillRandom(9);
  flash::JournalEntry entry = sampleEntry();
  // Index and device id match the job, so the name is the one thing that differs.
  entry.boardIndex = 0;
  entry.boardName = "Board on the left";
  const QString path = flash::writeJournal(folder(), entry, clock_.utc);
  board::Pacer pacer(clock_);
  flash::RecoverJob job{board_, 0, DeviceId, path, 0, {}, false, {}, {}};
  job.boardName = "Board on the right";
  const flash::RecoverResult r = board::runAlone(pacer, flash::recoverJournal(pacer, std::move(job)));
  EXPECT_EQ(r.outcome, flash::RecoverOutcome::OtherName);
  // The names are compared before the board is touched, so a refusal costs no board call.
  EXPECT_TRUE(board_.calls.empty());
  EXPECT_TRUE(QFile::exists(path));
  EXPECT_TRUE(flash::notRestorableText(r).contains("\"Board on the left\""))
      << flash::notRestorableText(r).toStdString();

  // A journal of the first format (no name): the same entry, name unknown.
  std::vector<uint8_t> bytes = flash::encodeJournal(entry);
  // Builds the older layout from the new one: the first 32 bytes stay, with the format number in
  // byte 7 set to 1.
  std::vector<uint8_t> first(bytes.begin(), bytes.begin() + 32);
  first[7] = 1;
  // Counted in UTF-8 bytes, as the name is stored, not in QString characters. The name here takes
  // 17.
  const auto nameBytes = static_cast<std::ptrdiff_t>(entry.boardName->toUtf8().size());
  // Leaves out the four bytes at 32 and the name after them, so copying resumes at 36 + 17 = 53.
  // The old checksum at the end is dropped too, since it covers the newer layout.
  first.insert(first.end(), bytes.begin() + 36 + nameBytes, bytes.end() - 32);
  // The checksum has to be computed over the rebuilt bytes, or decoding would fail on it before
  // the missing name mattered.
  const QByteArray hash = QCryptographicHash::hash(
      QByteArrayView(reinterpret_cast<const char*>(first.data()), static_cast<qsizetype>(first.size())),
      QCryptographicHash::Sha256);
  first.insert(first.end(), hash.begin(), hash.end());
  QString why;
  const std::optional<flash::JournalEntry> old = flash::decodeJournal(first, &why);
  ASSERT_TRUE(old) << why.toStdString();
  flash::JournalEntry unnamed = entry;
  // A missing name comes back as no value rather than as an empty string.
  unnamed.boardName.reset();
  EXPECT_EQ(*old, unnamed);
}

// A whole journal (its checksum repaired) whose range runs past its sector:
// the checksum does not make it trusted.
std::vector<uint8_t> journalWithRangePastItsSector() {
  flash::JournalEntry entry = sampleEntry();
  // A single range, so the first range in the encoding is the one to change.
  entry.imageRanges = {{Sector3 + 0x10, 0x20}};
  std::vector<uint8_t> bytes = flash::encodeJournal(entry);
  // The range's first address, after the header and the empty name: moved
  // two sectors on, where "first + count" would have wrapped in 32 bits.
  const size_t at = 36 + entry.boardName.value_or(QString()).toUtf8().size();
  // 0x30000 + 0x20000 = 0x50000, well past the sector's last address 0x3FFFF.
  const uint32_t first = Sector3 + 2 * board::SectorSize;
  // Stored least significant byte first: 0x50000 becomes 00 00 05 00.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(first >> (8 * i));
  // The last 32 bytes are the checksum and are not part of what it covers.
  const size_t body = bytes.size() - 32;
  const QByteArray hash = QCryptographicHash::hash(
      QByteArrayView(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(body)),
      QCryptographicHash::Sha256);
  std::copy(hash.begin(), hash.end(), bytes.begin() + static_cast<std::ptrdiff_t>(body));
  return bytes;
}

TEST_F(JournalTest, AWholeJournalWithARangePastItsSectorIsRefusedAndKept) {
  const std::vector<uint8_t> bytes = journalWithRangePastItsSector();
  QString why;
  bool invalid = false;
  EXPECT_FALSE(flash::decodeJournal(bytes, &why, &invalid).has_value());
  // Tells a journal whose checksum holds but whose contents make no sense from one that was cut or
  // altered.
  EXPECT_TRUE(invalid);
  EXPECT_EQ(why, "an image range lies outside its sector");

  const QString path = folder() + "board2-crafted.journal";
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
  // Closed before recovery reads it, since buffered bytes might otherwise not be in the file yet
  // and it would look cut short.
  file.close();
  fakes::RecordingBoard untouched;
  board::Pacer pacer(clock_);
  // Board 2 again, to match the entry, and without force, so the file has to stay under its own
  // name.
  const flash::RecoverResult r =
      board::runAlone(pacer, flash::recoverJournal(pacer, {untouched, 2, DeviceId, path, 0, {}, false, {}, {}}));
  EXPECT_EQ(r.outcome, flash::RecoverOutcome::Damaged);
  EXPECT_EQ(r.problem, "an image range lies outside its sector");
  EXPECT_TRUE(untouched.calls.empty());
  EXPECT_TRUE(QFile::exists(path));
}

TEST_F(JournalTest, AJournalThatCannotBeSyncedStopsTheWriteBeforeItsErase) {
  const std::vector<uint8_t> before = fillRandom(8);
  board::Pacer pacer(clock_);
  flash::WriteOptions options;
  options.journalFolder = folder();
  flash::WriteResult r;
  {
    // The sync fails with EIO while the journal is being written, which is before the erase.
    fakes::FaultyFileCalls faults(fakes::FaultyFileCalls::Call::Fsync, EIO);
    // A single 0xFF over random data: setting bits back to one takes an erase, and an erase needs
    // a journal first.
    r = board::runAlone(pacer,
                        flash::writeImage(pacer, {board_, 0, DeviceId, {{Sector3, {0xFF}}}, 0, options, {}, {}}));
  }
  // writeImage returns the failure as a result, whereas writeJournal called directly throws a
  // UserError.
  EXPECT_EQ(r.outcome, flash::Outcome::Failed);
  EXPECT_TRUE(r.failure.startsWith("Cannot write file " + folder())) << r.failure.toStdString();
  // Stricter than looking for an erase: not even the unlock word may have been sent.
  for (const auto& t : board_.calls) EXPECT_NE(t.call.offset, board::CommandRegister) << t.call;
  EXPECT_EQ(flash(), before);
  EXPECT_TRUE(flash::pendingJournals(folder(), 0, DeviceId).empty());
}

TEST_F(JournalTest, TheJournalFolderFollowsXdgStateHomeAndIsPrivate) {
  const QString state = dir_.path() + "/state";
  {
    fakes::ScopedEnvironment env{{"XDG_STATE_HOME", state.toUtf8().constData()}};
    EXPECT_EQ(flash::journalFolder(), state + "/vorlin-flash/");
    struct stat info {};
    ASSERT_EQ(::stat((state + "/vorlin-flash").toUtf8().constData(), &info), 0);
    // The mask keeps the permission bits and drops the file type. The folder is open to its owner
    // and to nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  const QString home = dir_.path() + "/home";
  // A relative XDG_STATE_HOME is ignored, as the XDG base directory rules require, and the default
  // under HOME is used. Otherwise the journal's place would depend on the directory the program
  // was started in.
  fakes::ScopedEnvironment env{{"XDG_STATE_HOME", "relative/state"}, {"HOME", home.toUtf8().constData()}};
  EXPECT_EQ(flash::journalFolder(), home + "/.local/state/vorlin-flash/");
}

}  // namespace
