#pragma once

#include <sys/types.h>

#include <QString>
#include <cstdint>
#include <functional>
#include <span>

// Files that must survive a crash of the machine: on disk, under their name,
// before the step that relies on them. All calls go through
// platform::fileCalls(), so a test can make any of them fail.
namespace flash {

// Creates path exclusively (never replacing a file), writes every byte,
// fsyncs and closes it, then fsyncs its folder so the name itself is on
// disk. False, with nothing touched, when the name is taken. Throws
// platform::UserError "Cannot create file %s" or "Cannot write file %s:
// reason" on any other failure, after removing what it created: a partial
// file must never pass for a whole one.
// The file gets `mode` whatever the umask (a file other users must read).
bool createDurably(const QString& path, std::span<const uint8_t> bytes, mode_t mode = 0600);

// The suffix of the name a file is written under before publishDurably
// gives it its own.
inline constexpr const char* TemporarySuffix = ".tmp";

// A file that is whole under its name or not there at all: written under
// path + TemporarySuffix, synced, renamed to path (never replacing a file),
// and the folder synced. `beforeRename`, when given, runs once the
// temporary file is on disk. False, with nothing left behind, when either
// name is taken (a leftover temporary file is left as it was). Throws
// platform::UserError on any other failure (or what beforeRename throws),
// after removing what it made.
bool publishDurably(const QString& path, std::span<const uint8_t> bytes, mode_t mode = 0600,
                    const std::function<void()>& beforeRename = {});

// Removes the file and fsyncs its folder. Throws platform::UserError "Cannot
// remove file %s: reason".
void removeDurably(const QString& path);

// Fsyncs a folder, so that names created or removed in it are on disk.
// Throws platform::UserError "Cannot sync folder %s: reason".
void syncFolder(const QString& folder);

}  // namespace flash

namespace flash {

// createDurably under stem + suffix, or, if that name is taken, stem + "-2" +
// suffix, "-3" …; returns the name used.
QString createNewDurably(const QString& stem, const QString& suffix, std::span<const uint8_t> bytes);

}  // namespace flash
