/*
 * Turns flash addresses, byte values, counts and sector ranges into display text and JSON for job
 * results. The sentences are built from the small formatters, so an address looks the same
 * wherever text shows one, while the JSON carries it as a plain number. Both ends of a range are
 * inclusive.
 */
#include "flash/JobWording.h"

#include "board/FlashProtocol.h"
#include "platform/FileNames.h"
#include "platform/TextForms.h"

namespace flash {

QString address(int64_t value) { return "0x" + platform::hexText(static_cast<uint64_t>(value), 5); }
QString byteText(uint8_t value) { return "0x" + platform::hexText(value, 2); }
QString span(int64_t first, int64_t last) { return address(first) + ".." + address(last); }
QString count(int64_t n) { return platform::decimalText(n); }
// Requests carry bytes; file names among them need not be UTF-8, and must
// reach the system unchanged.
QString fileText(const std::string& text) { return platform::nameFromNative(text); }

QJsonObject mismatchJson(const board::Mismatch& m) {
  return {{"address", static_cast<qint64>(m.address)}, {"expected", m.expected}, {"read", m.read}};
}

QJsonObject nonBlankJson(const board::Mismatch& m) {
  return {{"address", static_cast<qint64>(m.address)}, {"read", m.read}};
}

QJsonArray sectorList(int64_t first, int64_t last) {
  QJsonArray sectors;
  for (int64_t s = first; s <= last; ++s) sectors.append(static_cast<qint64>(s));
  return sectors;
}

QString sectorsText(int64_t first, int64_t last) {
  const QString which = first == last ? "sector " + count(first) : "sectors " + count(first) + ".." + count(last);
  // The last address is the byte before the next sector: with 64 KiB sectors, 1..2 ends at 3 *
  // 0x10000 - 1 = 0x2FFFF.
  return which + " (" + span(first * board::SectorSize, (last + 1) * board::SectorSize - 1) + ")";
}

// Precondition: v holds a first mismatch, as v.first is dereferenced here.
QString notBlankText(int64_t first, int64_t last, const board::VerifyResult& v) {
  return span(first, last) + " is not blank: " + count(v.mismatches) + " of " + count(v.checked) +
         " bytes are not 0xFF; the first at " + address(v.first->address) + " reads " + byteText(v.first->read);
}

}  // namespace flash
