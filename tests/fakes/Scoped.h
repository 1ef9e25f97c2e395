#pragma once

#include <sys/resource.h>

#include <QString>
#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/ErrorBox.h"

namespace fakes {

// Collects what the error box would show, for as long as it lives.
class RecordedErrors {
 public:
  RecordedErrors()
      : previous_(gui::setErrorPresenter([this](const QString& title, const QString& text) {
          titles.push_back(title);
          shown.push_back(text);
        })) {}
  ~RecordedErrors() { gui::setErrorPresenter(std::move(previous_)); }
  RecordedErrors(const RecordedErrors&) = delete;
  RecordedErrors& operator=(const RecordedErrors&) = delete;

  std::vector<QString> titles;
  std::vector<QString> shown;  // the texts, "." rule applied

 private:
  gui::ErrorPresenter previous_;
};

// Sets (or, given nullptr, removes) environment variables for one scope, so
// the simulated library's settings do not leak into later tests.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> settings) {
    for (const auto& [name, value] : settings) {
      const char* previous = std::getenv(name);
      saved_.push_back({name, previous != nullptr ? std::optional<std::string>(previous) : std::nullopt});
      if (value != nullptr) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Lowers the process's file-size limit (ulimit -f) for one scope. A write past
// it fails with EFBIG, as on a full disk, instead of raising SIGXFSZ.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = SIG_DFL;
};

// libzendra-sim.so with `boards` boards, in memory, with no timing at all.
inline ScopedEnvironment untimedSimulator(const char* boards = nullptr) {
  return ScopedEnvironment{{"ZENDRA_SIM_BOARDS", boards},       {"ZENDRA_SIM_STATE_DIR", nullptr},
                           {"ZENDRA_SIM_ACCESS_US", "0"},       {"ZENDRA_SIM_RECOVERY_US", "0"},
                           {"ZENDRA_SIM_JITTER_US", "0"},       {"ZENDRA_SIM_PROGRAM_US", "0"},
                           {"ZENDRA_SIM_SECTOR_ERASE_MS", "0"}, {"ZENDRA_SIM_CHIP_ERASE_MS", "0"}};
}

}  // namespace fakes
