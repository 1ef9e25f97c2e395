/*
 * Declares the command line options that say how an image file is read and where its bytes land,
 * and stores the parsed values in Options. Checking the format name is left to the flash core,
 * whose error text is passed on as a CLI11 validation error.
 */
#include "cli/ImageArgs.h"

#include <CLI/CLI.hpp>

#include "board/FlashProtocol.h"
#include "cli/Failure.h"
#include "cli/OptionKinds.h"
#include "cli/Wording.h"
#include "flash/ImageError.h"
#include "flash/ImageFile.h"
#include "flash/ImageLoad.h"
#include "flash/OptionValues.h"
#include "platform/UserError.h"

namespace cli {
void addFormatOption(CLI::App* command, Options& o, const std::string& help) {
  command
      ->add_option_function<std::string>(
          "--format",
          [&o](const std::string& text) {
            // The callbacks run during parsing and hold o by reference, so the Options object must
            // outlive the parse.
            const flash::OptionValue<std::string> format = flash::imageFormatText(text);
            if (!format.value) throw CLI::ValidationError("--format", format.error);
            o.format = *format.value;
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

}  // namespace cli
