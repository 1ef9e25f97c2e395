#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flash/Image.h"

// Which reader a file goes to, and the reading.
namespace flash {

// The format a file name's extension stands for, in any letter case: .hex,
// .mcs, .ihex Intel HEX; .srec, .s19, .s28, .s37, .mot S-records; .bit a
// bitstream; nothing for any other name.
std::optional<ImageFormat> formatFromExtension(std::string_view fileName);

// The extensions (without the dot, lower case) that stand for the format,
// in the order formatFromExtension knows them: "hex", "mcs", "ihex".
std::vector<std::string_view> formatExtensions(ImageFormat format);

// The format the content looks like: Intel HEX when its first character
// after blanks and line ends is ':', S-records when they are 'S' and a digit,
// a bitstream when looksLikeBitstream, else raw.
ImageFormat formatFromContent(std::span<const uint8_t> content);

// Reads the file's content as an image, in the format forced (--format),
// else the one its extension stands for, else the one its content looks
// like; the image's format says which was read. A forced format or one the
// extension stands for that the content does not start like is refused
// ("--format ihex but the file does not start with ':'"); raw takes anything.
// A raw file becomes one segment at 0. Throws ImageError for content that
// is not a valid image of its format; when the content alone chose the
// format, the message says so and how to take the file as raw bytes.
Image loadImage(std::span<const uint8_t> content, const std::string& fileName,
                std::optional<ImageFormat> forced = std::nullopt);

// The content alone says the format, whatever the name: where a file of any
// name (an FPGA file called top.bit among them) is taken as raw bytes unless
// its content starts like an image. A refusal says why the content was read
// as its format, without the command line's way round it.
Image loadImageByContent(std::span<const uint8_t> content, const std::string& fileName);

}  // namespace flash
