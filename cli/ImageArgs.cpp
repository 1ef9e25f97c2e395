#include "cli/ImageArgs.h"

#include <CLI/CLI.hpp>

#include "board/FlashProtocol.h"
#include "cli/Failure.h"
#include "cli/OptionKinds.h"
#include "cli/Wording.h"
#include "flash/ImageError.h"
#include "flash/ImageFile.h"
#include "flash/ImageLoad.h"
#include "platform/UserError.h"

namespace cli {
namespace {

const flash::ImageOptionNames OptionNames{"--file-start", "--file-end", "--flash-start", "--flash-offset"};

}  // namespace

void addFormatOption(CLI::App* command, Options& o, const std::string& help) {
  command
      ->add_option_function<std::string>(
          "--format",
          [&o](const std::string& text) {
            // Checked here rather than by a CLI11 validator, whose choices
            // would be appended to the type name in --help.
            if (!flash::parseImageFormat(text)) {
              throw CLI::ValidationError("--format",
                                         "'" + text + "' is none of " + std::string(flash::formatOptionList()));
            }
            o.format = text;
          },
          help)
      ->type_name("raw|ihex|srec|bit");
}

void addImageOptions(CLI::App* command, Options& o) {
  addFormatOption(command, o,
                  "the file's format: raw bytes, Intel HEX, S-records or a bitstream (default: by the extension "
                  ".bin/.hex/.mcs/.srec/.s19/.s28/.s37/.mot/.bit, else by the content)");
  addNumber(command, "--flash-offset",
            "move a HEX or S-record image by this many bytes (a file built for 0 placed at 0x40000)", 0,
            board::FlashSize - 1, into(o.flashOffset), "N");
}

flash::Image loadImageArgument(const Options& o) {
  const std::optional<flash::ImageFormat> forced =
      o.format ? flash::parseImageFormat(*o.format) : std::optional<flash::ImageFormat>();
  const flash::ImagePlacement placement{o.fileStart, o.fileEnd, o.flashStart, o.flashOffset};
  try {
    return flash::loadImageFile(o.file, forced, placement, OptionNames);
  } catch (const flash::ImageError& e) {
    throw Failure(ExitUsage, e.message());
  } catch (const flash::PlacementError& e) {
    throw Failure(ExitUsage, e.message());
  } catch (const platform::UserError& e) {
    throw Failure(ExitFile, e.message());
  }
}

// The output's format: --format, else the one its name stands for
// (flash::rangeFileFormat). A bitstream is refused, by --format or by its
// name: its header cannot be made from the flash.
flash::ImageFormat outputFormat(const Options& o) {
  const std::optional<flash::ImageFormat> format =
      o.format ? flash::parseImageFormat(*o.format) : flash::formatFromExtension(o.output);
  if (format == flash::ImageFormat::Bitstream) {
    throw Failure(ExitUsage, qs(o.output) +
                                 ": read cannot write a bitstream (its header is not in the flash); "
                                 "use --format raw, ihex or srec");
  }
  return o.format ? *format : flash::rangeFileFormat(o.output);
}

void putImage(Output& out, const flash::Image& image, const Options& o) { putImage(out.result, image, o); }

void putImage(QJsonObject& json, const flash::Image& image, const Options& o) {
  json.insert("file", qs(o.file));
  json.insert("format", QString::fromUtf8(flash::formatOption(image.format).data(),
                                          static_cast<qsizetype>(flash::formatOption(image.format).size())));
  QJsonArray segments;
  for (const flash::Segment& s : image.segments) {
    segments.append(QJsonObject{{"start", static_cast<qint64>(s.address)},
                                {"end", static_cast<qint64>(s.end() - 1)},
                                {"bytes", static_cast<qint64>(s.bytes.size())}});
  }
  json.insert("segments", segments);
  json.insert("bytes", static_cast<qint64>(image.byteCount()));
  json.insert("flash_start", static_cast<qint64>(image.lowestAddress().value_or(0)));
  json.insert("flash_end", static_cast<qint64>(image.highestAddress().value_or(0)));
  if (image.format == flash::ImageFormat::Raw) {
    const int64_t start = o.fileStart.value_or(0);
    json.insert("file_start", static_cast<qint64>(start));
    json.insert("file_end", static_cast<qint64>(start + image.byteCount() - 1));
  }
}

QString formatText(flash::ImageFormat format) {
  const std::string_view name = flash::formatName(format);
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

QString segmentLines(const flash::Image& image) {
  QString text;
  for (const flash::Segment& s : image.segments) {
    text += "segment " + span(s.address, static_cast<int64_t>(s.end()) - 1) + ": " +
            count(static_cast<int64_t>(s.bytes.size())) + " bytes\n";
  }
  return text;
}

}  // namespace cli
