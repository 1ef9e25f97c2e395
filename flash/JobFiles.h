#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/Files.h"

// The files a job reads and writes; each failure is a JobError of kind File.
namespace flash {

std::vector<uint8_t> readInput(const std::string& path);
// The file a command writes at its end, opened before anything is sent to
// the board, so that a name that cannot be written is refused first (see
// platform::OutputFile); "-" is standard output.
platform::OutputFile openOutput(const std::string& path,
                                platform::OutputFile::Existing existing = platform::OutputFile::Existing::Replace);
// Writes the bytes and puts the file in place.
void commitOutput(platform::OutputFile& file, std::span<const uint8_t> bytes);
// Refuses, before anything is sent to the board, a file that could not be
// written after a long operation anyway: opens it as openOutput does, and
// leaves nothing behind.
void checkOutputPlace(const std::string& path, bool mustNotExist);
// Replaces the file only once the new contents are complete.
void saveOutput(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace flash
