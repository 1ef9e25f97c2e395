#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The files a command reads and writes, each failure as exit status 4.
namespace cli {

std::vector<uint8_t> readInput(const std::string& path);
// Refuses, before anything is sent to the board, a file that could not be
// written after a long operation anyway.
void checkOutputPlace(const std::string& path, bool mustNotExist);
// Replaces the file only once the new contents are complete.
void saveOutput(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace cli
