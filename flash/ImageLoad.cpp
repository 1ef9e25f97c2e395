/*
 * Decides which format a file's bytes are in and hands them to that format's reader. loadImage
 * takes the forced format first, then the one the extension stands for, and checks that the
 * content starts accordingly before reading; with neither, it goes by the content.
 * loadImageByContent goes by the content straight away. Both share readByContent, which adds to a
 * reader's error why that format was picked, so a user whose raw file merely resembles an image
 * can see what happened.
 */
#include "flash/ImageLoad.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "flash/Bitstream.h"
#include "flash/ImageError.h"
#include "flash/IntelHex.h"
#include "flash/SRecord.h"

namespace flash {
namespace {

struct Extension {
  std::string_view suffix;
  ImageFormat format;
};

// Suffixes must be lower case and without the dot, because they are compared with a lowered
// extension. Their order here is the order formatExtensions returns.
constexpr std::array<Extension, 9> Extensions{{
    {"hex", ImageFormat::IntelHex},
    {"mcs", ImageFormat::IntelHex},
    {"ihex", ImageFormat::IntelHex},
    {"srec", ImageFormat::SRecord},
    {"s19", ImageFormat::SRecord},
    {"s28", ImageFormat::SRecord},
    {"s37", ImageFormat::SRecord},
    {"mot", ImageFormat::SRecord},
    {"bit", ImageFormat::Bitstream},
}};

std::string_view extensionOf(std::string_view fileName) {
  const std::size_t slash = fileName.find_last_of('/');
  // The folder is cut off before the dot is searched for, so "v1.2/dump" has no extension instead
  // of "2/dump".
  const std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view{} : base.substr(dot + 1);
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // Taking the character as unsigned matters: std::tolower is undefined for negative values, which
  // bytes above 0x7F would be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The content from its first character that is not a blank or a line end,
// past a UTF-8 byte order mark.
std::string_view textStart(std::span<const uint8_t> content) {
  std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // Content of nothing but blanks gives an empty view, which neither text format's test accepts.
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

bool startsLikeIntelHex(std::span<const uint8_t> content) { return textStart(content).starts_with(':'); }

bool startsLikeSRecord(std::span<const uint8_t> content) {
  const std::string_view text = textStart(content);
  // The size test comes first so that a file holding a single 'S' is not read past its end.
  return text.size() >= 2 && text[0] == 'S' && text[1] >= '0' && text[1] <= '9';
}

bool startsLike(ImageFormat format, std::span<const uint8_t> content) {
  switch (format) {
    case ImageFormat::IntelHex:
      return startsLikeIntelHex(content);
    case ImageFormat::SRecord:
      return startsLikeSRecord(content);
    case ImageFormat::Bitstream:
      return looksLikeBitstream(content);
    case ImageFormat::Raw:
      break;
  }
  // Raw bytes may start with anything, even be empty, so forcing raw never fails this test.
  return true;
}

// What a file of the format must start with, for the refusal.
std::string_view expectedStart(ImageFormat format) {
  switch (format) {
    case ImageFormat::IntelHex:
      return "does not start with ':'";
    case ImageFormat::SRecord:
      return "does not start with 'S' and a digit";
    case ImageFormat::Bitstream:
      return "has no bitstream header (a preamble length, the preamble and field 'a')";
    case ImageFormat::Raw:
      break;
  }
  return {};
}

// Why the content was taken for its format.
std::string_view detectedBy(ImageFormat format) {
  switch (format) {
    case ImageFormat::IntelHex:
      return "it starts with ':'";
    case ImageFormat::SRecord:
      return "it starts with 'S' and a digit";
    case ImageFormat::Bitstream:
      return "it starts with a bitstream header";
    case ImageFormat::Raw:
      break;
  }
  return {};
}

Image read(ImageFormat format, std::span<const uint8_t> content, const std::string& fileName) {
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  switch (format) {
    case ImageFormat::IntelHex:
      return readIntelHex(text, fileName);
    case ImageFormat::SRecord:
      return readSRecord(text, fileName);
    case ImageFormat::Bitstream:
      return readBitstream(content, fileName);
    case ImageFormat::Raw:
      break;
  }
  // The bytes are put at address 0 for now; a raw file's real address is chosen at placement.
  return rawImage({content.begin(), content.end()}, 0, fileName);
}

// rawHint: how the front end takes such a file as raw bytes, if it can.
Image readByContent(std::span<const uint8_t> content, const std::string& fileName, std::string_view rawHint) {
  // Only an ImageError is rewritten, keeping its file and line; other exceptions pass through. A
  // reason "bad checksum" becomes "bad checksum (read as Intel HEX because it starts with ':')",
  // with rawHint put in before the closing bracket. Raw detection has no such wording and needs
  // none, since rawImage throws no ImageError.
  const ImageFormat detected = formatFromContent(content);
  try {
    return read(detected, content, fileName);
  } catch (const ImageError& e) {
    throw ImageError(e.fileName(), e.line(),
                     e.reason() + " (read as " + std::string(formatName(detected)) + " because " +
                         std::string(detectedBy(detected)) + std::string(rawHint) + ")");
  }
}

}  // namespace

std::optional<ImageFormat> formatFromExtension(std::string_view fileName) {
  const std::string extension = lowerCase(extensionOf(fileName));
  for (const Extension& e : Extensions) {
    if (e.suffix == extension) return e.format;
  }
  return std::nullopt;
}

std::vector<std::string_view> formatExtensions(ImageFormat format) {
  std::vector<std::string_view> suffixes;
  for (const Extension& e : Extensions) {
    if (e.format == format) suffixes.push_back(e.suffix);
  }
  return suffixes;
}

ImageFormat formatFromContent(std::span<const uint8_t> content) {
  if (startsLikeIntelHex(content)) return ImageFormat::IntelHex;
  if (startsLikeSRecord(content)) return ImageFormat::SRecord;
  if (looksLikeBitstream(content)) return ImageFormat::Bitstream;
  // Whatever none of the tests recognises is raw, so detection has an answer for every file,
  // including an empty one.
  return ImageFormat::Raw;
}

Image loadImage(std::span<const uint8_t> content, const std::string& fileName, std::optional<ImageFormat> forced) {
  std::string chosenBy;
  std::optional<ImageFormat> format = forced;
  if (format) {
    // chosenBy opens the refusal below, so it must read well before "but the file does not start
    // with ...".
    chosenBy = "--format " + std::string(formatOption(*format));
  } else if ((format = formatFromExtension(fileName))) {
    chosenBy =
        "the name ends in ." + std::string(extensionOf(fileName)) + " (" + std::string(formatName(*format)) + ")";
  }
  if (format) {
    // A mismatch is refused, not quietly read as another format: binary data named dump.hex stops
    // here. The advice to use raw is left out when the format was forced, as the user has already
    // used that option.
    if (!startsLike(*format, content)) {
      throw ImageError(fileName, 0,
                       chosenBy + " but the file " + std::string(expectedStart(*format)) +
                           (forced ? "" : "; --format raw takes it as raw bytes"));
    }
    return read(*format, content, fileName);
  }

  return readByContent(content, fileName, "; --format raw takes it as raw bytes");
}

Image loadImageByContent(std::span<const uint8_t> content, const std::string& fileName) {
  // The hint is empty because --format belongs to the command line and would mean nothing to a
  // caller that goes by content alone.
  return readByContent(content, fileName, {});
}

}  // namespace flash
