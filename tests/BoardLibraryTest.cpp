// The board library is linked by name at start-up, and the program does not
// start without all five functions: no silent fallback to anything else.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <string>

#include "board/BoardLibrary.h"
#include "fakes/Scoped.h"

namespace {

// Gives the refusal's message, or a marker that contains none of the expected texts, so a library
// that loads by mistake fails the checks. An exception of another type is not caught and fails the
// test by itself.
std::string loadError(const std::string& path) {
  try {
    board::BoardLibrary::load(path);
  } catch (const board::LibraryLoadError& e) {
    return e.what();
  }
  return "(loaded)";
}

struct Refusal {
  const char* what;
  std::string path;
  std::string expected;  // part of the message
};

// Holds the refusals that are tried twice, once on the loader in this process and once on the
// whole program. A failed assert in SetUp keeps the test body from running, so refusals() can
// count on the text file being there.
class BoardLibraryRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    notALibrary = dir.filePath("libzendra.so").toStdString();
    QFile file(QString::fromStdString(notALibrary));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is a text file, not a shared library\n");
  }

  std::vector<Refusal> refusals() const {
    return {
        {"missing file", "/nonexistent/libzendra.so", "Cannot load the board library \"/nonexistent/libzendra.so\""},
        {"not a library", notALibrary, "Cannot load the board library \"" + notALibrary + "\""},
        {"no PIO_In32", VORLIN_LIBRARY_WITHOUT_IN32,
         std::string("The board library \"") + VORLIN_LIBRARY_WITHOUT_IN32 + "\" has no function PIO_In32."},
    };
  }

  QTemporaryDir dir;
  std::string notALibrary;
};

TEST_F(BoardLibraryRefusalTest, LoaderNamesTheLibraryWhatIsMissingAndTheSimulator) {
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.what);
    const std::string message = loadError(r.path);
    EXPECT_NE(message.find(r.expected), std::string::npos) << message;
    EXPECT_NE(message.find("ZENDRA_LIBRARY"), std::string::npos) << message;
    EXPECT_NE(message.find("libzendra-sim.so"), std::string::npos) << message;
  }
}

