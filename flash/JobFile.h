#pragma once

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "flash/JobRequest.h"

// A production job as a file (.vfjob): a write request and the serial rule
// that gives each board its own number. The station opens one, `cycle` and
// `ledger` take one; paths in it are relative to the file.
//
// {"version":1, "name":"…", "request":{…a write request…},
//  "serial":{"address":"0x7FFF0","bytes":4,"format":"le","first":1000,
//            "last":1999,"step":1,"ledger":"line3.ledger"}}
namespace flash {

// How a number is written to the flash: binary little or big endian in
// `bytes` bytes, or decimal ASCII zero-padded to `bytes` digits.
enum class SerialFormat { LittleEndian, BigEndian, Ascii };

// "le", "be", "ascii".
const char* serialFormatName(SerialFormat format);

struct SerialRule {
  uint32_t address = 0;
  int32_t bytes = 4;  // 1..8
  SerialFormat format = SerialFormat::LittleEndian;
  // The numbers this line owns: first, first + step, … up to last.
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t step = 1;
  // The ledger's path, absolute once loaded (default: the job file's path
  // with ".ledger" in place of ".vfjob").
  QString ledger;
};

// The number as the rule writes it. The number must fit (below 256^bytes,
// or 10^bytes for ASCII): JobError (Usage) otherwise.
std::vector<uint8_t> serialBytes(const SerialRule& rule, uint64_t number);
// The number a board's bytes at the serial address hold by the rule; none
// when they cannot be one (erased bytes, a non-digit in ASCII).
std::optional<uint64_t> serialNumber(const SerialRule& rule, std::span<const uint8_t> bytes);

struct JobFile {
  int version = 1;
  QString path;  // absolute, as loaded or last saved
  QString name;
  JobRequest request;  // op Write, its paths absolute
  std::optional<SerialRule> serial;
};

// Reads and checks a job file: unknown keys, wrong types and bad values are
// refused naming the key (JobError, Usage; a file that cannot be read:
// File). The request passes the same checks as a JSON request; the serial
// rule's numbers must fit its bytes, and the serial's bytes must lie in the
// flash outside every byte the image programs (checked against the image,
// which is read for it).
JobFile loadJobFile(const QString& path);

// The job as its file holds it, paths relative to `path`'s folder.
QJsonObject jobFileJson(const JobFile& job, const QString& path);
// Saves it durably (a temporary file synced and renamed), after the same
// checks as loadJobFile. Throws JobError.
void saveJobFile(const JobFile& job, const QString& path);

}  // namespace flash
