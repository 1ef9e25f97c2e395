// The file layer on real files in temporary folders: saves that replace a
// file only once the new one is complete, backups that never replace one,
// and what each leaves behind when the system fails part-way (made to fail
// on demand where a real disk cannot be).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fakes/FaultyFileCalls.h"
#include "fakes/Scoped.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/UserError.h"

namespace {

using fakes::FaultyFileCalls;
using Bytes = std::vector<uint8_t>;

// Builds test content of any length that tells position and seed apart. Because i * 7 repeats
// every 256 bytes, i / 251 adds a slow drift: with seed 1, byte 0 is 1 and byte 256 is 1 + 1792 +
// 1 = 1794, which wraps to 2. Two seeds differ at every index, so old and new contents can't be
// mistaken for each other.
Bytes pattern(std::size_t count, uint8_t seed) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// A file that can't be opened gives the same empty result as an empty file, so compare the result
// with non-empty content if a missing file must fail the test.
Bytes contentsOf(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray data = file.readAll();
  return {data.begin(), data.end()};
}

// Creates the file or empties an existing one first. A failed ASSERT returns from this helper
// alone; the calling test is marked failed but runs on.
void writeBytes(const QString& path, const Bytes& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  ASSERT_EQ(file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())),
            static_cast<qint64>(bytes.size()));
}

