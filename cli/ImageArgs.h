#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "cli/Output.h"
#include "flash/Image.h"
#include "flash/JobImage.h"

namespace CLI {
class App;
}

// The image file of write and verify, and the format of read's output: which
// reader or writer, and where the bytes go. Every refusal comes before any
// traffic.
namespace cli {

// --format raw|ihex|srec|bit (the value checked by flash::parseImageFormat).
void addFormatOption(CLI::App* command, Options& o, const std::string& help);
// --format and --flash-offset, beside the raw file range (addFileRange).
void addImageOptions(CLI::App* command, Options& o);

// The image, the output format and their JSON are the core's.
using flash::formatText;
using flash::putImage;
using flash::segmentLines;
inline flash::Image loadImageArgument(const Options& o) { return flash::loadRequestImage(o); }
inline flash::ImageFormat outputFormat(const Options& o) { return flash::readOutputFormat(o); }
inline void putImage(Output& out, const flash::Image& image, const Options& o) {
  flash::putImage(out.result, image, o);
}

}  // namespace cli