// The advice names the simulator that is there: the installed one, else the
// one beside a program run from its build folder, else no path at all.
TEST(BoardLibrary, SimulatorAdviceNamesTheSimulatorWhereTheProgramRuns) {
  QTemporaryDir installedDir;
  QTemporaryDir buildDir;
  QTemporaryDir emptyDir;
  ASSERT_TRUE(installedDir.isValid() && buildDir.isValid() && emptyDir.isValid());
  const std::string installed = installedDir.filePath("libzendra-sim.so").toStdString();
  const std::string beside = buildDir.filePath("libzendra-sim.so").toStdString();
  // Empty files are enough, because the advice depends on whether a simulator exists at the path
  // and does not load it.
  for (const std::string& path : {installed, beside}) {
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path;
  }
  const std::string missing = emptyDir.filePath("libzendra-sim.so").toStdString();
  const std::string lead = "To use the simulated board instead, set ZENDRA_LIBRARY";
  const std::string generic = lead + " to the path of libzendra-sim.so.";
  // The path in missing lies in a folder where nothing was created, so it stands for an installed
  // path that is known but has no simulator. An empty string stands for a path that is not known,
  // and both must lead on to the next choice.
  const struct {
    const char* what;
    std::string installed;
    std::string programFolder;
    std::string advice;
  } cases[] = {
      {"installed", installed, emptyDir.path().toStdString(), lead + "=" + installed + "."},
      {"installed wins over the build", installed, buildDir.path().toStdString(), lead + "=" + installed + "."},
      {"build folder", missing, buildDir.path().toStdString(), lead + "=" + beside + "."},
      {"build folder, no installed path known", "", buildDir.path().toStdString(), lead + "=" + beside + "."},
      {"neither", missing, emptyDir.path().toStdString(), generic},
      {"nothing known", "", "", generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(board::simulatorAdvice(c.installed, c.programFolder), c.advice);
  }

  // A path a shell would split or expand is quoted, so the line can be pasted.
  ASSERT_TRUE(QDir(buildDir.path()).mkpath("my build's $HOME"));
  const QString odd = buildDir.filePath("my build's $HOME");
  {
    QFile file(odd + "/libzendra-sim.so");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  // Inside single quotes a shell expands nothing, so $HOME stays as it is. A single quote cannot
  // stand there itself: the quoting is closed, an escaped quote added and the quoting opened
  // again, which turns build's into build'\''s.
  EXPECT_EQ(board::simulatorAdvice("", odd.toStdString()),
            lead + "='" + buildDir.path().toStdString() + "/my build'\\''s $HOME/libzendra-sim.so'.");
}

TEST_F(BoardLibraryRefusalTest, ProgramExitsNonZeroWithTheMessageOnStderr) {
  for (const Refusal& r : refusals()) {
    SCOPED_TRACE(r.what);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZENDRA_LIBRARY", QString::fromStdString(r.path));
    // Without a display or a chosen platform plugin, a Qt program aborts when it sets up its GUI.
    // The refusal therefore has to come before that, or the exit status below would report a
    // crash.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    program.setProcessEnvironment(env);
    program.start(VORLIN_PROGRAM, {});
    // Also false if the program could not be started. Leaving the test here destroys the QProcess,
    // which kills a program that still hangs.
    ASSERT_TRUE(program.waitForFinished(20000));
    // Checked ahead of the exit code, which means nothing after a crash.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "crashed";
    EXPECT_NE(program.exitCode(), 0);
    const std::string err = program.readAllStandardError().toStdString();
    EXPECT_NE(err.find(r.expected), std::string::npos) << err;
    // Run from the build folder, or installed: either way a simulator that exists.
    // (QRegularExpression: GCC 12's sanitizer build warns inside std::regex.)
    static const QRegularExpression advice("set ZENDRA_LIBRARY=(/.*/libzendra-sim\\.so)\\.\n$");
    // The pattern wants an absolute path at the very end of the output, so the general advice
    // without a path does not match. The captured path must then exist on disk.
    const QRegularExpressionMatch named = advice.match(QString::fromStdString(err));
    ASSERT_TRUE(named.hasMatch()) << err;
    EXPECT_TRUE(QFile::exists(named.captured(1))) << named.captured(1).toStdString();
  }
}

// An empty setting counts as unset. The default is a bare file name, which leaves the folder to
// the system's library search, whereas a setting is passed on unchanged.
TEST(BoardLibrary, PathComesFromTheEnvironmentOrTheSystemDefault) {
  const struct {
    const char* setting;
    const char* path;
  } cases[] = {
      {nullptr, "libzendra.so"}, {"", "libzendra.so"}, {"/opt/boards/libzendra.so", "/opt/boards/libzendra.so"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    const fakes::ScopedEnvironment environment{{"ZENDRA_LIBRARY", c.setting}};
    EXPECT_EQ(board::BoardLibrary::configuredPath(), c.path);
  }
}

TEST(BoardLibrary, SimulatorAnswersAllFiveCalls) {
  // Has to be in place before the first call, because the simulator reads the environment when it
  // builds its boards then. With two boards the highest index is 1.
  const fakes::ScopedEnvironment environment = fakes::untimedSimulator("2");
  const auto library = board::BoardLibrary::load(VORLIN_SIM_LIBRARY);
  EXPECT_EQ(library->getHighestBoardIndex(), 1);
  char name[260] = {};
  uint32_t length = sizeof name;
  EXPECT_EQ(library->getName(1, sizeof name, name, &length), 0u);
  // Passes only if the call changed length from the buffer size, 260, to the 17 characters of the
  // name, without a closing zero.
  EXPECT_EQ(std::string(name, length), "Simulated Board 1");
  uint32_t id = 0;
  library->getDeviceId(1, &id);
  EXPECT_EQ(id, 0x5A7101u);
  // A round trip through the registers: the byte 0x3C written at 0x74 must come back from there
  // after the two writes to 0x70, which differ in the top bit. The mask leaves the upper 24 bits
  // of the answer open.
  library->out32(1, 0x74, 0x3C);
  library->out32(1, 0x70, 0x80000010u);
  library->out32(1, 0x70, 0x10);
  EXPECT_EQ(library->in32(1, 0x74) & 0xFFu, 0x3Cu);
}

}  // namespace
