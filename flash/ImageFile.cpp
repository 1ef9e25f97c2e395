/*
 * Takes an image file from its path to placed segments, and a range of flash bytes to a file.
 * Reading keeps both the parsed image and the whole content, because a raw file is cut from the
 * content at placement while the other formats are placed from their parsed segments. Placement
 * first turns down settings that don't fit the format, then works out one address or offset.
 * Saving runs the other way: the bytes become an image at their flash address and a record writer
 * turns that into text.
 */
#include "flash/ImageFile.h"

#include <QFileInfo>
#include <stdexcept>
#include <utility>

#include "board/FlashProtocol.h"
#include "flash/ImageError.h"
#include "flash/ImageLoad.h"
#include "flash/IntelHex.h"
#include "flash/Offsets.h"
#include "flash/Placement.h"
#include "flash/RecordText.h"
#include "flash/SRecord.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/TextForms.h"

namespace flash {
namespace {

constexpr int AddressWidth = 5;  // the flash's addresses, 0x00000..0x7FFFF

std::string address(int64_t value) { return hexNumber(static_cast<uint64_t>(value), AddressWidth); }
std::string span(int64_t first, int64_t last) { return address(first) + ".." + address(last); }

[[noreturn]] void refuse(const std::string& text) { throw PlacementError(QString::fromStdString(text)); }

// A raw file's range: each offset judged on its own before any sum, so
// nothing overflows whatever 64-bit values a front end passes.
Image placeRaw(const ImageFile& file, const ImagePlacement& p, const ImageOptionNames& names) {
  const std::string& path = file.path;
  const auto fileSize = static_cast<int64_t>(file.content.size());
  if (p.flashOffset) {
    refuse(names.flashOffset + " moves HEX and S-record images; " + path + " is raw: " + names.flashStart +
           " says where its bytes go");
  }
  // Must come before the defaults below: with no bytes, the default end fileSize - 1 would be -1.
  if (fileSize == 0) refuse(path + " is empty: nothing to program or compare");
  const int64_t fileStart = p.fileStart.value_or(0);
  // Both ends are inclusive, so a 256-byte file with nothing set gives 0..255.
  const int64_t fileEnd = p.fileEnd.value_or(fileSize - 1);
  const int64_t flashStart = p.flashStart.value_or(0);
  const std::string fileSpan = span(0, fileSize - 1);
  if (!offsetInside(fileStart, fileSize)) {
    refuse(names.fileStart + " " + address(fileStart) + " lies outside " + path + " (" + fileSpan + ")");
  }
  if (!offsetInside(fileEnd, fileSize)) {
    refuse(names.fileEnd + " " + address(fileEnd) + " lies outside " + path + " (" + fileSpan + ")");
  }
  if (fileEnd < fileStart) {
    refuse("the file range " + span(fileStart, fileEnd) + " is empty: " + names.fileEnd + " lies below " +
           names.fileStart);
  }
  if (!offsetInside(flashStart, board::FlashSize)) {
    refuse(names.flashStart + " " + address(flashStart) + " lies outside the flash (" + span(0, board::FlashSize - 1) +
           ")");
  }
  // Both file ends and the flash start are known to be inside their ranges by now, so this sum
  // can't overflow. File bytes 0x10..0x1F placed at 0x7FFF8 give an end of 0x80007, beyond the
  // last flash address 0x7FFFF.
  const int64_t flashEnd = flashStart + (fileEnd - fileStart);
  if (!checkRanges({fileStart, fileEnd, flashStart, flashEnd}, fileSize).passed) {
    refuse("the " + std::to_string(fileEnd - fileStart + 1) + " bytes from " + address(flashStart) +
           " run past the end of the flash (" + address(board::FlashSize - 1) + ")");
  }
  // The + 1 turns the inclusive end into the past-the-end iterator the vector needs. The cast
  // loses nothing, as flashStart was checked against the flash size.
  return rawImage({file.content.begin() + fileStart, file.content.begin() + fileEnd + 1},
                  static_cast<uint32_t>(flashStart), path);
}

// Shows the last address itself, not the one after it, so the segment must hold at least one byte.
QString hexSpan(const Segment& s) {
  return platform::hexText(s.address, AddressWidth) + ".." + platform::hexText(s.end() - 1, AddressWidth);
}

}  // namespace

ImageFile readImageFile(const std::string& path, std::optional<ImageFormat> forced) {
  platform::LoadedFile loaded = platform::readWholeFile(platform::nameFromNative(path));
  ImageFile file;
  file.path = path;
  file.lastWriteUtc = loaded.lastWriteUtc;
  // The bytes move into the result first and are parsed from there, so the content stays whole
  // next to the image made from it.
  file.content = std::move(loaded.bytes);
  file.image = loadImage(file.content, path, forced);
  return file;
}

ImageFile readImageFileByContent(const std::string& path) {
  platform::LoadedFile loaded = platform::readWholeFile(platform::nameFromNative(path));
  ImageFile file;
  file.path = path;
  file.lastWriteUtc = loaded.lastWriteUtc;
  file.content = std::move(loaded.bytes);
  file.image = loadImageByContent(file.content, path);
  return file;
}

Image placeImageFile(const ImageFile& file, const ImagePlacement& p, const ImageOptionNames& names) {
  const ImageFormat format = file.image.format;
  // Raw files leave here and are cut from file.content; the segments in file.image are not used
  // for them.
  if (format == ImageFormat::Raw) return placeRaw(file, p, names);
  const std::string what = file.path + " is " + std::string(formatName(format));
  if (p.fileStart || p.fileEnd) {
    refuse(names.fileStart + " and " + names.fileEnd + " take a range of a raw file; " + what);
  }
  int64_t offset = 0;
  if (format == ImageFormat::Bitstream) {
    if (p.flashOffset) {
      refuse(names.flashOffset + " moves HEX and S-record images; " + what + ": " + names.flashStart +
             " says where its configuration data goes");
    }
    // A start address can serve as an offset here because a bitstream's data sits at 0 until it is
    // moved: a start of 0x10000 moves it by 0x10000.
    offset = p.flashStart.value_or(0);
  } else {
    if (p.flashStart) {
      refuse(names.flashStart + " places a raw file or a bitstream; " + what +
             " and carries its own addresses: " + names.flashOffset + " moves them");
    }
    offset = p.flashOffset.value_or(0);
  }
  // Neither offset has been range checked up to here; it goes on as the full 64-bit value together
  // with the flash size, against which the moved image is judged.
  return placeImage(file.image, offset, board::FlashSize);
}

Image loadImageFile(const std::string& path, std::optional<ImageFormat> forced, const ImagePlacement& placement,
                    const ImageOptionNames& names) {
  return placeImageFile(readImageFile(path, forced), placement, names);
}

QString imageSummary(const Image& image) {
  QString text =
      QString::fromUtf8(formatName(image.format).data(), static_cast<qsizetype>(formatName(image.format).size()));
  if (image.header) {
    text += " " + QString::fromStdString(image.header->design);
    if (!image.header->part.empty()) text += " (" + QString::fromStdString(image.header->part) + ")";
  }
  // A raw image gets only its byte count, since it has at most one segment and that says nothing
  // more.
  if (image.format != ImageFormat::Raw) {
    const auto n = static_cast<int64_t>(image.segments.size());
    text += ", " + platform::decimalText(n) + (n == 1 ? " segment" : " segments");
    // Limits the text for images with many pieces: with five segments the count still says 5, the
    // first three spans are written and an ellipsis stands for the other two.
    constexpr int64_t Named = 3;
    for (int64_t i = 0; i < n && i < Named; ++i) text += (i == 0 ? ", " : " ") + hexSpan(image.segments[i]);
    if (n > Named) text += QStringLiteral(" …");
  }
  return text + ", " + platform::decimalText(image.byteCount()) + " bytes";
}

ImageFormat rangeFileFormat(std::string_view fileName) {
  const std::optional<ImageFormat> format = formatFromExtension(fileName);
  // The optional is dereferenced only when it equals one of the two record formats, so it is never
  // empty there. A name ending in .bit is known to formatFromExtension but still comes out as Raw.
  return format == ImageFormat::IntelHex || format == ImageFormat::SRecord ? *format : ImageFormat::Raw;
}

QStringList rangeFileFilters() {
  QStringList filters;
  for (const ImageFormat format : {ImageFormat::IntelHex, ImageFormat::SRecord}) {
    QStringList patterns;
    // The patterns come from the same table that recognises extensions, so a suffix added there
    // shows up in the dialog and is understood by rangeFileFormat as well.
    for (const std::string_view suffix : formatExtensions(format)) {
      patterns << "*." + QString::fromUtf8(suffix.data(), static_cast<qsizetype>(suffix.size()));
    }
    const std::string_view name = formatName(format);
    filters << QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) + " (" + patterns.join(' ') + ")";
  }
  return filters;
}

std::vector<uint8_t> rangeFileBytes(ImageFormat format, std::span<const uint8_t> bytes, uint32_t start,
                                    const QString& path) {
  if (format == ImageFormat::Raw) return {bytes.begin(), bytes.end()};
  if (format == ImageFormat::Bitstream)
    throw std::invalid_argument("a range read from the flash has no bitstream header");
  Image image = rawImage({bytes.begin(), bytes.end()}, start, path.toStdString());
  // rawImage marks its result as Raw, so the real format is set before the image goes to a writer.
  image.format = format;
  const std::string text = format == ImageFormat::IntelHex
                               ? writeIntelHex(image)
                               : writeSRecord(image, QFileInfo(path).fileName().toStdString());
  return {text.begin(), text.end()};
}

void saveRangeFile(const QString& path, ImageFormat format, std::span<const uint8_t> bytes, uint32_t start) {
  // The bytes are complete before saveFile is called, so a refused format throws without the file
  // being touched.
  platform::saveFile(path, rangeFileBytes(format, bytes, start, path));
}

}  // namespace flash
