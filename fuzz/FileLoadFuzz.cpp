// The file loader on the files a user may pick: any content, files with
// holes, files past the size limit, folders and names that do not exist.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/Files.h"
#include "platform/UserError.h"

namespace {

std::string workDir;

void removeWorkDir() {
  std::error_code ignored;
  std::filesystem::remove_all(workDir, ignored);
}

// Writes the bytes to a new file of the given size (holes read as zeros).
void makeFile(const std::string& path, const uint8_t* data, size_t size, off_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  FUZZ_CHECK(::ftruncate(fd, length) == 0);
  ::close(fd);
}

// The loader's result, or the user error it raised; anything else escapes.
std::optional<platform::LoadedFile> load(const std::string& path, QString& message) {
  try {
    return platform::readWholeFile(QString::fromStdString(path));
  } catch (const platform::UserError& e) {
    message = e.message();
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlin-fuzz-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  workDir = pattern;
  std::atexit(removeWorkDir);
  return 0;
}

// Input: a byte choosing the kind of file, then its content.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 5;
  const uint8_t* content = data + 1;
  const size_t contentSize = size - 1;
  const std::string path = workDir + "/image.bit";
  QString message;

  switch (kind) {
    case 0: {  // any bytes, read back whole
      makeFile(path, content, contentSize, static_cast<off_t>(contentSize));
      const auto loaded = load(path, message);
      FUZZ_CHECK(loaded.has_value());
      FUZZ_CHECK(loaded->bytes.size() == contentSize);
      FUZZ_CHECK(contentSize == 0 || std::memcmp(loaded->bytes.data(), content, contentSize) == 0);
      FUZZ_CHECK(loaded->lastWriteUtc.has_value());
      break;
    }
    case 1: {  // a hole after the bytes, up to 64 KiB: zeros
      uint32_t extra = 0;
      std::memcpy(&extra, content, contentSize < sizeof extra ? contentSize : sizeof extra);
      const off_t length = static_cast<off_t>(contentSize + extra % (1u << 16));
      makeFile(path, content, contentSize, length);
      const auto loaded = load(path, message);
      FUZZ_CHECK(loaded.has_value());
      FUZZ_CHECK(static_cast<off_t>(loaded->bytes.size()) == length);
      FUZZ_CHECK(contentSize == 0 || std::memcmp(loaded->bytes.data(), content, contentSize) == 0);
      for (size_t i = contentSize; i < loaded->bytes.size(); ++i) FUZZ_CHECK(loaded->bytes[i] == 0);
      break;
    }
    case 2: {  // past the limit, refused before anything is read
      uint64_t beyond = 0;
      std::memcpy(&beyond, content, contentSize < sizeof beyond ? contentSize : sizeof beyond);
      const off_t length = static_cast<off_t>(platform::MaxFileSize + 1 + beyond % (uint64_t{1} << 34));
      makeFile(path, content, contentSize, length);
      FUZZ_CHECK(!load(path, message));
      FUZZ_CHECK(message.startsWith("The file " + QString::fromStdString(path) + " is too large: "));
      break;
    }
    case 3: {  // a folder, named by the content
      const std::string folder = workDir + "/folder";
      std::filesystem::create_directories(folder);
      FUZZ_CHECK(!load(folder, message));
      FUZZ_CHECK(message.startsWith("Cannot open file " + QString::fromStdString(folder) + ": "));
      break;
    }
    case 4: {  // a name that does not exist: any bytes but '/' and NUL
      std::string name = "missing-";
      for (size_t i = 0; i < contentSize && i < 200; ++i) {
        if (content[i] != '/' && content[i] != 0) name += static_cast<char>(content[i]);
      }
      const std::string missing = workDir + "/" + name;
      if (name == "missing-" || std::filesystem::exists(missing)) break;
      FUZZ_CHECK(!load(missing, message));
      FUZZ_CHECK(message.startsWith("Cannot open file "));
      break;
    }
  }
  return 0;
}
