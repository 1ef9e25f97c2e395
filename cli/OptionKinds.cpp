/*
 * Builds command-line options whose text is checked while the line is parsed. Each callback passes
 * the text to a check in flash, throws a ValidationError under the option's name when it fails,
 * and stores the value only when it passes, so a bad value leaves the target as it was.
 */
#include "cli/OptionKinds.h"

#include <limits>

#include "cli/Options.h"

namespace cli {

CLI::Option* addNumber(CLI::App* app, const std::string& name, const std::string& help, int64_t min, int64_t max,
                       std::function<void(int64_t)> store, const std::string& typeName) {
  // The last of the comma-separated names goes into messages: "-s,--start" gives "--start".
  // Without a comma rfind returns npos, and npos + 1 wraps to 0, which keeps the whole name.
  const std::string shown = name.substr(name.rfind(',') + 1);
  auto* option = app->add_option_function<std::string>(
      name,
      [shown, min, max, store](const std::string& text) {
        const flash::OptionValue<int64_t> number = flash::numberInBounds(text, min, max);
        if (!number.value) throw CLI::ValidationError(shown, number.error);
        store(*number.value);
      },
      help);
  option->type_name(typeName);
  return option;
}

CLI::Option* addDelay(CLI::App* app, const std::string& name, std::string& target, const std::string& help,
                      bool takesAuto) {
  const std::string shown = name;
  auto* option = app->add_option_function<std::string>(
      name,
      [shown, &target, takesAuto](const std::string& text) {
        const std::string problem = flash::delayTextProblem(text, takesAuto);
        if (!problem.empty()) throw CLI::ValidationError(shown, problem);
        target = text;
      },
      help);
  option->type_name(takesAuto ? "US|auto" : "US");
  return option;
}

void addFileRange(CLI::App* command, Options& o) {
  // Only negative or unreadable numbers are refused here, since neither the file's size nor the
  // flash's is known yet.
  constexpr int64_t anyValue = std::numeric_limits<int64_t>::max();
  addNumber(command, "--file-start", "first byte of the file range (default 0)", 0, anyValue, into(o.fileStart));
  addNumber(command, "--file-end", "last byte of the file range, inclusive (default: the file's last)", 0, anyValue,
            into(o.fileEnd));
  addNumber(command, "--flash-start", "flash address of the range's first byte (default 0)", 0, anyValue,
            into(o.flashStart));
}

}  // namespace cli
