// The serial rule's bytes, the ledger's records as a later process reads
// them back, and the job file's checks.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <vector>

#include "flash/JobFile.h"
#include "flash/JobVocabulary.h"
#include "flash/SerialLedger.h"

namespace {

using flash::SerialFormat;
using flash::SerialRule;

// The address, 0x7FFF0, is the same for each rule built here; tests vary the format, width and
// range. The byte tests pass numbers such as 0x12345678 that lie outside the default 1000 to 1999,
// so they expect encoding and decoding to go by width and format, not by the range.
SerialRule rule(SerialFormat format, int32_t bytes, uint64_t first = 1000, uint64_t last = 1999, uint64_t step = 1) {
  SerialRule r;
  r.address = 0x7FFF0;
  r.bytes = bytes;
  r.format = format;
  r.first = first;
  r.last = last;
  r.step = step;
  return r;
}

TEST(SerialBytesTest, EachFormatWritesAndReadsBackItsNumber) {
  struct Case {
    SerialFormat format;
    int32_t bytes;
    uint64_t number;
    std::vector<uint8_t> expected;
  };
  // Each row pins byte order or padding. Ascii fills the field with leading zeros, so 1234 in six
  // bytes becomes "001234", and a number as wide as its field, 7 in one byte, gets none.
  const std::vector<Case> cases = {
      {SerialFormat::LittleEndian, 4, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {SerialFormat::BigEndian, 4, 0x12345678, {0x12, 0x34, 0x56, 0x78}},
      {SerialFormat::LittleEndian, 1, 200, {200}},
      {SerialFormat::BigEndian, 8, 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
      {SerialFormat::Ascii, 6, 1234, {'0', '0', '1', '2', '3', '4'}},
      {SerialFormat::Ascii, 1, 7, {'7'}},
  };
  for (const Case& c : cases) {
    const SerialRule r = rule(c.format, c.bytes);
    EXPECT_EQ(flash::serialBytes(r, c.number), c.expected) << c.number;
    // Decoding starts from the expected bytes rather than from what serialBytes returned, so an
    // error made the same way in both directions still fails.
    EXPECT_EQ(flash::serialNumber(r, c.expected), c.number) << c.number;
  }
}

// The limit is what the field can hold: one byte ends at 255, so 256 throws, and three digits end
// at 999, so 1000 throws while 999 passes.
TEST(SerialBytesTest, ANumberThatDoesNotFitIsRefusedAndBytesThatHoldNoneGiveNone) {
  EXPECT_THROW(flash::serialBytes(rule(SerialFormat::LittleEndian, 1), 256), flash::JobError);
  EXPECT_THROW(flash::serialBytes(rule(SerialFormat::Ascii, 3), 1000), flash::JobError);
  EXPECT_NO_THROW(flash::serialBytes(rule(SerialFormat::Ascii, 3), 999));
  // Four 0xFF bytes would read as 4294967295 in little endian. They are what erased flash holds,
  // so the decoder has to report no number instead.
  const std::vector<uint8_t> erased(4, 0xFF);
  EXPECT_EQ(flash::serialNumber(rule(SerialFormat::LittleEndian, 4), erased), std::nullopt);
  const std::vector<uint8_t> notDigits = {'0', '1', 'x', '3'};
  EXPECT_EQ(flash::serialNumber(rule(SerialFormat::Ascii, 4), notDigits), std::nullopt);
}

// Googletest builds a new fixture for each test, so each starts with an empty folder and no ledger
// file. Tests share one path and build several SerialLedger objects on it, which is how they
// imitate a restart.
class LedgerTest : public ::testing::Test {
 protected:
  QString path() const { return dir.filePath("line.ledger"); }
  // The check is an EXPECT because an ASSERT returns without a value and does not compile in a
  // function that returns one.
  QByteArray text() const {
    QFile f(path());
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }
  // The bytes go in exactly as given, with no newline added, so a caller can leave an unfinished
  // line. The file is closed on return, so a ledger built afterwards reads them.
  void append(const QByteArray& bytes) const {
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write(bytes);
  }
  QTemporaryDir dir;
  flash::LedgerBoard board0{0, "Simulated Board 0", 0x5A7100};
  flash::LedgerBoard board1{1, "Simulated Board 1", 0x5A7101};
};

TEST_F(LedgerTest, NumbersGoOutInStepsAndAVoidNumberIsNeverGivenAgainAfterARestart) {
  // Both ends count: (16 - 10) / 2 + 1 gives four numbers.
  const SerialRule r = rule(SerialFormat::LittleEndian, 4, 10, 16, 2);  // 10 12 14 16
  {
    // The inner scope destroys this ledger before the next one is built, so what the second knows
    // can come only from the file.
    flash::SerialLedger ledger(path());
    EXPECT_EQ(ledger.numbersLeft(r), 4u);
    const int64_t cycle = ledger.beginCycle();
    EXPECT_EQ(cycle, 1);
    EXPECT_EQ(ledger.reserve(r, cycle, board0), 10u);
    EXPECT_EQ(ledger.reserve(r, cycle, board1), 12u);
    ledger.commit(10, cycle, board0, "ab", false);
    ledger.voidNumber(12, cycle, board1, "differs at 0x01000", flash::FlashState::Partial);
    ledger.endCycle(cycle, 2.5);
  }
  flash::SerialLedger again(path());
  EXPECT_TRUE(again.committed(10));
  EXPECT_FALSE(again.committed(12));
  EXPECT_TRUE(again.unresolved().empty());
  // 10 was committed and 12 voided, and both stay used up. The next number is therefore 14, with
  // 14 and 16 left.
  EXPECT_EQ(again.nextNumber(r), 14u);
  EXPECT_EQ(again.numbersLeft(r), 2u);
  const flash::LedgerCounters c = again.counters();
  EXPECT_EQ(c.cycles, 1);
  EXPECT_EQ(c.passed, 1);
  EXPECT_EQ(c.failed, 1);
  // One board passed and one failed in the single cycle, so the yield is 1 / (1 + 1) = 0.5: it
  // counts boards, not cycles.
  EXPECT_DOUBLE_EQ(c.yield(), 0.5);
  EXPECT_DOUBLE_EQ(c.lastCycleSeconds, 2.5);
  // The cycle count carries on from the file as the numbers do, so the first cycle after the
  // restart is 2.
  const int64_t cycle = again.beginCycle();
  EXPECT_EQ(cycle, 2);
  EXPECT_EQ(again.reserve(r, cycle, board1), 14u);
  EXPECT_EQ(again.reserve(r, cycle, board0), 16u);
  EXPECT_EQ(again.numbersLeft(r), 0u);
  // 16 was the last number of the range, so a further reservation must throw rather than wrap
  // round or pass 16.
  EXPECT_THROW(again.reserve(r, cycle, board0), flash::JobError);
  // Both without an outcome: what a process that died leaves.
  const std::vector<flash::Reservation> open = flash::SerialLedger(path()).unresolved();
  // The size is asserted first because the lines below index into the vector. The entries come in
  // the order of reservation: 14 went to board 1 before 16 went to board 0.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].number, 14u);
  EXPECT_EQ(open[0].board.index, 1);
  EXPECT_EQ(open[0].cycle, 2);
}

TEST_F(LedgerTest, ATornLastLineIsPassedOverAndCutBackByTheNextRecord) {
  const SerialRule r = rule(SerialFormat::LittleEndian, 4);
  {
    flash::SerialLedger ledger(path());
    // The rule keeps its default range, so this reserves 1000 in cycle 1, the pair that voidNumber
    // names further down.
    ledger.reserve(r, ledger.beginCycle(), board0);
  }
  // The fragment lacks its closing brace and its newline. Had it counted, it would have been a
  // commit of 10, a number that was never reserved.
  append("{\"record\":\"committed\",\"serial\":10");  // a process died mid-line
  flash::SerialLedger ledger(path());
  ASSERT_EQ(ledger.unresolved().size(), 1u);
  ledger.voidNumber(1000, 1, board0, "resolved: the board holds no serial number", flash::FlashState::Unverified);
  EXPECT_TRUE(ledger.unresolved().empty());
  // Without the cut, the new record would follow the fragment on the same line and give
  // "serial":10{, a line no later process could parse.
  EXPECT_FALSE(text().contains("\"serial\":10{"));
  EXPECT_EQ(flash::SerialLedger(path()).counters().failed, 1);
}

TEST_F(LedgerTest, ARecordThatCannotBeReadIsNamedByItsLine) {
  append("{\"record\":\"cycle\",\"cycle\":1}\nnot json\n");
  try {
    flash::SerialLedger ledger(path());
    // FAIL returns from the test, so a ledger that loads without complaint is reported here and
    // does not reach the catch block.
    FAIL() << "read";
  } catch (const flash::JobError& e) {
    EXPECT_EQ(e.kind(), flash::ErrorKind::File);
    EXPECT_TRUE(e.message().contains("line 2")) << e.message().toStdString();
  }
}

// The two records give serial 5 to boards 0 and 1. Loading either one would let two boards carry
// the same number, so the constructor throws.
TEST_F(LedgerTest, ANumberReservedTwiceInTheFileIsRefusedNotTrusted) {
  append(
      "{\"record\":\"reserved\",\"serial\":5,\"cycle\":1,\"board\":0}\n"
      "{\"record\":\"reserved\",\"serial\":5,\"cycle\":1,\"board\":1}\n");
  EXPECT_THROW(flash::SerialLedger ledger(path()), flash::JobError);
}

TEST_F(LedgerTest, SecondLockOfTheLedgerIsRefusedAsBusy) {
  flash::SerialLedger first(path());
  first.lock("vorlin-flash cycle");
  // Building a second ledger on a locked file succeeds; it is lock() that refuses. Both objects
  // live in one process, so the lock has to hold between objects and not just between processes.
  flash::SerialLedger second(path());
  try {
    second.lock("vorlin-flash cycle");
    FAIL() << "locked twice";
  } catch (const flash::JobError& e) {
    EXPECT_EQ(e.kind(), flash::ErrorKind::Busy);
    EXPECT_TRUE(e.message().contains("vorlin-flash cycle")) << e.message().toStdString();
  }
  first.unlock();
  // The same object that was refused can take the lock once the first lets go.
  EXPECT_NO_THROW(second.lock("vorlin-flash cycle"));
}

// Four boards end in four ways: committed, void, failed without a number, and still reserved. With
// the header that makes five lines.
TEST_F(LedgerTest, TheCsvHasARowPerBoardCycleWithItsOutcome) {
  const SerialRule r = rule(SerialFormat::LittleEndian, 4);
  flash::SerialLedger ledger(path());
  const int64_t cycle = ledger.beginCycle();
  ledger.commit(ledger.reserve(r, cycle, board0), cycle, board0, "feed", false);
  // The reason holds a comma and quotes on purpose: the field must come out quoted, with each
  // inner quote doubled, or the later columns would shift.
  ledger.voidNumber(ledger.reserve(r, cycle, board1), cycle, board1, "stopped, \"between\" sectors",
                    flash::FlashState::Partial);
  // This board fails before it gets a number, so its serial column is empty and none is used up:
  // the next reservation gets 1002, right after 1001.
  ledger.failUnreserved(cycle, {2, "Simulated Board 2", 0x5A7102}, "in use");
  ledger.reserve(r, cycle, {3, "Simulated Board 3", 0x5A7103});
  const QStringList lines = ledger.csv().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 5);
  EXPECT_EQ(lines[0], "cycle,utc,board,name,device_id,serial,result,reason,flash_state,sha256");
  EXPECT_TRUE(lines[1].endsWith(",0,Simulated Board 0,0x5A7100,1000,committed,,verified,feed"))
      << lines[1].toStdString();
  EXPECT_TRUE(lines[2].contains(",1001,void,\"stopped, \"\"between\"\" sectors\",partial,")) << lines[2].toStdString();
  EXPECT_TRUE(lines[3].contains(",2,Simulated Board 2,0x5A7102,,failed,in use,,")) << lines[3].toStdString();
  EXPECT_TRUE(lines[4].contains(",1002,reserved,")) << lines[4].toStdString();
}

class JobFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile image(dir.filePath("top.bin"));
    ASSERT_TRUE(image.open(QIODevice::WriteOnly));
    image.write(QByteArray(0x1000, 'A'));
  }
  // Opening for writing truncates, so repeated calls with the default name replace the job file.
  // It is closed on return, before the caller loads it.
  QString write(const QByteArray& json, const QString& name = "line.vfjob") const {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(json);
    return f.fileName();
  }
  QTemporaryDir dir;
};

