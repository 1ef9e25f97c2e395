#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "board/Board.h"
#include "board/zendra.h"

namespace board {

// Why the board library could not be used; the message says what was
// missing and how to point the program at the simulated board.
class LibraryLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The last sentence of a load error: how to point the program at the
// simulated board from where it runs. installedSimulator is where the package
// puts the simulator ("" when unknown), programFolder the folder of the
// running program. Names the installed simulator when it is there, else the
// one beside the program (a program run from its build folder), else no path.
std::string simulatorAdvice(const std::string& installedSimulator, const std::string& programFolder);

// The board-access library, loaded at start-up and linked by function name.
// There is no fallback: without the library (or one of its five functions)
// the program must not start, so nobody believes a board was programmed when
// it was not.
class BoardLibrary final : public Board {
 public:
  // The library to load: $ZENDRA_LIBRARY when set and not empty, otherwise
  // libzendra.so from the system's library path.
  static std::string configuredPath();

  // Loads the library and resolves all five functions; throws
  // LibraryLoadError naming the library and the missing function, if any.
  static std::unique_ptr<BoardLibrary> load(const std::string& path);

  ~BoardLibrary() override;
  BoardLibrary(const BoardLibrary&) = delete;
  BoardLibrary& operator=(const BoardLibrary&) = delete;

  const std::string& path() const { return path_; }
  // The file the library was loaded from, symbolic links resolved: the same
  // for every process that loads it, however the path was spelled (a bare
  // name found on the library path included).
  std::string loadedFile() const;
  std::string libraryFile() const override { return loadedFile(); }

  int32_t getHighestBoardIndex() override { return highest_(); }
  uint32_t getName(BoardIndex board, uint32_t capacity, char* buffer, uint32_t* length) override {
    return name_(board, capacity, buffer, length);
  }
  uint32_t getDeviceId(BoardIndex board, uint32_t* id) override { return deviceId_(board, id); }
  uint32_t out32(BoardIndex board, uint32_t offset, uint32_t value) override { return out_(board, offset, value); }
  uint32_t in32(BoardIndex board, uint32_t offset) override { return in_(board, offset); }

 private:
  BoardLibrary() = default;

  std::string path_;
  void* handle_ = nullptr;
  BRD_GetHighestBoardIndex_fn highest_ = nullptr;
  BRD_GetNameA_fn name_ = nullptr;
  BRD_GetDeviceID_fn deviceId_ = nullptr;
  PIO_Out32_fn out_ = nullptr;
  PIO_In32_fn in_ = nullptr;
};

}  // namespace board
