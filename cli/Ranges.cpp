#include "cli/Ranges.h"

#include "board/FlashProtocol.h"
#include "cli/Failure.h"
#include "cli/Wording.h"
#include "flash/Offsets.h"

namespace cli {

FlashRange flashRange(const Options& o) {
  if (o.end < o.start) {
    throw Failure(ExitUsage, "the range " + span(o.start, o.end) + " is empty: --end lies below --start");
  }
  return {o.start, o.end};
}

FileRange fileRange(const Options& o, int64_t fileSize) {
  const QString file = qs(o.file);
  if (fileSize == 0) throw Failure(ExitUsage, file + " is empty: nothing to program or compare");
  FileRange r{o.fileStart.value_or(0), o.fileEnd.value_or(fileSize - 1), o.flashStart.value_or(0), 0};
  const QString fileSpan = span(0, fileSize - 1);
  // Each offset is judged on its own first, so the flash end below is only
  // computed from values that lie inside the file and the flash: the parser
  // takes any 64-bit number, and their sum must not overflow.
  if (!flash::offsetInside(r.fileStart, fileSize)) {
    throw Failure(ExitUsage, "--file-start " + address(r.fileStart) + " lies outside " + file + " (" + fileSpan + ")");
  }
  if (!flash::offsetInside(r.fileEnd, fileSize)) {
    throw Failure(ExitUsage, "--file-end " + address(r.fileEnd) + " lies outside " + file + " (" + fileSpan + ")");
  }
  if (r.fileEnd < r.fileStart) {
    throw Failure(ExitUsage,
                  "the file range " + span(r.fileStart, r.fileEnd) + " is empty: --file-end lies below --file-start");
  }
  if (!flash::offsetInside(r.flashStart, board::FlashSize)) {
    throw Failure(ExitUsage, "--flash-start " + address(r.flashStart) + " lies outside the flash (" +
                                 span(0, board::FlashSize - 1) + ")");
  }
  r.flashEnd = r.flashStart + (r.fileEnd - r.fileStart);
  if (!flash::checkRanges({r.fileStart, r.fileEnd, r.flashStart, r.flashEnd}, fileSize).passed) {
    throw Failure(ExitUsage, "the " + count(r.size()) + " bytes from " + address(r.flashStart) +
                                 " run past the end of the flash (" + address(board::FlashSize - 1) + ")");
  }
  return r;
}

void putFileRange(Output& out, const FileRange& r, const std::string& file) {
  out.result.insert("file", qs(file));
  out.result.insert("file_start", static_cast<qint64>(r.fileStart));
  out.result.insert("file_end", static_cast<qint64>(r.fileEnd));
  out.result.insert("flash_start", static_cast<qint64>(r.flashStart));
  out.result.insert("flash_end", static_cast<qint64>(r.flashEnd));
  out.result.insert("bytes", static_cast<qint64>(r.size()));
}

}  // namespace cli
