#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "flash/OptionValues.h"

// The kinds of option values the commands share, each read and checked one
// way (the core's, flash/OptionValues.h): numbers (hex with 0x or decimal)
// within bounds, delays, the file range of write and verify.
namespace cli {

using flash::NumberHint;

// A number option: the text must be a number and lie in min..max.
CLI::Option* addNumber(CLI::App* app, const std::string& name, const std::string& help, int64_t min, int64_t max,
                       std::function<void(int64_t)> store, const std::string& typeName = "ADDR");

// Stores into target, for addNumber.
template <class T>
std::function<void(int64_t)> into(T& target) {
  return [&target](int64_t v) { target = v; };
}

// takesAuto: the word "auto" is stored as it is, for Session::delayTicks.
CLI::Option* addDelay(CLI::App* app, const std::string& name, std::string& target, const std::string& help,
                      bool takesAuto = false);

// --file-start, --file-end, --flash-start.
struct Options;
void addFileRange(CLI::App* command, Options& o);

}  // namespace cli
