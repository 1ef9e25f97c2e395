#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "cli/Output.h"
#include "flash/Image.h"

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

// o.file read and placed: a raw file's range at --flash-start, a HEX or
// S-record file at its own addresses moved by --flash-offset, a bitstream's
// configuration data at --flash-start. Exit 4 when the file cannot be read;
// exit 2, naming file and line, for content that is no valid image of its
// format, and for an image that does not fit the flash or whose options do
// not apply to its format.
flash::Image loadImageArgument(const Options& o);

// read's output format: --format, else the one the output's name stands for
// (flash::rangeFileFormat); a bitstream is refused (exit 2).
flash::ImageFormat outputFormat(const Options& o);

// The image in the JSON result: the file, its format, its segments, and for
// a raw file its range.
void putImage(Output& out, const flash::Image& image, const Options& o);
void putImage(QJsonObject& json, const flash::Image& image, const Options& o);

// "Intel HEX" and so on, for the summaries.
QString formatText(flash::ImageFormat format);

// One line per segment: "segment 0x01000..0x010FF: 256 bytes".
QString segmentLines(const flash::Image& image);

}  // namespace cli
