/*
 * Checks how a message font is set from optional metrics: the family is copied and the pixel size
 * computed from the height, while the rest of the caller's font must survive, with or without
 * metrics.
 */
#include <gtest/gtest.h>

#include <optional>

#include "gui/MessageFont.h"

namespace {

TEST(MessageFont, SizeIsThreeQuartersOfTheHeightHalvesToEven) {
  // Three quarters of 14 is 10.5, which drops to 10, while 13.5 for 18 rises to 14.
  const std::pair<int, int> cases[] = {{-11, 8}, {-12, 9}, {-13, 10}, {-14, 10}, {-18, 14}};
  for (const auto& [height, size] : cases) EXPECT_EQ(gui::messageFontSize(height), size) << height;
}

TEST(MessageFont, TakesFaceAndSizeFromTheMetricsAndNothingElse) {
  QFont font;
  font.setPointSize(12);
  font.setBold(true);
  font.setItalic(true);
  gui::UseMessageFont(font, gui::MessageFontMetrics{"DejaVu Sans", -14});
  EXPECT_EQ(font.family(), "DejaVu Sans");
  EXPECT_EQ(font.pixelSize(), 10);
  EXPECT_TRUE(font.bold());
  EXPECT_TRUE(font.italic());
}

TEST(MessageFont, WithoutMetricsFallsBackToTahomaAtThePointSize) {
  QFont font;
  font.setPointSize(8);
  font.setUnderline(true);
  gui::UseMessageFont(font, std::nullopt);
  EXPECT_EQ(font.family(), "Tahoma");
  EXPECT_EQ(font.pixelSize(), 8);
  EXPECT_TRUE(font.underline());
}

}  // namespace
