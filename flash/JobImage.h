#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>

#include "flash/Image.h"
#include "flash/JobRequest.h"

// The files and ranges a request names, judged before any traffic: the
// image of write and verify, the format of read's output, the flash range
// of read and blank-check. Every refusal is a JobError: Usage for what the
// request asks wrongly, File for a file that cannot be read.
namespace flash {

// The request's image read and placed: a raw file's range at flash_start, a
// HEX or S-record file at its own addresses moved by flash_offset, a
// bitstream's configuration data at flash_start. Usage, naming file and
// line, for content that is no valid image of its format, and for an image
// that does not fit the flash or whose options do not apply to its format.
Image loadRequestImage(const JobRequest& request);

// read's output format: the request's format, else the one the output's
// name stands for (rangeFileFormat); a bitstream is refused (Usage).
ImageFormat readOutputFormat(const JobRequest& request);

// The image in a result: the file, its format, its segments, and for a raw
// file its range.
void putImage(QJsonObject& json, const Image& image, const JobRequest& request);

// "Intel HEX" and so on.
QString formatText(ImageFormat format);

// One line per segment: "segment 0x01000..0x010FF: 256 bytes".
QString segmentLines(const Image& image);

// The inclusive flash range of read and blank-check.
struct FlashRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t size() const { return last - first + 1; }
};
// start .. end; Usage when end lies below start.
FlashRange flashRange(const JobRequest& request);

}  // namespace flash
