/*
 * Binds the board library at run time and words the error shown when that fails. load opens the
 * file, then resolve looks up each function by name, and the pointers it stores are valid only
 * while the object holds its handle. A failed step throws LibraryLoadError, whose last line comes
 * from simulatorAdvice by way of simulatorHint. loadedFile works back from a resolved function to
 * the file on disk, so it needs a completed load.
 */
#include "board/BoardLibrary.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace board {
namespace {

const char* const kSimulatorFile = "libzendra-sim.so";
const char* const kAdviceLead = "To use the simulated board instead, set ZENDRA_LIBRARY";

// Where the package installs the simulator; the build passes it in. A build
// without install rules (the fuzz build) knows no such place.
#ifdef VORLIN_INSTALLED_SIMULATOR
const char* const kInstalledSimulator = VORLIN_INSTALLED_SIMULATOR;
#else
const char* const kInstalledSimulator = "";
#endif

// The error_code overload turns a missing or unreachable path into false, so wording a load error
// cannot throw a filesystem error in its place.
bool isFile(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

// On Linux /proc/self/exe links to the running executable. When the link cannot be read the result
// is empty, which simulatorAdvice takes as no folder to search.
std::string runningProgramFolder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : program.parent_path().string();
}

std::string simulatorHint() { return simulatorAdvice(kInstalledSimulator, runningProgramFolder()); }

// The path as a shell reads it back: as it is when it holds only characters
// a shell takes literally, else in single quotes (a quote inside as '\'').
// The advice is meant to be pasted.
std::string shellWord(const std::string& path) {
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._+-,:@%") == std::string::npos;
  if (plain) return path;
  std::string quoted = "'";
  // The path it's becomes 'it'\''s': the quote closes, an escaped quote follows, and the quote
  // opens again.
  for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

template <typename Fn>
Fn resolve(void* handle, const std::string& path, const char* name) {
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    throw LibraryLoadError("The board library \"" + path + "\" has no function " + name + ".\n" + simulatorHint());
  }
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

std::string simulatorAdvice(const std::string& installedSimulator, const std::string& programFolder) {
  const std::string lead = kAdviceLead;
  if (isFile(installedSimulator)) return lead + "=" + shellWord(installedSimulator) + ".";
  // Only a program run from its build folder has the simulator beside it.
  if (!programFolder.empty()) {
    const std::string beside = (std::filesystem::path(programFolder) / kSimulatorFile).string();
    if (isFile(beside)) return lead + "=" + shellWord(beside) + ".";
  }
  return lead + " to the path of " + kSimulatorFile + ".";
}

std::string BoardLibrary::configuredPath() {
  const char* configured = std::getenv("ZENDRA_LIBRARY");
  if (configured != nullptr && configured[0] != '\0') return configured;
  return "libzendra.so";
}

std::unique_ptr<BoardLibrary> BoardLibrary::load(const std::string& path) {
  // The object owns the handle from the start, so when a later resolve throws, the destructor
  // closes the library.
  std::unique_ptr<BoardLibrary> library(new BoardLibrary());
  library->path_ = path;
  // RTLD_NOW binds the library's own undefined functions here, so an unmet dependency fails the
  // load and not a later board call. RTLD_LOCAL keeps its symbols from resolving references in
  // libraries loaded afterwards.
  library->handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library->handle_ == nullptr) {
    // Reading dlerror clears it, so the text is fetched once and kept for both the null test and
    // the message.
    const char* reason = ::dlerror();
    throw LibraryLoadError("Cannot load the board library \"" + path + "\": " + (reason ? reason : "unknown error") +
                           ".\n" + simulatorHint());
  }
  void* h = library->handle_;
  library->highest_ = resolve<BRD_GetHighestBoardIndex_fn>(h, path, "BRD_GetHighestBoardIndex");
  library->name_ = resolve<BRD_GetNameA_fn>(h, path, "BRD_GetNameA");
  library->deviceId_ = resolve<BRD_GetDeviceID_fn>(h, path, "BRD_GetDeviceID");
  library->out_ = resolve<PIO_Out32_fn>(h, path, "PIO_Out32");
  library->in_ = resolve<PIO_In32_fn>(h, path, "PIO_In32");
  return library;
}

std::string BoardLibrary::loadedFile() const {
  Dl_info info{};
  std::string file = path_;
  // dladdr names the file that contains a resolved function, which also works when path_ is a bare
  // name found by the loader's search. If it fails, path_ itself is used.
  if (::dladdr(reinterpret_cast<void*>(highest_), &info) != 0 && info.dli_fname != nullptr) file = info.dli_fname;
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(file, error);
  return error ? file : canonical.string();
}

BoardLibrary::~BoardLibrary() {
  // The handle is null when dlopen failed.
  if (handle_ != nullptr) ::dlclose(handle_);
}

}  // namespace board
