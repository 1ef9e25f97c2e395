/*
 * Programs one job into a set of boards, giving each its own serial number, and keeps a ledger of
 * what became of every number. A cycle locks the ledger, checks everything that can refuse it,
 * then runs the job; as it learns each board's device, it keeps or reserves a number and adds its
 * bytes to the image. When a board ends, its number is committed or voided before the caller hears
 * of it. Reservations left by a cycle that broke off block the next one until the resolving pass
 * has compared those boards with the image and settled each number.
 */
#include "flash/Cycle.h"

#include <QJsonArray>
#include <chrono>
#include <map>
#include <set>

#include "board/BoardLibrary.h"
#include "board/Scheduler.h"
#include "board/Ticks.h"
#include "flash/BoardChoice.h"
#include "flash/BoardSession.h"
#include "flash/CheckedRead.h"
#include "flash/ImageVerify.h"
#include "flash/JobImage.h"
#include "flash/JobWording.h"
#include "flash/RunLog.h"
#include "platform/TextForms.h"

namespace flash {
namespace {

// JSON numbers are doubles, exact for integers up to 2^53. 9007199254740993 would come back as
// 9007199254740992, so numbers from 2^53 on are written as strings.
QJsonValue numberJson(uint64_t n) {
  return n < (uint64_t{1} << 53) ? QJsonValue(static_cast<qint64>(n)) : QJsonValue(QString::number(n));
}

LedgerBoard ledgerBoard(const BoardInfo& info) { return {info.index, info.name, info.deviceId}; }

QString reservationText(const Reservation& r) {
  return QString("serial %1 (board %2, cycle %3, %4)").arg(r.number).arg(r.board.index).arg(r.cycle).arg(r.utc);
}

// The library a cycle or a resolution uses: the context's, else its own.
struct Library {
  // Set only when the library was loaded here. It owns what board points to, so this object must
  // outlive every session opened on that board.
  std::unique_ptr<board::BoardLibrary> own;
  board::Board* board = nullptr;
  QString path;

  Library(const JobContext& context, const JobRequest& request) : board(context.library), path(context.libraryPath) {
    // A library handed in by the context is used with the context's path, and the request's
    // library is then not looked at.
    if (board) return;
    try {
      own = board::BoardLibrary::load(request.library.value_or(board::BoardLibrary::configuredPath()));
    } catch (const board::LibraryLoadError& e) {
      throw JobError(ErrorKind::NoBoard, QString::fromLocal8Bit(e.what()));
    }
    board = own.get();
    path = fileText(own->path());
  }
};

// The delay a board is read at outside the job's own run.
int64_t readTicks(JobContext& context, const BoardSession& session, const std::string& delay) {
  // The context's own rule goes first, as it can work out a delay for the session's board. Without
  // one, "auto" has nothing to calibrate with and is refused, and anything else must parse as a
  // delay.
  if (context.boardDelay) return context.boardDelay(session, delay);
  if (delay == "auto") throw JobError(ErrorKind::Usage, "delay auto takes one board's calibration");
  try {
    return board::delayTicks(fileText(delay), context.clock.counterFrequency());
  } catch (const platform::UserError& e) {
    throw JobError(ErrorKind::Usage, "delay " + fileText(delay) + ": " + e.message());
  }
}

// A board's serial bytes, each read twice alike.
std::vector<uint8_t> readSerial(JobContext& context, const BoardSession& session, const SerialRule& rule, int64_t ticks,
                                const board::StopFlag& stop) {
  // The size fixes how much is read: readRangeChecked reads exactly as many bytes as the span
  // holds.
  std::vector<uint8_t> bytes(static_cast<size_t>(rule.bytes));
  std::optional<UnstableRead> unstable;
  try {
    // The empty first member means no progress is reported for these few bytes; the closing true
    // asks for the double read, without which unstable would stay empty.
    unstable = readRangeChecked({session.board(), session.index(), context.clock}, rule.address, bytes, ticks,
                                {nullptr, &stop}, true);
  } catch (const board::Stopped&) {
    throw JobError(ErrorKind::Stopped, "interrupted while reading the serial number; the flash is unchanged");
  } catch (const board::NoAnswer& silent) {
    throw JobError(ErrorKind::NoBoard,
                   QString::fromStdString(silent.what()) + " while reading the serial number; the flash is unchanged");
  }
  // A misread serial could make a returned board look new, or match another board's number, so a
  // disagreement ends the attempt instead of picking one of the two readings.
  if (unstable) {
    throw JobError(ErrorKind::Flash, QString("the serial number's bytes at 0x%1 read differently twice: the delay "
                                             "is too short for this board; the flash is unchanged")
                                         .arg(platform::hexText(rule.address, 5)));
  }
  return bytes;
}

// What a board got in this cycle.
struct Given {
  uint64_t number = 0;
  // True when the board came with a committed number and keeps it; false when the number was
  // reserved in this cycle and still needs an outcome.
  bool kept = false;
};

// Hands the job's events on, and settles each board's number in the ledger
// the moment the board ends, before anyone is told it passed.
class Settling : public JobEvents {
 public:
  Settling(CycleEvents& events, SerialLedger& ledger, int64_t cycle, std::map<board::BoardIndex, Given>& given)
      : events_(events), ledger_(ledger), cycle_(cycle), given_(given) {}

