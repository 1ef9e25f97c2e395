#pragma once

// vorlin-flash cycle and ledger run as a line's script runs them: processes
// on four simulated boards whose flash lives in a state folder, a job file
// with its image and serial rule, and the ledger beside it.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <map>
#include <optional>
#include <set>

#include "CommandLineFixture.h"

namespace cycletest {

constexpr int Boards = 4;
// The image: 32 KiB from 0 on; the serial: 4 bytes little endian in the same
// sector, past the image.
constexpr int ImageSize = 0x8000;
constexpr uint32_t SerialAddress = 0xFFF0;

// One ledger line.
struct LedgerLine {
  QString record;
  uint64_t serial = 0;
  int64_t board = -1;
  int64_t cycle = 0;
};

class CycleTest : public clitest::CommandLineTest {
 protected:
  void SetUp() override {
    clitest::CommandLineTest::SetUp();
    image = clitest::randomBytes(ImageSize, 7);
    writeFile("top.bin", image);
    writeJob(1000, 1999);
    for (int b = 0; b < Boards; ++b) writeFile(statePath(b), QByteArray(clitest::FlashSize, '\xFF'));
  }

  QProcessEnvironment environment() const override {
    QProcessEnvironment env = clitest::CommandLineTest::environment();
    env.insert("ZENDRA_SIM_BOARDS", QString::number(Boards));
    env.insert("VORLIN_FLASH_LOG", path("run.log"));
    return env;
  }

  void writeJob(uint64_t first, uint64_t last) const {
    writeFile("line.vfjob", QString(R"({"version":1,"name":"line 3","request":{"image":"top.bin"},
        "serial":{"address":"0x%1","bytes":4,"format":"le","first":%2,"last":%3}})")
                                .arg(SerialAddress, 0, 16)
                                .arg(first)
                                .arg(last)
                                .toUtf8());
  }
  QString job() const { return path("line.vfjob"); }
  QString ledgerPath() const { return path("line.ledger"); }

  QByteArray boardFlash(int board) const { return readFile(statePath(board)); }
  // The number a board's flash holds at the serial address; none when erased.
  std::optional<uint64_t> serialOn(int board) const {
    const QByteArray f = boardFlash(board);
    const QByteArray b = f.mid(SerialAddress, 4);
    if (b == QByteArray(4, '\xFF')) return std::nullopt;
    uint64_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(b[i]);
    return n;
  }
  bool holdsImage(int board) const { return boardFlash(board).left(ImageSize) == image; }

  std::vector<LedgerLine> ledger() const {
    std::vector<LedgerLine> lines;
    QFile f(ledgerPath());
    if (!f.open(QIODevice::ReadOnly)) return lines;
    for (const QByteArray& line : f.readAll().split('\n')) {
      if (line.trimmed().isEmpty()) continue;
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      const QJsonValue serial = o.value("serial");
      lines.push_back({o.value("record").toString(),
                       serial.isString() ? serial.toString().toULongLong() : static_cast<uint64_t>(serial.toInteger()),
                       o.value("board").toInteger(-1), o.value("cycle").toInteger()});
    }
    return lines;
  }

  // What the ledger says became of each number: the outcome, by number.
  std::map<uint64_t, QString> outcomes() const {
    std::map<uint64_t, QString> out;
    for (const LedgerLine& l : ledger()) {
      if (l.record == "committed" || l.record == "void") out[l.serial] = l.record;
    }
    return out;
  }

  // The ledger's promises, whatever happened before: every reservation has
  // one outcome, no number was reserved twice, every committed number is on
  // its board with the image, and no two boards hold one number.
  void expectLedgerSound() const {
    std::map<uint64_t, int> reserved, settled;
    std::map<uint64_t, int64_t> committedOn;
    for (const LedgerLine& l : ledger()) {
      if (l.record == "reserved") ++reserved[l.serial];
      if (l.record == "void" || (l.record == "committed")) ++settled[l.serial];
      if (l.record == "committed") committedOn[l.serial] = l.board;
    }
    for (const auto& [number, times] : reserved) {
      EXPECT_EQ(times, 1) << "serial " << number << " reserved " << times << " times";
      EXPECT_GE(settled[number], 1) << "serial " << number << " has no outcome";
    }
    std::map<uint64_t, int> holders;
    for (int b = 0; b < Boards; ++b) {
      if (const std::optional<uint64_t> n = serialOn(b)) ++holders[*n];
    }
    for (const auto& [number, count] : holders) {
      if (committedOn.contains(number)) EXPECT_EQ(count, 1) << "serial " << number << " is on " << count << " boards";
    }
    for (const auto& [number, board] : committedOn) {
      EXPECT_EQ(serialOn(static_cast<int>(board)), number) << "board " << board;
      EXPECT_TRUE(holdsImage(static_cast<int>(board))) << "board " << board;
    }
  }

  QByteArray image;
};

}  // namespace cycletest
