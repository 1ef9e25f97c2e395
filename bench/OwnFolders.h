#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

// The bench's own folder, with the shared folder (board locks, journal
// markers), the runtime folder and the state folder (journals, profiles)
// inside it: the runs it times neither wait on a user's session of the same
// board, nor meet a user's pending journal, nor leave files in the user's or
// the machine's folders.
inline void useOwnFolders(const QTemporaryDir& folder) {
  if (!folder.isValid()) {
    std::fprintf(stderr, "no temporary folder\n");
    std::exit(1);
  }
  const QString runtime = folder.path() + "/runtime";
  QDir().mkpath(runtime);
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1);
  setenv("XDG_STATE_HOME", (folder.path() + "/xdg-state").toLocal8Bit().constData(), 1);
  setenv("VORLIN_FLASH_SHARED_DIR", (folder.path() + "/shared").toLocal8Bit().constData(), 1);
}