  void progress(const ProgressEvent& e) override { events_.progress(e); }
  void log(board::BoardIndex board, const QString& text) override { events_.log(board, text); }
  void warning(board::BoardIndex board, const QString& text) override { events_.warning(board, text); }
  void critical(board::BoardIndex board, int32_t sector, bool begins, const QString& journal) override {
    events_.critical(board, sector, begins, journal);
  }
  void boardEnded(const BoardJobResult& result) override {
    // The result arrives const, and settling may add ledger keys or turn a pass into a failure, so
    // a copy is changed and passed on.
    BoardJobResult r = result;
    settle(r);
    events_.boardEnded(r);
  }

  // The board's outcome in the ledger, once; its result says what became
  // of its number.
  void settle(BoardJobResult& r) {
    const board::BoardIndex index = r.info.index;
    // runCycle settles every board again after the run. The stored result is returned then, so the
    // ledger gets no second entry and a failure found the first time is not lost.
    if (const auto done = settled_.find(index); done != settled_.end()) {
      r = done->second;
      return;
    }
    const auto it = given_.find(index);
    const LedgerBoard board = ledgerBoard(r.info);
    // Done means every byte of the image and the serial was read back as
    // asked: verified after a change, or read alike by the plan where the
    // board held them already (a returned board).
    const bool passed = r.done() && (r.flashState == FlashState::Verified || r.flashState == FlashState::Untouched);
    try {
      // No number was recorded for this board, so it ended before boardExtra got that far; there
      // is nothing to void, only a failure to note.
      if (it == given_.end()) {
        ledger_.failUnreserved(cycle_, board, r.message.isEmpty() ? r.word : r.message);
      } else if (passed) {
        // A kept number is committed again too, with the hash of this cycle's image and the kept
        // flag set.
        ledger_.commit(it->second.number, cycle_, board, r.sha256, it->second.kept);
        r.json.insert("serial_committed", true);
      } else if (it->second.kept) {
        // The number stays committed to this board: it was not handed out
        // here, and the board keeps no other.
        ledger_.failUnreserved(cycle_, board, r.message);
      } else {
        // The flash state goes along, so the ledger tells a number whose board was left untouched
        // from one that may be partly written.
        ledger_.voidNumber(it->second.number, cycle_, board, r.message, r.flashState);
        r.json.insert("serial_void", true);
      }
    } catch (const JobError& e) {
      const QString number = it == given_.end() ? QString() : QString::number(it->second.number);
      // A pass that cannot be recorded counts as a failure. The result's JSON was filled in before
      // this point, so the fields that depend on the error are overwritten below to agree with it.
      r.fail(ErrorKind::File, "failed",
             passed ? "the board verified with serial " + number + " but the ledger cannot take it: " + e.message() +
                          "; resolving the ledger commits it"
                    : e.message());
      r.json.insert("ok", false);
      r.json.insert("error", r.message);
      r.json.insert("error_kind", errorKindName(r.error));
      r.json.insert("exit_code", exitStatus(r.error));
    }
    // Stored last, so that a later call gets the result with the ledger's verdict in it.
    settled_[index] = r;
  }

