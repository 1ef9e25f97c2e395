#pragma once

#include <cstdint>
#include <string>

#include "cli/Options.h"
#include "cli/Output.h"

// The ranges a command works on, judged against the file and the flash
// before any traffic; every refusal is a usage error naming the option.
namespace cli {

struct FlashRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t size() const { return last - first + 1; }
};

// --start .. --end of read and blank-check.
FlashRange flashRange(const Options& o);

struct FileRange {
  int64_t fileStart = 0, fileEnd = 0, flashStart = 0, flashEnd = 0;
  int64_t size() const { return fileEnd - fileStart + 1; }
};

// The file range and where it goes; by default the whole file to flash 0.
FileRange fileRange(const Options& o, int64_t fileSize);

void putFileRange(Output& out, const FileRange& r, const std::string& file);

}  // namespace cli