// Every name in the folder, hidden ones included.
QStringList entriesOf(const QTemporaryDir& dir) {
  // The hidden flag makes leftover temporaries visible and the system flag does so for named
  // pipes. Sorting by name lets tests compare against a fixed list.
  return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The UserError message of the call, or nothing when it succeeded.
template <typename Call>
std::optional<std::string> errorOf(Call call) {
  try {
    // Other exception types are not turned into a value; they leave the helper and fail the test.
    call();
  } catch (const platform::UserError& e) {
    return e.message().toStdString();
  }
  return std::nullopt;
}

mode_t modeOf(const QString& path) {
  // lstat describes a link itself, where stat would follow it and hide whether the link survived.
  // The zeroed struct makes a failed call return mode 0.
  struct stat info {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
  return info.st_mode;
}

// --- saves that replace ------------------------------------------------------

TEST(FilesSave, ReplacesTheFileALinkPointsAtAndKeepsItsPermissions) {
  QTemporaryDir dir;
  const QString data = dir.filePath("data.bin");
  const QString link = dir.filePath("link.bin");
  // The old content is longer than the 0x1000 bytes saved over it, so a tail left from the old
  // file would show in the comparison.
  writeBytes(data, pattern(0x3000, 1));
  // 0640 is not what a new file gets under the common mask 022 (0644), so finding it afterwards
  // shows that the mode was carried over.
  ASSERT_EQ(::chmod(QFile::encodeName(data).constData(), 0640), 0);
  // The target is relative, so it has to be resolved from the link's folder, not from the working
  // directory of the test.
  ASSERT_TRUE(QFile::link("data.bin", link));

  const Bytes saved = pattern(0x1000, 2);
  EXPECT_EQ(errorOf([&] { platform::saveFile(link, saved); }), std::nullopt);

  EXPECT_EQ(contentsOf(data), saved);
  EXPECT_TRUE(S_ISLNK(modeOf(link))) << "the link is still a link";
  EXPECT_EQ(QFile::symLinkTarget(link), data);
  // Masking with 07777 drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(modeOf(data) & 07777, 0640u);
  EXPECT_EQ(entriesOf(dir), QStringList({"data.bin", "link.bin"}));
}

TEST(FilesSave, CreatesANewFileWithTheUsualPermissions) {
  QTemporaryDir dir;
  const QString path = dir.filePath("new.bin");
  // The mask belongs to the whole process, so it is pinned for the save and put back before the
  // checks. With 022, a requested 0666 becomes 0644. errorOf turns a UserError into a value, so
  // the restoring line still runs after a failed save.
  const mode_t mask = ::umask(022);
  const Bytes saved = pattern(0x10, 3);
  const auto error = errorOf([&] { platform::saveFile(path, saved); });
  ::umask(mask);

  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(contentsOf(path), saved);
  EXPECT_EQ(modeOf(path) & 07777, 0644u);
  EXPECT_EQ(entriesOf(dir), QStringList({"new.bin"}));
}

// Whatever fails, and wherever, the older file stays as it was and no
// temporary file is left beside it.
TEST(FilesSave, AFailedSaveLeavesTheOlderFileWholeAndNothingBeside) {
  struct Case {
    const char* name;
    FaultyFileCalls::Call failing;
    // Used twice: as the fault handed to FaultyFileCalls and as the source of the expected message
    // text. In the size limit row no call is made to fail, so it serves just as the expected
    // reason.
    int error;
    // In the half-way row this is 0x800, half of the 0x1000 bytes being saved; the other rows use
    // 0.
    std::size_t passBytes;
    bool sizeLimit;  // the real file-size limit instead of a made-up fault
  };
  const Case cases[] = {
      {"file-size limit", FaultyFileCalls::Call::None, EFBIG, 0, true},
      {"disk full at once", FaultyFileCalls::Call::Write, ENOSPC, 0, false},
      {"disk full half-way", FaultyFileCalls::Call::Write, ENOSPC, 0x800, false},
      {"sync fails", FaultyFileCalls::Call::Fsync, EIO, 0, false},
      {"close reports a lost write", FaultyFileCalls::Call::Close, EIO, 0, false},
      {"rename fails", FaultyFileCalls::Call::Rename, EXDEV, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString path = dir.filePath("flash.bin");
    const Bytes old = pattern(0x2000, 4);
    // Written before the limit below is set, since these 0x2000 bytes would themselves exceed it.
    writeBytes(path, old);

    std::optional<std::string> error;
    {
      // The inner scope ends the limit and the faults before the checks touch the disk. The
      // optional stays empty except in the size limit row, where 1024 bytes is less than the 4096
      // being saved.
      std::optional<fakes::ScopedFileSizeLimit> limit;
      if (c.sizeLimit) limit.emplace(1024);
      FaultyFileCalls faults(c.failing, c.error, c.passBytes);
      error = errorOf([&] { platform::saveFile(path, pattern(0x1000, 5)); });
    }

    EXPECT_EQ(error, "Cannot write file " + path.toStdString() + ": " + std::strerror(c.error));
    EXPECT_EQ(contentsOf(path), old);
    EXPECT_EQ(entriesOf(dir), QStringList({"flash.bin"}));
  }
}

TEST(FilesSave, ANamedPipeGetsTheBytesDirectly) {
  QTemporaryDir dir;
  const QString pipe = dir.filePath("pipe");
  const QByteArray native = QFile::encodeName(pipe);
  ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
  // The read end is opened first, so the save finds a reader. Without O_NONBLOCK this open would
  // wait for a writer, which can't come because the same thread does the saving.
  const int reader = ::open(native.constData(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  // Small enough to fit in the pipe's buffer, so the save can finish before anything is read.
  const Bytes saved = pattern(0x100, 6);
  EXPECT_EQ(errorOf([&] { platform::saveFile(pipe, saved); }), std::nullopt);

  // Twice the size sent, so surplus bytes would raise the count above 0x100 instead of going
  // unnoticed.
  Bytes received(0x200);
  const ssize_t n = ::read(reader, received.data(), received.size());
  ::close(reader);
  ASSERT_EQ(n, 0x100);
  received.resize(0x100);
  EXPECT_EQ(received, saved);
  EXPECT_TRUE(S_ISFIFO(modeOf(pipe))) << "the pipe was not replaced";
  EXPECT_EQ(entriesOf(dir), QStringList({"pipe"}));
}

TEST(FilesSave, AFileTheUserMayNotWriteIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write every file";
  QTemporaryDir dir;
  const QString path = dir.filePath("locked.bin");
  const Bytes old = pattern(0x10, 7);
  writeBytes(path, old);
  // Just the file is locked; its folder stays writable, so a rename over it would be allowed by
  // the system. The refusal therefore has to come from the file's own permissions.
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0444), 0);

  EXPECT_EQ(errorOf([&] { platform::saveFile(path, pattern(0x10, 8)); }),
            "Cannot create file " + path.toStdString() + ": Permission denied");
  EXPECT_EQ(contentsOf(path), old);
  EXPECT_EQ(entriesOf(dir), QStringList({"locked.bin"}));
}

// --- backups -----------------------------------------------------------------

TEST(FilesNewFile, ABackupThatCannotBeWrittenWholeIsRemoved) {
  struct Case {
    const char* name;
    FaultyFileCalls::Call failing;
    int error;
    std::size_t passBytes;
  };
  const Case cases[] = {
      {"disk full half-way", FaultyFileCalls::Call::Write, ENOSPC, 0x80},
      {"close reports a lost write", FaultyFileCalls::Call::Close, EIO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    // The name is passed as stem and extension because a number may go between them: with the
    // plain .bak taken below, the attempt moves on to the -2 name, which is the one in the
    // expected error.
    const QString stem = dir.filePath("20261216 111530");
    const Bytes older = pattern(0x20, 9);
    writeBytes(stem + ".bak", older);

    std::optional<std::string> error;
    {
      FaultyFileCalls faults(c.failing, c.error, c.passBytes);
      error = errorOf([&] { platform::writeNewFile(stem, ".bak", pattern(0x400, 10)); });
    }

    EXPECT_EQ(error, "Cannot write file " + stem.toStdString() + "-2.bak: " + std::strerror(c.error));
    EXPECT_EQ(entriesOf(dir), QStringList({"20261216 111530.bak"})) << "the partial -2 backup is gone";
    EXPECT_EQ(contentsOf(stem + ".bak"), older);
  }
}

TEST(WriteFileNeverReplacing, WritesANewFileAndLeavesAnExistingOneAlone) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("old.bak");
  // Includes a zero byte and 0xFF, so treating the content as text would show.
  const Bytes first{0x00, 0xFF, 0x5A};
  platform::writeFileNeverReplacing(path, first);
  EXPECT_EQ(contentsOf(path), first);

  try {
    // Shorter than the first content and different from it, so either truncating or overwriting
    // the file would be caught by the last check.
    platform::writeFileNeverReplacing(path, Bytes{0x11});
    FAIL() << "replaced an existing file";
  } catch (const platform::UserError& e) {
    EXPECT_EQ(e.message(), "Cannot create file " + path + ": a file of that name already exists");
  }
  EXPECT_EQ(contentsOf(path), first);
}

TEST(WriteFileNeverReplacing, MissingFolderIsACreateError) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("no/such/folder/x.bak");
  try {
    platform::writeFileNeverReplacing(path, Bytes{1});
    FAIL() << "wrote into a missing folder";
  } catch (const platform::UserError& e) {
    EXPECT_EQ(e.message(), "Cannot create file " + path + ": No such file or directory");
    // The window text stops before the colon and the system's reason, which message() adds.
    EXPECT_EQ(e.windowText(), "Cannot create file " + path);
  }
  EXPECT_FALSE(QFile::exists(path));
}

// --- reasons, outputs opened first, names as bytes ---------------------------

// The command line says why (message()); the windows keep their own wording
// (windowText()).
TEST(FilesErrors, EachCarriesTheSystemsReason) {
  QTemporaryDir dir;
  const QString pipe = dir.filePath("pipe");
  ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
  const QString missing = dir.filePath("missing.bin");
  const QString noFolder = dir.filePath("no folder/x.bin");
  struct Case {
    const char* name;
    // Held as a function so that the call runs inside the try block of the loop and not while the
    // table is built. The lambdas refer to the paths above, which outlive the table.
    std::function<void()> call;
    QString window;
    QString reason;
  };
  // The pipe serves three rows with three reasons: as input it is refused by type, as a
  // replaceable output it lacks a reader, and with Existing::Keep the taken name is what gets
  // reported, not the missing reader.
  const Case cases[] = {
      {"missing input", [&] { platform::readWholeFile(missing); }, "Cannot open file " + missing,
       "No such file or directory"},
      {"a folder as input", [&] { platform::readWholeFile(dir.path()); }, "Cannot open file " + dir.path(),
       "Is a directory"},
      {"a named pipe as input", [&] { platform::readWholeFile(pipe); }, "Cannot open file " + pipe,
       "it is a named pipe, not a regular file"},
      {"output in a missing folder", [&] { platform::OutputFile file(noFolder); }, "Cannot create file " + noFolder,
       "No such file or directory"},
      {"a folder as output", [&] { platform::OutputFile file(dir.path()); }, "Cannot create file " + dir.path(),
       "Is a directory"},
      {"output in /proc", [&] { platform::OutputFile file("/proc/vorlin-x.bin"); },
       "Cannot create file /proc/vorlin-x.bin", "No such file or directory"},
      {"a named pipe no one reads", [&] { platform::OutputFile file(pipe); }, "Cannot create file " + pipe,
       "no program is reading the named pipe"},
      {"a backup's name taken", [&] { platform::OutputFile file(pipe, platform::OutputFile::Existing::Keep); },
       "Cannot create file " + pipe, "a file of that name already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const platform::UserError& e) {
      EXPECT_EQ(e.message(), c.window + ": " + c.reason);
      EXPECT_EQ(e.windowText(), c.window);
    }
  }
  // The pipe itself must still be there: a refused output neither replaces nor removes it.
  EXPECT_EQ(entriesOf(dir), QStringList({"pipe"})) << "nothing left behind";
}

// The output exists (as a hidden temporary) before the work; the old file
// stays whole until the commit, and stays whole when there is none.
TEST(FilesOutput, OpenedBeforeTheWorkAndPutInPlaceOnlyAtTheCommit) {
  QTemporaryDir dir;
  const QString path = dir.filePath("flash.bin");
  const Bytes old = pattern(0x20, 1);
  writeBytes(path, old);
  {
    // Leaving this scope without a commit runs the destructor, after which the temporary must be
    // gone.
    platform::OutputFile file(path);
    EXPECT_EQ(entriesOf(dir).size(), 2) << "the temporary is beside it";
    EXPECT_EQ(contentsOf(path), old);
  }
  EXPECT_EQ(entriesOf(dir), QStringList({"flash.bin"})) << "nothing was committed";
  EXPECT_EQ(contentsOf(path), old);

  platform::OutputFile file(path);
  const Bytes fresh = pattern(0x30, 2);
  file.commit(fresh);
  EXPECT_EQ(contentsOf(path), fresh);
  // The output object is still alive here, so the commit itself has to leave no temporary, without
  // help from the destructor.
  EXPECT_EQ(entriesOf(dir), QStringList({"flash.bin"}));
}

// A backup never replaces a file, also one that appeared while it was made.
TEST(FilesOutput, AKeptNameTakenMeanwhileIsNotReplaced) {
  QTemporaryDir dir;
  const QString path = dir.filePath("old.bak");
  // The name is still free at this point, so the constructor succeeds and the clash created below
  // can be noticed only by the commit.
  platform::OutputFile backup(path, platform::OutputFile::Existing::Keep);
  const Bytes other = pattern(0x10, 3);
  writeBytes(path, other);
  try {
    backup.commit(pattern(0x40, 4), true);
    ADD_FAILURE() << "replaced a file";
  } catch (const platform::UserError& e) {
    EXPECT_EQ(e.message(), "Cannot create file " + path + ": a file of that name already exists");
  }
  EXPECT_EQ(contentsOf(path), other);
  // The backup object has not been destroyed yet, so the failed commit must already have removed
  // its temporary.
  EXPECT_EQ(entriesOf(dir), QStringList({"old.bak"}));
}

TEST(FileNames, AnyBytesComeBackAsTheyWereAndShowEscaped) {
  struct Case {
    QByteArray bytes;
    QString shown;
  };
  // Valid UTF-8 is shown as it is, and bytes that don't form a valid character become \x and two
  // hex digits. The last row mixes both: the four-byte character stays and the stray 0xFF after it
  // is escaped. The overlong and surrogate rows have the shape of UTF-8 sequences but are
  // forbidden by it.
  const Case cases[] = {
      {"plain.bin", "plain.bin"},
      {"\xC2\xB5s \xE2\x82\xAC \xF0\x9F\x98\x80.bin", QString::fromUtf8("\xC2\xB5s \xE2\x82\xAC \xF0\x9F\x98\x80.bin")},
      {"n\xE9me.bin", "n\\xE9me.bin"},              // Latin-1
      {"\xC0\x80.bin", "\\xC0\\x80.bin"},           // overlong
      {"\xED\xA0\x80.bin", "\\xED\\xA0\\x80.bin"},  // a surrogate
      {"\xE2\x82", "\\xE2\\x82"},                   // cut short
      {"\xF0\x9F\x98\x80\xFF", QString::fromUtf8("\xF0\x9F\x98\x80") + "\\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.toStdString());
    const QString name = platform::nameFromNative(c.bytes);
    // The round trip has to return the exact bytes, or a file with such a name could be listed but
    // not opened again.
    EXPECT_EQ(platform::nativeName(name), c.bytes);
    EXPECT_EQ(platform::shownText(name), c.shown);
  }
}

TEST(FileNames, AFileWhoseNameIsNotUtf8IsSavedAndReadUnderThatName) {
  QTemporaryDir dir;
  // The odd byte is appended after encoding the folder, because a lone 0xE9 is not valid UTF-8 and
  // has to reach nameFromNative untouched.
  const QByteArray native = QFile::encodeName(dir.path()) + "/n\xE9me.bin";
  const QString name = platform::nameFromNative(native);
  const Bytes bytes = pattern(0x40, 9);
  platform::saveFile(name, bytes);
  // Asks the system with the raw bytes, bypassing the name functions. Reading back through them
  // alone would also pass if saving and reading shared the same wrong conversion.
  struct stat st {};
  ASSERT_EQ(::stat(native.constData(), &st), 0) << "saved under other bytes";
  EXPECT_EQ(platform::readWholeFile(name).bytes, bytes);
}

}  // namespace
