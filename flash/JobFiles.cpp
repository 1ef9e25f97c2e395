/*
 * Wraps the platform's file calls so that their UserError leaves as a JobError of kind File with
 * the same message. A long command opens its output with openOutput, does its work and then passes
 * the same object to commitOutput; saveOutput does both at once for bytes already at hand.
 */
#include "flash/JobFiles.h"

#include "flash/JobVocabulary.h"
#include "flash/JobWording.h"
#include "platform/UserError.h"

namespace flash {

std::vector<uint8_t> readInput(const std::string& path) {
  try {
    return platform::readWholeFile(fileText(path)).bytes;
  } catch (const platform::UserError& e) {
    throw JobError(ErrorKind::File, e.message());
  }
}

platform::OutputFile openOutput(const std::string& path, platform::OutputFile::Existing existing) {
  if (path == "-") return platform::OutputFile::standardOutput();
  try {
    return platform::OutputFile(fileText(path), existing);
  } catch (const platform::UserError& e) {
    throw JobError(ErrorKind::File, e.message());
  }
}

void commitOutput(platform::OutputFile& file, std::span<const uint8_t> bytes) {
  try {
    file.commit(bytes);
  } catch (const platform::UserError& e) {
    throw JobError(ErrorKind::File, e.message());
  }
}

// The flag has to agree with the mode the later openOutput is given: true checks as
// Existing::Keep, false as Existing::Replace.
void checkOutputPlace(const std::string& path, bool mustNotExist) {
  if (path == "-") return;
  try {
    platform::OutputFile::check(
        fileText(path), mustNotExist ? platform::OutputFile::Existing::Keep : platform::OutputFile::Existing::Replace);
  } catch (const platform::UserError& e) {
    throw JobError(ErrorKind::File, e.message());
  }
}

void saveOutput(const std::string& path, std::span<const uint8_t> bytes) {
  platform::OutputFile file = openOutput(path);
  commitOutput(file, bytes);
}

}  // namespace flash