 private:
  CycleEvents& events_;
  SerialLedger& ledger_;
  int64_t cycle_;
  std::map<board::BoardIndex, Given>& given_;
  std::map<board::BoardIndex, BoardJobResult> settled_;
};

// An outcome for the cycle as a whole: it lists no boards, so the error and message carry
// everything.
CycleResult refused(ErrorKind kind, const QString& message) {
  CycleResult r;
  r.error = kind;
  r.message = message;
  return r;
}

}  // namespace

QJsonObject CycleResult::json() const {
  // The boards are put into a plain JobResult to get the same JSON as an ordinary job; the cycle's
  // number and duration are then added.
  JobResult job;
  job.error = error;
  job.message = message;
  for (const CycleBoardResult& b : boards) job.boards.push_back(b.result);
  QJsonObject o = job.json();
  o.insert("cycle", static_cast<qint64>(cycle));
  o.insert("seconds", seconds);
  return o;
}

CycleResult runCycle(JobContext& context, const JobFile& job, const std::optional<BoardChoice>& boards,
                     CycleEvents& events, const board::StopFlag& stop) {
  // The steady clock keeps the duration right when the system time is changed during a cycle.
  const auto started = std::chrono::steady_clock::now();
  if (!job.serial) return refused(ErrorKind::Usage, "the job " + job.name + " has no serial rule");
  const SerialRule& rule = *job.serial;
  try {
    SerialLedger ledger(rule.ledger);
    // Locking comes before the first look at the reservations, so that the checks and the numbers
    // handed out below are all made under the lock.
    ledger.lock(context.holder + " cycle");
    const std::vector<Reservation> open = ledger.unresolved();
    if (!open.empty()) {
      QStringList which;
      for (const Reservation& r : open) which << reservationText(r);
      return refused(ErrorKind::Usage, QString("the ledger %1 holds %2 reservation%3 without an outcome (%4), left by "
                                               "a cycle that did not end: resolve them first (ledger --resolve); "
                                               "nothing was sent to any board")
                                           .arg(ledger.path())
                                           .arg(open.size())
                                           .arg(open.size() == 1 ? "" : "s")
                                           .arg(which.join(", ")));
    }
    // Lives until the function returns, past the JobRun that uses its board.
    const Library library(context, job.request);
    const int32_t highest = library.board->getHighestBoardIndex();
    // No choice means all boards the library reports.
    const ResolvedBoards resolved = resolveBoards(boards.value_or(BoardChoice{BoardChoice::Kind::All, {}}), highest);
    if (!resolved.missing.empty()) {
      QStringList missing;
      for (const int64_t i : resolved.missing) missing << QString::number(i);
      return refused(ErrorKind::NoBoard,
                     "board " + missing.join(", ") + " does not exist" +
                         (highest < 0 ? QString(": the library reports no board")
                                      : QString(": the library reports boards 0..%1").arg(highest)) +
                         "; nothing was sent to any board");
    }
    if (resolved.indices.empty()) return refused(ErrorKind::NoBoard, "the library reports no board");
    // Boards that will keep their number are counted too, since their serials are not read yet: 3
    // numbers left for 4 boards is refused even if one of them is a returned board.
    const uint64_t left = ledger.numbersLeft(rule);
    if (left < resolved.indices.size()) {
      return refused(ErrorKind::Usage, QString("%1 serial number%2 left in %3..%4 for %5 boards: the cycle needs one "
                                               "per board; nothing was sent to any board")
                                           .arg(left)
                                           .arg(left == 1 ? " is" : "s are")
                                           .arg(rule.first)
                                           .arg(rule.last)
                                           .arg(resolved.indices.size()));
    }

    CycleResult result;
    // Begun after the checks above, so a cycle they refuse leaves no entry of its own in the
    // ledger.
    result.cycle = ledger.beginCycle();
    std::map<board::BoardIndex, Given> given;
    // A copy, so the caller's context does not keep the library pointer and the callback, which
    // refer to locals of this function.
    JobContext cycleContext = context;
    cycleContext.library = library.board;
    cycleContext.libraryPath = library.path;
    cycleContext.boardKeys = {{"job", job.name}, {"cycle", static_cast<qint64>(result.cycle)}};
    // Numbers already kept in this cycle. The test below inserts last, after the committed check,
    // so a number that is merely present in some flash never gets in. If boards 0 and 1 both hold
    // committed 41, the first asked keeps it and the other reserves a new one.
    std::set<uint64_t> keptHere;
    // Captures locals by reference, so it must not be called after this function returns. An
    // exception from the read or the ledger leaves the board without an entry in given, which
    // settle() then handles.
    cycleContext.boardExtra = [&](const BoardSession& session, int64_t ticks) {
      const std::vector<uint8_t> held = readSerial(context, session, rule, ticks, stop);
      const std::optional<uint64_t> holds = serialNumber(rule, held);
      Given g;
      // A board that comes back keeps the number it was given, once: two
      // boards showing one number (a copied flash) get the second a new one.
      if (holds && ledger.committed(*holds) && keptHere.insert(*holds).second) {
        g = {*holds, true};
      } else {
        // The reservation is in the ledger before the bytes are handed over for programming. If
        // the process dies later, the number shows up as unresolved instead of being given out
        // again unnoticed.
        g = {ledger.reserve(rule, result.cycle, ledgerBoard(session.info())), false};
      }
      given[session.index()] = g;
      events.serial(session.index(), g.number, g.kept);
      // The serial travels as one more segment of this board's image, so it is programmed and
      // verified together with the rest.
      return BoardExtra{{Segment(rule.address, serialBytes(rule, g.number))},
                        {{"serial", numberJson(g.number)}, {"serial_kept", g.kept}}};
    };

    JobRequest request = job.request;
    // The list resolved above replaces the request's own choice, so the run covers the very boards
    // the numbers were counted for.
    request.boards = BoardChoice{BoardChoice::Kind::List, resolved.indices};
    // Settling accepts a changed board only in the Verified state, so verification is forced on
    // whatever the job file says; a dry run is ruled out because it would commit numbers that were
    // never written.
    request.verify = true;
    request.dryRun = false;
    // Shares given with the callback above: the callback fills it, and settle() looks the board up
    // there when it ends.
    Settling settling(events, ledger, result.cycle, given);
    JobRun run(cycleContext, request, settling, stop);
    JobResult done;
    if (run.open()) {
      events.boardsOpened(run.boards());
      board::Scheduler scheduler(context.clock);
      run.addTo(scheduler);
      scheduler.run();
      done = run.finish();
    } else {
      done = run.finish();
      // Refused as a whole after some numbers were reserved: none of those
      // boards was touched.
      for (const auto& [index, g] : given) {
        // A kept number was committed in an earlier cycle and stays so; only reservations of this
        // cycle are voided.
        if (g.kept) continue;
        BoardInfo info;
        info.index = index;
        ledger.voidNumber(g.number, result.cycle, ledgerBoard(info), done.message, FlashState::Untouched);
      }
    }
    // With board results, the verdict is built from them after settling, starting at None; without
    // any, the job's own error stands.
    ErrorKind worst = done.boards.empty() ? done.error : ErrorKind::None;
    for (BoardJobResult& r : done.boards) {
      // Fetches the result as the ledger left it, or settles now a board whose end was not
      // announced through boardEnded.
      settling.settle(r);
      worst = worseKind(worst, r.error);
      CycleBoardResult b;
      b.result = r;
      // A board that got no number keeps the result's default serial fields.
      if (const auto it = given.find(r.info.index); it != given.end()) {
        b.serial = it->second.number;
        b.kept = it->second.kept;
        b.committed = r.done();
      }
      result.boards.push_back(std::move(b));
    }
    result.error = worst;
    result.message = done.message;
    // The job's own message wins. Otherwise one is made from the boards, such as "1 of 3 boards
    // not done: board 2 (failed)".
    if (worst != ErrorKind::None && result.message.isEmpty()) {
      QStringList notDone;
      for (const CycleBoardResult& b : result.boards) {
        if (!b.result.done()) notDone << QString("board %1 (%2)").arg(b.result.info.index).arg(b.result.word);
      }
      result.message =
          QString("%1 of %2 boards not done: %3").arg(notDone.size()).arg(result.boards.size()).arg(notDone.join(", "));
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ledger.endCycle(result.cycle, result.seconds);
    return result;
  } catch (const JobError& e) {
    // A JobError brings its kind along; other user errors have none and are reported as Internal.
    return refused(e.kind(), e.message());
  } catch (const platform::UserError& e) {
    return refused(ErrorKind::Internal, e.message());
  }
}

// Unlike runCycle, this throws when the pass as a whole cannot go on. A reservation whose board
// does not match becomes a void entry in the returned list, and the loop goes on to the next.
std::vector<Resolution> resolveLedger(JobContext& context, const JobFile& job, JobEvents& events,
                                      const board::StopFlag& stop) {
  if (!job.serial) throw JobError(ErrorKind::Usage, "the job " + job.name + " has no serial rule");
  const SerialRule& rule = *job.serial;
  SerialLedger ledger(rule.ledger);
  ledger.lock(context.holder + " ledger --resolve");
  std::vector<Resolution> out;
  const std::vector<Reservation> open = ledger.unresolved();
  // With nothing to settle, neither the library nor the image is loaded.
  if (open.empty()) return out;
  const Library library(context, job.request);
  // Loaded once; each reservation below works on a copy with its own serial added.
  const Image image = loadRequestImage(job.request);
  for (const Reservation& r : open) {
    Resolution res{r, false, {}};
    // The board as the ledger knows it, replaced once the session has told who is really there;
    // the outcome is entered under whichever is known by then.
    LedgerBoard board = r.board;
    // Unverified until the contents have been compared; Partial once the serial or the image is
    // found to differ.
    FlashState state = FlashState::Unverified;
    // Filled in only after the whole check has passed, which lets the handler below tell a failed
    // commit from a failed check.
    QString sha;
    try {
      const SessionRequest request{.board = *library.board,
                                   .libraryFile = library.board->libraryFile(),
                                   .index = r.board.index,
                                   .purpose = BoardPurpose::Inspect,
                                   .holder = context.holder + " ledger --resolve",
                                   .wait = false,
                                   .stop = &stop,
                                   .note = [&events, &r](const QString& text) { events.log(r.board.index, text); }};
      std::unique_ptr<BoardSession> session;
      try {
        session = BoardSession::open(request);
      } catch (const SessionError& e) {
        throw JobError(refusalKind(e.why()), e.message());
      }
      board = ledgerBoard(session->info());
      // Another board may have been plugged in at the same index since the cycle. Its contents say
      // nothing about this reservation, so this is checked before any flash is read.
      if (session->deviceId() != r.board.deviceId) {
        throw JobError(ErrorKind::Flash, QString("board %1 is now a board of device ID %2, not %3")
                                             .arg(r.board.index)
                                             .arg(deviceIdText(session->deviceId()), deviceIdText(r.board.deviceId)));
      }
      const int64_t ticks = readTicks(context, *session, job.request.delay);
      const std::vector<uint8_t> held = readSerial(context, *session, rule, ticks, stop);
      const std::optional<uint64_t> holds = serialNumber(rule, held);
      // An empty optional differs from every number, so a board without a readable serial ends up
      // here too, with a message of its own.
      if (holds != r.number) {
        state = FlashState::Partial;
        throw JobError(ErrorKind::Flash, holds ? QString("the board holds serial %1, not %2").arg(*holds).arg(r.number)
                                               : QString("the board holds no serial number"));
      }
      // The serial is appended as a segment and sorted into place by address: with segments at 0x0
      // and 0x8000, one at 0x7000 lands between them. The verification and the hash then both
      // cover image and serial.
      Image mine = image;
      mine.segments.emplace_back(rule.address, serialBytes(rule, r.number));
      std::sort(mine.segments.begin(), mine.segments.end(),
                [](const Segment& a, const Segment& b) { return a.address < b.address; });
      board::Pacer pace(context.clock);
      const int64_t total = mine.byteCount();
      const board::VerifyResult v = board::runAlone(
          pace, verifyImage(pace, {session->board(), session->index()}, mine.segments, ticks,
                            {[&events, &r, total](int64_t done) {
                               events.progress({r.board.index, Phase::Verify, done, total, std::nullopt});
                             },
                             &stop}));
      if (v.first) {
        state = FlashState::Partial;
        throw JobError(ErrorKind::Flash, QString("the image differs at 0x%1 (%2 bytes differ)")
                                             .arg(platform::hexText(v.first->address, 5))
                                             .arg(v.mismatches));
      }
      // Must come before the commit: a board that fell silent throws here, and its number is not
      // recorded as good on the strength of earlier reads.
      session->confirmAnswering();
      sha = sha256Hex(mine.joinedBytes());
      // The kept flag is false because this number was newly reserved by its cycle, not brought
      // along by a returning board.
      ledger.commit(r.number, r.cycle, board, sha, false);
      res.committed = true;
      res.why = QString("board %1 holds serial %2 and the image: committed").arg(board.index).arg(r.number);
    } catch (const board::Stopped&) {
      // What is left stays unresolved for the next try.
      events.log(-1, "interrupted: " + QString::number(open.size() - out.size()) + " reservations left unresolved");
      break;
    } catch (const board::NoAnswer& silent) {
      res.why = QString::fromStdString(silent.what());
    } catch (const JobError& e) {
      // readSerial reports a stop as a JobError, so it is caught here and ends the loop like
      // board::Stopped above, before anything is voided.
      if (e.kind() == ErrorKind::Stopped) {
        events.log(-1, e.message());
        break;
      }
      // With the hash set, the board has passed every check, so a File error comes from the
      // commit. Voiding would write off a number the board really holds, so the error goes to the
      // caller.
      if (e.kind() == ErrorKind::File && res.why.isEmpty() && !sha.isEmpty()) throw;
      res.why = e.message();
    }
    if (!res.committed) {
      // The ledger gets the bare reason; the next line then wraps it in the fuller sentence for
      // the log and the result.
      ledger.voidNumber(r.number, r.cycle, board, "resolved: " + res.why, state);
      res.why = QString("serial %1 of board %2 void: %3").arg(r.number).arg(r.board.index).arg(res.why);
    }
    events.log(r.board.index, res.why);
    out.push_back(res);
  }
  // After an interruption this holds just the reservations settled so far.
  return out;
}

}  // namespace flash
