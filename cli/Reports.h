#pragma once

#include <QJsonObject>
#include <QString>

#include "cli/Options.h"
#include "cli/Output.h"
#include "flash/JobResults.h"
#include "flash/JobRun.h"
#include "flash/RunLog.h"

// A board's result as the core words it (flash/JobResults.h); the command
// line shows it alone, as its summary or its failure, or in a table.
namespace cli {

using BoardReport = flash::BoardJobResult;
using flash::deviceIdText;
using flash::EraseNoAnswerText;
using flash::openRunLog;
using flash::planSummary;
using flash::putRange;
using flash::reportBlankCheck;
using flash::reportErase;
using flash::reportRead;
using flash::reportVerify;
using flash::reportWrite;
using flash::sectorNames;
using flash::unstableText;
using flash::writeSummary;

// What every record of this command carries: time, host, version, command
// and its arguments.
flash::RunRecord commandRecord(const Options& o);
// flash::appendRecord, its warning on stderr.
void appendRecord(flash::RunLog& log, const flash::RunRecord& record, Output& out);

class Session;

// The report of the session's board, before its reporter fills it.
BoardReport oneBoard(Session& session);
// A board run alone: its keys and result word into the command's object;
// Failure with the report's status and reason when it did not end done,
// planned or unchanged.
void finishOneBoard(Output& out, const BoardReport& report);

}  // namespace cli
