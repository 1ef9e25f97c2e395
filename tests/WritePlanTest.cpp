// The write plan on bytes alone: what each sector's contents and image make
// the write do to it, and how much.
#include <gtest/gtest.h>

#include <vector>

#include "flash/WritePlan.h"

namespace {

using flash::SectorAction;

constexpr int64_t SectorSize = board::SectorSize;

struct PlanCase {
  const char* name;
  uint8_t fill;                // what the sector holds outside `held`
  std::vector<uint8_t> held;   // what it holds from offset 0x100 on
  std::vector<uint8_t> image;  // the image, from offset 0x100 on
  flash::PlanRules rules;
  SectorAction action;
  int64_t toProgram;
  int64_t toRestore;
  int64_t kept;
};

TEST(WritePlanTest, EachSectorIsPlannedFromWhatItHoldsAndWhatTheImageWants) {
  const flash::PlanRules sector;
  const flash::PlanRules discard{.discardRest = true};
  const flash::PlanRules full{.full = true};
  const flash::PlanRules chip{.chipErase = true};
  const int64_t outside = SectorSize - 4;
  const std::vector<PlanCase> cases = {
      {"already there", 0x00, {1, 2, 3, 4}, {1, 2, 3, 4}, sector, SectorAction::Unchanged, 0, 0, 0},
      {"erased space",
       0xFF,
       {0xFF, 0xFF, 0xFF, 0xFF},
       {0x5A, 0xFF, 0x00, 0xFF},
       sector,
       SectorAction::ProgramOnly,
       2,
       0,
       0},
      {"bits cleared only",
       0x00,
       {0xF0, 0x0F, 0xFF, 7},
       {0x30, 0x0F, 0x7E, 7},
       sector,
       SectorAction::ProgramOnly,
       2,
       0,
       0},
      // One bit from 0 to 1: erased; every image byte but 0xFF programmed,
      // every byte outside not 0xFF put back (here all but the 0xFF fill).
      {"one bit must rise",
       0x11,
       {0xFF, 0xFE, 0xFF, 0xFF},
       {0xFF, 0xFF, 0x12, 0xFF},
       sector,
       SectorAction::Erase,
       1,
       outside,
       outside},
      {"outside already erased", 0xFF, {0x00, 0, 0, 0}, {0x01, 0, 0, 0}, sector, SectorAction::Erase, 4, 0, outside},
      {"rest discarded", 0x11, {0x00, 0, 0, 0}, {0x01, 0, 0, 0}, discard, SectorAction::Erase, 4, 0, 0},
      {"0xFF over zeros",
       0x00,
       {0, 0, 0, 0},
       {0xFF, 0xFF, 0xFF, 0xFF},
       sector,
       SectorAction::Erase,
       0,
       outside,
       outside},
      {"full, though there", 0x22, {1, 2, 3, 4}, {1, 2, 3, 4}, full, SectorAction::Erase, 4, outside, outside},
      {"chip erase keeps nothing", 0x22, {1, 2, 3, 4}, {1, 2, 3, 4}, chip, SectorAction::Erase, 4, 0, 0},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t base = 0x30000;
    const std::vector<flash::SectorImage> images = flash::sectorsOf({{base + 0x100, c.image}});
    ASSERT_EQ(images.size(), 1u);
    std::vector<uint8_t> now(SectorSize, c.fill);
    std::copy(c.held.begin(), c.held.end(), now.begin() + 0x100);
    const flash::SectorPlan p = flash::planSector(images.front(), now, c.rules);
    EXPECT_EQ(p.sector, 3);
    EXPECT_EQ(p.imageBytes, 4);
    EXPECT_EQ(p.action, c.action);
    EXPECT_EQ(p.toProgram, c.toProgram);
    EXPECT_EQ(p.toRestore, c.toRestore);
    EXPECT_EQ(p.kept, c.kept);
  }
}

// The plan read stops at the first byte that needs an erase; whatever the
// unread image bytes are taken to hold, the sector is erased.
TEST(WritePlanTest, AnEraseFoundPartWayDecidesWhateverTheRestReads) {
  const std::vector<uint8_t> image(0x200, 0x0F);
  const flash::SectorImage sector = flash::sectorsOf({{0x10000, image}}).front();
  for (const uint8_t unread : {uint8_t{0x00}, uint8_t{0x0F}, uint8_t{0xFF}}) {
    std::vector<uint8_t> now(SectorSize, unread);
    now[0x10] = 0x0E;  // bit 0 must rise
    EXPECT_EQ(flash::planSector(sector, now, {}).action, SectorAction::Erase) << int{unread};
  }
}

TEST(WritePlanTest, TheCountsAddUpSectorsAndCycles) {
  const auto sector = [](int32_t n, SectorAction action, int64_t program, int64_t restore, int64_t kept) {
    flash::SectorPlan p;
    p.sector = n;
    p.action = action;
    p.toProgram = program;
    p.toRestore = restore;
    p.kept = kept;
    return p;
  };
  flash::WritePlan plan;
  plan.sectors = {sector(0, SectorAction::Unchanged, 0, 0, 0), sector(1, SectorAction::ProgramOnly, 7, 0, 0),
                  sector(2, SectorAction::Erase, 3, 900, 1000), sector(4, SectorAction::Erase, 5, 0, 60)};
  const flash::PlanCounts c = flash::planCounts(plan);
  EXPECT_EQ(c.unchanged, 1);
  EXPECT_EQ(c.programOnly, 1);
  EXPECT_EQ(c.erased, 2);
  EXPECT_EQ(c.program, 15);
  EXPECT_EQ(c.restore, 900);
  EXPECT_EQ(c.kept, 1060);
}

}  // namespace
