#include "board/BoardLibrary.h"

#include <dlfcn.h>

#include <cstdlib>

namespace board {
namespace {

const char* const kSimulatorHint =
    "To use the simulated board instead, set ZENDRA_LIBRARY to the path of libzendra-sim.so "
    "(scripts/run does this for you).";

template <typename Fn>
Fn resolve(void* handle, const std::string& path, const char* name) {
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    throw LibraryLoadError("The board library \"" + path + "\" has no function " + name + ".\n" + kSimulatorHint);
  }
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

std::string BoardLibrary::configuredPath() {
  const char* configured = std::getenv("ZENDRA_LIBRARY");
  if (configured != nullptr && configured[0] != '\0') return configured;
  return "libzendra.so";
}

std::unique_ptr<BoardLibrary> BoardLibrary::load(const std::string& path) {
  std::unique_ptr<BoardLibrary> library(new BoardLibrary());
  library->path_ = path;
  library->handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library->handle_ == nullptr) {
    const char* reason = ::dlerror();
    throw LibraryLoadError("Cannot load the board library \"" + path + "\": " + (reason ? reason : "unknown error") +
                           ".\n" + kSimulatorHint);
  }
  void* h = library->handle_;
  library->highest_ = resolve<BRD_GetHighestBoardIndex_fn>(h, path, "BRD_GetHighestBoardIndex");
  library->name_ = resolve<BRD_GetNameA_fn>(h, path, "BRD_GetNameA");
  library->deviceId_ = resolve<BRD_GetDeviceID_fn>(h, path, "BRD_GetDeviceID");
  library->out_ = resolve<PIO_Out32_fn>(h, path, "PIO_Out32");
  library->in_ = resolve<PIO_In32_fn>(h, path, "PIO_In32");
  return library;
}

BoardLibrary::~BoardLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

}  // namespace board