// The JSON leaves out op, step and ledger, so their expected values are defaults: a write, a step
// of 1, and a ledger beside the job file with its base name, line.ledger.
TEST_F(JobFileTest, AJobLoadsWithItsPathsAgainstItsFolderAndSavesBackEqual) {
  const QString path = write(R"({"version":1,"name":"line 3","request":{"image":"top.bin","flash_start":"0x20000"},
      "serial":{"address":"0x7FFF0","bytes":4,"format":"be","first":1000,"last":1999}})");
  const flash::JobFile job = flash::loadJobFile(path);
  EXPECT_EQ(job.name, "line 3");
  EXPECT_EQ(job.request.op, flash::JobOp::Write);
  EXPECT_EQ(QString::fromStdString(job.request.file), dir.filePath("top.bin"));
  EXPECT_EQ(job.request.flashStart, 0x20000);
  ASSERT_TRUE(job.serial);
  EXPECT_EQ(job.serial->address, 0x7FFF0u);
  EXPECT_EQ(job.serial->format, SerialFormat::BigEndian);
  EXPECT_EQ(job.serial->step, 1u);
  EXPECT_EQ(job.serial->ledger, dir.filePath("line.ledger"));

  // The copy goes to another folder with another name. Paths resolved afresh from there would give
  // saved/top.bin and saved/copy.ledger, so equality shows that saving keeps pointing at the
  // original files.
  ASSERT_TRUE(QDir(dir.path()).mkpath("saved"));
  const QString copy = dir.filePath("saved/copy.vfjob");
  flash::saveJobFile(job, copy);
  const flash::JobFile back = flash::loadJobFile(copy);
  EXPECT_EQ(back.request.file, job.request.file);
  EXPECT_EQ(back.serial->ledger, job.serial->ledger);  // the same line's ledger, wherever the job is saved
  EXPECT_EQ(back.serial->last, 1999u);
}

