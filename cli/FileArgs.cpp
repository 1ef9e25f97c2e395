#include "cli/FileArgs.h"

#include <QDir>
#include <QFileInfo>

#include "cli/Failure.h"
#include "cli/Options.h"
#include "cli/Wording.h"
#include "platform/Files.h"
#include "platform/UserError.h"

namespace cli {

std::vector<uint8_t> readInput(const std::string& path) {
  try {
    return platform::readWholeFile(qs(path)).bytes;
  } catch (const platform::UserError& e) {
    throw Failure(ExitFile, e.message());
  }
}

void checkOutputPlace(const std::string& path, bool mustNotExist) {
  const QFileInfo info(qs(path));
  if (info.isDir()) throw Failure(ExitFile, "Cannot create file " + qs(path) + ": it is a folder");
  if (!info.absoluteDir().exists()) {
    throw Failure(ExitFile,
                  "Cannot create file " + qs(path) + ": the folder " + info.absolutePath() + " does not exist");
  }
  if (mustNotExist && info.exists()) {
    throw Failure(ExitFile, "Cannot create file " + qs(path) + ": a file of that name already exists");
  }
}

void saveOutput(const std::string& path, std::span<const uint8_t> bytes) {
  try {
    platform::saveFile(qs(path), bytes);
  } catch (const platform::UserError& e) {
    throw Failure(ExitFile, e.message());
  }
}

}  // namespace cli
