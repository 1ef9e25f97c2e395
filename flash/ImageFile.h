#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flash/Image.h"
#include "platform/Clock.h"
#include "platform/UserError.h"

// An image file from its path to the bytes that go to the flash, and a range
// read from the flash to a file: what every front end calls, so the command
// line and the windows read, place and write images by the same rules.
namespace flash {

// A file as read: the format it was read as, its image (not yet placed) and
// its bytes whole, for a front end that takes a file as raw bytes.
struct ImageFile {
  std::string path;
  std::vector<uint8_t> content;
  std::optional<platform::DateTime> lastWriteUtc;
  Image image;
};

// Reads the file and recognises its format (forced, else by its extension,
// else by its content; see loadImage). Throws platform::UserError when the
// file cannot be read, ImageError naming file and line when its content is
// no valid image of its format.
ImageFile readImageFile(const std::string& path, std::optional<ImageFormat> forced = std::nullopt);

// As readImageFile, the format chosen by the content alone
// (loadImageByContent): the windows' rule, where any file is an FPGA file
// of raw bytes unless it starts like an image, whatever its name.
ImageFile readImageFileByContent(const std::string& path);

// How the front end calls each placement setting in its refusals
// ("--file-start", "File Start").
struct ImageOptionNames {
  std::string fileStart, fileEnd, flashStart, flashOffset;
};

// Where an image goes. Unset means the default: a raw file whole from its
// first byte, at flash address 0; a HEX or S-record image at its own
// addresses; a bitstream's configuration data at 0.
struct ImagePlacement {
  std::optional<int64_t> fileStart, fileEnd;  // a raw file's range, inclusive
  std::optional<int64_t> flashStart;          // where a raw range or a bitstream's data goes
  std::optional<int64_t> flashOffset;         // moves a HEX or S-record image
};

// A placement that does not apply to the file or lies outside it or the
// flash; the message names the setting as the front end calls it.
class PlacementError : public platform::UserError {
 public:
  using platform::UserError::UserError;
};

// The file's image as it goes to the flash: a raw file's range at its flash
// start, a HEX or S-record image moved by its offset, a bitstream's
// configuration data at its flash start; sorted and joined (placeImage).
// Throws PlacementError for a setting that does not apply to the format, a
// raw range outside the file or the flash, an empty raw file; ImageError
// for an image without a byte or one that lands outside the flash.
Image placeImageFile(const ImageFile& file, const ImagePlacement& placement, const ImageOptionNames& names);

// Both: the one call from a path and its options to the placed image.
Image loadImageFile(const std::string& path, std::optional<ImageFormat> forced, const ImagePlacement& placement,
                    const ImageOptionNames& names);

// "Intel HEX, 2 segments, 20100..201FF 20300..2030F, 272 bytes" (at most
// three segments named, then "…"), or for a raw file "raw, 256 bytes"; for
// a bitstream its design and part: "bitstream top.ncd (xc7a35t), 1 segment,
// 00000..0FFFF, 65536 bytes". Upper-case hex without prefix, as the main
// window writes addresses.
QString imageSummary(const Image& image);

// --- a range read from the flash, as a file -----------------------------

// The format a range is written in by the file's name: Intel HEX for
// .hex/.mcs/.ihex, S-records for .srec/.s19/.s28/.s37/.mot, raw bytes for
// any other name. A name that stands for a bitstream has its own rule in
// the front end (its header cannot be read from the flash).
ImageFormat rangeFileFormat(std::string_view fileName);

// A save dialog's filters for the formats a range can be written in besides
// raw: "Intel HEX (*.hex *.mcs *.ihex)", "S-record (*.srec …)".
QStringList rangeFileFilters();

// The file's bytes: the range as it was read (raw), or as records at their
// flash addresses (Intel HEX; S-records whose S0 header is the file's name
// without its folder). Throws std::invalid_argument for a bitstream.
std::vector<uint8_t> rangeFileBytes(ImageFormat format, std::span<const uint8_t> bytes, uint32_t start,
                                    const QString& path);

// Saves it (platform::saveFile: an older file is replaced only once the new
// one is complete). Throws platform::UserError when it cannot be written.
void saveRangeFile(const QString& path, ImageFormat format, std::span<const uint8_t> bytes, uint32_t start);

}  // namespace flash