TEST_F(JobFileTest, WhatAJobFileMustNotHoldIsRefusedNamingTheKey) {
  // A valid serial section to build on. The step case cuts off its closing brace with left() and
  // adds the extra key before closing it again.
  const QByteArray serial = R"("serial":{"address":"0x7FFF0","bytes":4,"format":"le","first":1,"last":9})";
  struct Case {
    QByteArray json;
    const char* names;
    flash::ErrorKind kind;
  };
  // Each row breaks one rule. Four bytes at 0x7FFFE would end at 0x80002, beyond the flash; the
  // image of 0x1000 bytes covers 0x10; two digits stop at 99, short of a last number of 100. A
  // missing image is a File error, the others Usage.
  const std::vector<Case> cases = {
      {"{\"version\":2,\"request\":{\"image\":\"top.bin\"}}", "version", flash::ErrorKind::Usage},
      {"{\"version\":1,\"request\":{\"image\":\"top.bin\"},\"colour\":1}", "colour", flash::ErrorKind::Usage},
      {"{\"version\":1,\"request\":{\"image\":\"top.bin\",\"op\":\"read\",\"output\":\"x\"}}", "request.op",
       flash::ErrorKind::Usage},
      {"{\"version\":1,\"request\":{\"image\":\"top.bin\",\"verify\":false}}", "verify", flash::ErrorKind::Usage},
      {"{\"version\":1,\"request\":{\"image\":\"top.bin\",\"boards\":\"all\"}}", "request.boards",
       flash::ErrorKind::Usage},
      {"{\"version\":1,\"request\":{\"image\":\"missing.bin\"}," + serial + "}", "missing.bin", flash::ErrorKind::File},
      {"{\"version\":1,\"request\":{\"image\":\"top.bin\"}," + serial.left(serial.size() - 1) + ",\"step\":0}}",
       "serial.step", flash::ErrorKind::Usage},
      {R"({"version":1,"request":{"image":"top.bin"},"serial":{"address":"0x10","bytes":4,"format":"le","first":1,"last":9}})",
       "overlap the image", flash::ErrorKind::Usage},
      {R"({"version":1,"request":{"image":"top.bin"},"serial":{"address":"0x7FFFE","bytes":4,"format":"le","first":1,"last":9}})",
       "past the end of the flash", flash::ErrorKind::Usage},
      {R"({"version":1,"request":{"image":"top.bin"},"serial":{"address":"0x7FFF0","bytes":2,"format":"ascii","first":1,"last":100}})",
       "serial.last", flash::ErrorKind::Usage},
      {R"({"version":1,"request":{"image":"top.bin"},"serial":{"address":"0x7FFF0","bytes":9,"format":"le","first":1,"last":9}})",
       "serial.bytes", flash::ErrorKind::Usage},
      {R"({"version":1,"request":{"image":"top.bin"},"serial":{"address":"0x7FFF0","bytes":4,"format":"dec","first":1,"last":9}})",
       "serial.format", flash::ErrorKind::Usage},
      {R"({"version":1,"request":{"image":"top.bin"},"serial":{"address":"0x7FFF0","bytes":4,"format":"le","first":9,"last":1}})",
       "serial.last", flash::ErrorKind::Usage},
      {R"({"version":1,"request":{"image":"top.bin"},"serial":{"bytes":4,"format":"le","first":1,"last":9}})",
       "serial.address", flash::ErrorKind::Usage},
      {"{\"version\":1,", "line 1", flash::ErrorKind::Usage},
  };
  for (const Case& c : cases) {
    const QString path = write(c.json);
    try {
      flash::loadJobFile(path);
      // ADD_FAILURE lets the loop go on, so one job file that loads wrongly does not hide the
      // remaining cases.
      ADD_FAILURE() << "loaded: " << c.json.toStdString();
    } catch (const flash::JobError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.json.toStdString() << ": " << e.message().toStdString();
      EXPECT_TRUE(e.message().contains(c.names)) << c.json.toStdString() << ": " << e.message().toStdString();
    }
  }
  EXPECT_THROW(flash::loadJobFile(dir.filePath("none.vfjob")), flash::JobError);
}

}  // namespace
