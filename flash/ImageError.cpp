/*
 * Joins file name, line and reason into the message shown to the user, and keeps the three apart
 * for callers.
 */
#include "flash/ImageError.h"

#include <utility>

#include "platform/FileNames.h"

namespace flash {
namespace {

QString messageOf(const std::string& fileName, int64_t line, const std::string& reason) {
  QString where = platform::nameFromNative(fileName);
  if (line > 0) where += " line " + QString::number(line);
  return where + ": " + QString::fromStdString(reason);
}

}  // namespace

// The base is built before the members, so messageOf reads both strings before they are moved
// from.
ImageError::ImageError(std::string fileName, int64_t line, std::string reason)
    : platform::UserError(messageOf(fileName, line, reason)),
      fileName_(std::move(fileName)),
      line_(line),
      reason_(std::move(reason)) {}

}  // namespace flash
