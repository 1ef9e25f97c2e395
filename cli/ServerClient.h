#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>
#include <vector>

#include "board/FlashOperations.h"
#include "flash/JobRequest.h"
#include "flash/JobResults.h"
#include "flash/JobRun.h"

// vorlin-flash --server: a command's job run by a running server. The
// server's events come to the same JobEvents the command line's own run
// words, and its result comes back as the core's result value, so a command
// says the same either way.
namespace cli {

// The socket --server names: the given path, else the server's default.
// Failure (usage) when neither can be had.
QString serverSocket(const std::string& given);

// Runs the request on the server at socket. begin is told the boards the
// job runs on before any event. A stop sends the server a cancel (the job
// ends at its next safe point). Throws Failure for a job the server refused
// as a whole (nothing was sent to a board) and for a server that cannot be
// reached or goes away.
flash::JobResult runOnServer(const QString& socket, const flash::JobRequest& request, flash::JobEvents& events,
                             const std::function<void(const std::vector<int64_t>&)>& begin,
                             const board::StopFlag& stop);

// The server's board list (the list command's object).
QJsonObject serverBoards(const QString& socket);

}  // namespace cli
