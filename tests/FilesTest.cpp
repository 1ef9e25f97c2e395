// Files that must never replace an existing one (the command line's backup).
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <vector>

#include "platform/Files.h"
#include "platform/UserError.h"

namespace {

QByteArray contentsOf(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return file.readAll();
}

TEST(WriteFileNeverReplacing, WritesANewFileAndLeavesAnExistingOneAlone) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("old.bak");
  const std::vector<uint8_t> first{0x00, 0xFF, 0x5A};
  platform::writeFileNeverReplacing(path, first);
  EXPECT_EQ(contentsOf(path), QByteArray("\x00\xFF\x5A", 3));

  const std::vector<uint8_t> second{0x11};
  try {
    platform::writeFileNeverReplacing(path, second);
    FAIL() << "replaced an existing file";
  } catch (const platform::UserError& e) {
    EXPECT_EQ(e.message(), "Cannot create file " + path + ": a file of that name already exists");
  }
  EXPECT_EQ(contentsOf(path), QByteArray("\x00\xFF\x5A", 3));
}

TEST(WriteFileNeverReplacing, MissingFolderIsACreateError) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("no/such/folder/x.bak");
  try {
    platform::writeFileNeverReplacing(path, std::vector<uint8_t>{1});
    FAIL() << "wrote into a missing folder";
  } catch (const platform::UserError& e) {
    EXPECT_EQ(e.message(), "Cannot create file " + path);
  }
  EXPECT_FALSE(QFile::exists(path));
}

}  // namespace
