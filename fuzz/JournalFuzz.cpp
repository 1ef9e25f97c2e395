// The journal decoder on any bytes, and on the same bytes with their SHA-256
// made right so that mutations reach the fields behind the checksum: it
// refuses, or it gives an entry that fits the flash (sector in range, every
// image range inside that sector, a whole sector of old bytes) and that reads
// back the same once written.
#include <QByteArray>
#include <QCryptographicHash>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "board/FlashProtocol.h"
#include "flash/Journal.h"
#include "fuzz/FuzzCheck.h"

namespace {

constexpr size_t HashSize = 32;

void check(const std::vector<uint8_t>& bytes) {
  QString why;
  bool invalid = false;
  const std::optional<flash::JournalEntry> entry = flash::decodeJournal(bytes, &why, &invalid);
  if (!entry) {
    FUZZ_CHECK(!why.isEmpty());
    return;
  }
  FUZZ_CHECK(!invalid);
  FUZZ_CHECK(entry->sector >= 0 && entry->sector < board::FlashSize / board::SectorSize);
  const uint64_t base = static_cast<uint64_t>(entry->sector) * board::SectorSize;
  for (const flash::AddressRange& r : entry->imageRanges) {
    FUZZ_CHECK(r.count > 0);
    FUZZ_CHECK(r.first >= base && uint64_t{r.first} + r.count <= base + board::SectorSize);
  }
  FUZZ_CHECK(entry->oldBytes.size() == static_cast<size_t>(board::SectorSize));
  // What we write from it we read back the same (a first-format journal is
  // written in the current one).
  std::optional<flash::JournalEntry> again = flash::decodeJournal(flash::encodeJournal(*entry), &why);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  check(bytes);
  if (bytes.size() > HashSize) {
    const size_t body = bytes.size() - HashSize;
    const QByteArray hash = QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(body)),
        QCryptographicHash::Sha256);
    std::vector<uint8_t> repaired = bytes;
    std::copy(hash.begin(), hash.end(), repaired.begin() + static_cast<std::ptrdiff_t>(body));
    if (repaired != bytes) check(repaired);
  }
  return 0;
}
