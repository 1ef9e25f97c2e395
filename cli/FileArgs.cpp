/*
 * Stands between the commands and the platform's file code: each UserError becomes a Failure with
 * ExitFile and the same message, so runCommand does not report it as an internal error. For
 * output, "-" means standard output.
 */
#include "cli/FileArgs.h"

#include "cli/Failure.h"
#include "cli/Options.h"
#include "cli/Wording.h"
#include "platform/UserError.h"

namespace cli {

std::vector<uint8_t> readInput(const std::string& path) {
  try {
    return platform::readWholeFile(qs(path)).bytes;
  } catch (const platform::UserError& e) {
    throw Failure(ExitFile, e.message());
  }
}

platform::OutputFile openOutput(const std::string& path, platform::OutputFile::Existing existing) {
  if (path == "-") return platform::OutputFile::standardOutput();
  try {
    return platform::OutputFile(qs(path), existing);
  } catch (const platform::UserError& e) {
    throw Failure(ExitFile, e.message());
  }
}

void commitOutput(platform::OutputFile& file, std::span<const uint8_t> bytes) {
  try {
    file.commit(bytes);
  } catch (const platform::UserError& e) {
    throw Failure(ExitFile, e.message());
  }
}

void checkOutputPlace(const std::string& path, bool mustNotExist) {
  // Standard output has no place on disk to check.
  if (path == "-") return;
  try {
    // Keep makes an existing file count as a problem; Replace accepts one.
    platform::OutputFile::check(
        qs(path), mustNotExist ? platform::OutputFile::Existing::Keep : platform::OutputFile::Existing::Replace);
  } catch (const platform::UserError& e) {
    throw Failure(ExitFile, e.message());
  }
}

void saveOutput(const std::string& path, std::span<const uint8_t> bytes) {
  // Opening and committing each translate their own errors, so no further handler is needed here.
  platform::OutputFile file = openOutput(path);
  commitOutput(file, bytes);
}

}  // namespace cli
