/*
 * Connects a job request to images: it loads the request's image, settles the format and range of
 * a read, and describes an image as JSON or text. The loader's errors are sorted here: bad content
 * or placement becomes a Usage error, a failing file a File error. Segments end one past their
 * last byte, while the JSON and the text give the last byte itself.
 */
#include "flash/JobImage.h"

#include <QJsonArray>

#include "flash/ImageError.h"
#include "flash/ImageFile.h"
#include "flash/ImageLoad.h"
#include "flash/JobVocabulary.h"
#include "flash/JobWording.h"
#include "platform/UserError.h"

namespace flash {
namespace {

// The request's keys as the command line spells them, for the messages.
const ImageOptionNames OptionNames{"--file-start", "--file-end", "--flash-start", "--flash-offset"};

}  // namespace

Image loadRequestImage(const JobRequest& o) {
  const std::optional<ImageFormat> forced = o.format ? parseImageFormat(*o.format) : std::optional<ImageFormat>();
  // Filled in the same order as OptionNames, so that a message names the option its value came
  // from.
  const ImagePlacement placement{o.fileStart, o.fileEnd, o.flashStart, o.flashOffset};
  try {
    return loadImageFile(o.file, forced, placement, OptionNames);
  } catch (const ImageError& e) {
    throw JobError(ErrorKind::Usage, e.message());
  } catch (const PlacementError& e) {
    throw JobError(ErrorKind::Usage, e.message());
  } catch (const platform::UserError& e) {
    throw JobError(ErrorKind::File, e.message());
  }
}

// The output's format: --format, else the one its name stands for
// (rangeFileFormat). A bitstream is refused, by --format or by its
// name: its header cannot be made from the flash.
ImageFormat readOutputFormat(const JobRequest& o) {
  // --format wins over the name: top.bit with --format raw is written as raw bytes, while without
  // it the name alone makes it a bitstream and it is refused.
  const std::optional<ImageFormat> format = o.format ? parseImageFormat(*o.format) : formatFromExtension(o.output);
  if (format == ImageFormat::Bitstream) {
    throw JobError(ErrorKind::Usage, fileText(o.output) +
                                         ": read cannot write a bitstream (its header is not in the flash); "
                                         "use --format raw, ihex or srec");
  }
  return o.format ? *format : rangeFileFormat(o.output);
}

void putImage(QJsonObject& json, const Image& image, const JobRequest& o) {
  json.insert("file", fileText(o.file));
  json.insert("format", QString::fromUtf8(formatOption(image.format).data(),
                                          static_cast<qsizetype>(formatOption(image.format).size())));
  QJsonArray segments;
  for (const Segment& s : image.segments) {
    // 256 bytes at address 0 give start 0, end 255 and bytes 256.
    segments.append(QJsonObject{{"start", static_cast<qint64>(s.address)},
                                {"end", static_cast<qint64>(s.end() - 1)},
                                {"bytes", static_cast<qint64>(s.bytes.size())}});
  }
  json.insert("segments", segments);
  json.insert("bytes", static_cast<qint64>(image.byteCount()));
  // An image without addresses reports 0 for both ends; its empty segments list tells it from one
  // that holds only the byte at 0.
  json.insert("flash_start", static_cast<qint64>(image.lowestAddress().value_or(0)));
  json.insert("flash_end", static_cast<qint64>(image.highestAddress().value_or(0)));
  if (image.format == ImageFormat::Raw) {
    // The part of the raw file that was taken, counted in file offsets: fileStart 256 with 256
    // bytes gives 256 and 511.
    const int64_t start = o.fileStart.value_or(0);
    json.insert("file_start", static_cast<qint64>(start));
    json.insert("file_end", static_cast<qint64>(start + image.byteCount() - 1));
  }
}

QString formatText(ImageFormat format) {
  const std::string_view name = formatName(format);
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

QString segmentLines(const Image& image) {
  QString text;
  for (const Segment& s : image.segments) {
    text += "segment " + span(s.address, static_cast<int64_t>(s.end()) - 1) + ": " +
            count(static_cast<int64_t>(s.bytes.size())) + " bytes\n";
  }
  return text;
}

// Both ends belong to the range, so equal ones mean a single byte, and only an end below the start
// is empty.
FlashRange flashRange(const JobRequest& o) {
  if (o.end < o.start) {
    throw JobError(ErrorKind::Usage, "the range " + span(o.start, o.end) + " is empty: --end lies below --start");
  }
  return {o.start, o.end};
}

}  // namespace flash
