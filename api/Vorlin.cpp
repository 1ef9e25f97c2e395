// The C interface: each function turns its arguments into the core's terms,
// calls the core (flash::JobThread, flash::jobRequestFromJson, the core's
// JSON) and turns what comes back into a status and C strings. No C++
// exception leaves a function; every rule of a job is the core's.
#include "vorlin/vorlin.h"

#include <QByteArray>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "board/BoardLibrary.h"
#include "board/FlashOperations.h"
#include "flash/JobRequest.h"
#include "flash/JobRun.h"
#include "flash/JobThread.h"
#include "flash/JobVocabulary.h"
#include "platform/Clock.h"
#include "platform/UserError.h"

#define VORLIN_EXPORT extern "C" __attribute__((visibility("default")))

struct vorlin_context {
  // Shared with every other context of this process on the same library.
  std::shared_ptr<flash::JobThread> thread;
  // This context's jobs, for freeing it to cancel them.
  std::mutex mutex;
  std::vector<std::weak_ptr<const flash::JobThread::Job>> jobs;
};

namespace {

// Passes the core's events on to the user's callback as JSON text.
class CallbackEvents final : public flash::JobEvents {
 public:
  CallbackEvents(vorlin_event_fn callback, void* user) : callback_(callback), user_(user) {}

  void progress(const flash::ProgressEvent& event) override { send(flash::eventJson(event)); }
  void log(board::BoardIndex board, const QString& text) override { send(flash::logEventJson(board, text)); }
  void boardEnded(const flash::BoardJobResult& result) override {
    QJsonObject event = result.json;
    event.insert("event", "result");
    send(event);
  }

  // No event after this: the job was freed from inside a callback.
  void silence() { silenced_ = true; }

 private:
  void send(const QJsonObject& event) {
    if (callback_ == nullptr || silenced_) return;
    const QByteArray text = QJsonDocument(event).toJson(QJsonDocument::Compact);
    callback_(user_, text.constData());
  }

  vorlin_event_fn callback_;
  void* user_;
  std::atomic<bool> silenced_{false};
};

}  // namespace

struct vorlin_job {
  flash::JobThread::Handle handle;
  std::shared_ptr<CallbackEvents> events;
  std::shared_ptr<board::StopFlag> stopOwner;
  // The same flag, reached without touching a shared pointer's count: what a
  // signal handler may do.
  board::StopFlag* stop = nullptr;
};

namespace {

thread_local std::string lastError;

int statusOf(flash::ErrorKind kind) {
  switch (kind) {
    case flash::ErrorKind::None:
      return VORLIN_OK;
    case flash::ErrorKind::Usage:
      return VORLIN_E_USAGE;
    case flash::ErrorKind::File:
      return VORLIN_E_FILE;
    case flash::ErrorKind::NoBoard:
      return VORLIN_E_NO_BOARD;
    case flash::ErrorKind::Busy:
      return VORLIN_E_BUSY;
    case flash::ErrorKind::Journal:
      return VORLIN_E_JOURNAL;
    case flash::ErrorKind::Flash:
      return VORLIN_E_FLASH;
    case flash::ErrorKind::Stopped:
      return VORLIN_E_STOPPED;
    case flash::ErrorKind::Internal:
      return VORLIN_E_INTERNAL;
  }
  return VORLIN_E_INTERNAL;
}

int fail(int status, const std::string& message) {
  lastError = message;
  return status;
}

int fail(int status, const char* message) { return fail(status, std::string(message)); }

int fail(int status, const QString& message) { return fail(status, message.toStdString()); }

// Runs the body and turns whatever it threw into a status and message.
template <typename Body>
int guarded(Body body) noexcept {
  try {
    return body();
  } catch (const flash::JobError& e) {
    return fail(statusOf(e.kind()), e.message());
  } catch (const board::LibraryLoadError& e) {
    return fail(VORLIN_E_NO_BOARD, e.what());
  } catch (const std::bad_alloc&) {
    return fail(VORLIN_E_INTERNAL, "out of memory");
  } catch (const std::exception& e) {
    return fail(VORLIN_E_INTERNAL, e.what());
  } catch (...) {
    return fail(VORLIN_E_INTERNAL, "an unknown failure");
  }
}

// A copy the caller frees with vorlin_string_free.
char* copyOut(const QByteArray& text) {
  char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(text.size()) + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.constData(), static_cast<size_t>(text.size()));
  copy[text.size()] = '\0';
  return copy;
}

// The message of a job that was not done: a single board's own (what its
// flash holds), else the job's (which boards were not done).
QString resultMessage(const flash::JobResult& result) {
  if (result.boards.size() == 1 && !result.boards.front().message.isEmpty()) {
    const flash::BoardJobResult& board = result.boards.front();
    return QString("board %1: %2").arg(board.info.index).arg(board.message);
  }
  if (!result.message.isEmpty()) return result.message;
  return flash::errorKindName(result.error);
}

}  // namespace

VORLIN_EXPORT int vorlin_version(void) { return VORLIN_VERSION; }

VORLIN_EXPORT const char* vorlin_status_name(int status) {
  switch (status) {
    case VORLIN_OK:
      return "ok";
    case VORLIN_E_USAGE:
      return "usage";
    case VORLIN_E_FILE:
      return "file";
    case VORLIN_E_NO_BOARD:
      return "no_board";
    case VORLIN_E_BUSY:
      return "busy";
    case VORLIN_E_JOURNAL:
      return "journal";
    case VORLIN_E_FLASH:
      return "flash";
    case VORLIN_E_STOPPED:
      return "stopped";
    case VORLIN_E_INTERNAL:
      return "internal";
    default:
      return "unknown";
  }
}

VORLIN_EXPORT const char* vorlin_last_error(void) { return lastError.c_str(); }

VORLIN_EXPORT int vorlin_context_new(const char* library_path, vorlin_context** out) {
  return guarded([&] {
    if (out == nullptr) return fail(VORLIN_E_USAGE, "vorlin_context_new: out is NULL");
    *out = nullptr;
    auto context = std::make_unique<vorlin_context>();
    // Another process is told who holds a board: this program ("write_image
    // write (process 4711)").
    context->thread =
        flash::JobThread::forLibrary(library_path != nullptr ? library_path : board::BoardLibrary::configuredPath(),
                                     platform::realClock(), QString::fromLocal8Bit(program_invocation_short_name));
    *out = context.release();
    return VORLIN_OK;
  });
}

VORLIN_EXPORT void vorlin_context_free(vorlin_context* context) {
  if (context == nullptr) return;
  // From an event callback the board thread would wait for itself.
  if (context->thread->onBoardThread()) return;
  try {
    std::vector<flash::JobThread::Handle> jobs;
    {
      const std::lock_guard lock(context->mutex);
      for (const auto& job : context->jobs) {
        if (flash::JobThread::Handle live = job.lock()) jobs.push_back(std::move(live));
      }
    }
    for (const auto& job : jobs) job->stop();
    for (const auto& job : jobs) job->wait();
  } catch (...) {
    // Waiting throws only on the board thread, which returned above.
  }
  delete context;
}

VORLIN_EXPORT int vorlin_boards_json(vorlin_context* context, char** out_json) {
  return guarded([&] {
    if (context == nullptr || out_json == nullptr) {
      return fail(VORLIN_E_USAGE, "vorlin_boards_json: context or out_json is NULL");
    }
    *out_json = nullptr;
    const QByteArray text = context->thread->call([](board::BoardLibrary& library) {
      return QJsonDocument(flash::boardsJson(library)).toJson(QJsonDocument::Compact);
    });
    *out_json = copyOut(text);
    return VORLIN_OK;
  });
}

VORLIN_EXPORT int vorlin_job_start(vorlin_context* context, const char* request_json, vorlin_event_fn on_event,
                                   void* user, vorlin_job** out) {
  return guarded([&] {
    if (context == nullptr || request_json == nullptr || out == nullptr) {
      return fail(VORLIN_E_USAGE, "vorlin_job_start: context, request_json or out is NULL");
    }
    *out = nullptr;
    flash::JobRequest request = flash::jobRequestFromJson(QByteArray(request_json), QDir::currentPath());
    if (request.library) {
      return fail(VORLIN_E_USAGE, "library: a job runs on its context's board library (vorlin_context_new names it)");
    }
    auto job = std::make_unique<vorlin_job>();
    job->events = std::make_shared<CallbackEvents>(on_event, user);
    job->stopOwner = std::make_shared<board::StopFlag>(false);
    job->stop = job->stopOwner.get();
    job->handle = context->thread->start(std::move(request), job->events, job->stopOwner);
    {
      const std::lock_guard lock(context->mutex);
      std::erase_if(context->jobs, [](const auto& j) {
        const flash::JobThread::Handle live = j.lock();
        return !live || live->ended();
      });
      context->jobs.push_back(job->handle);
    }
    *out = job.release();
    return VORLIN_OK;
  });
}

VORLIN_EXPORT long long vorlin_job_id(const vorlin_job* job) { return job != nullptr ? job->handle->id() : 0; }

VORLIN_EXPORT int vorlin_job_cancel(vorlin_job* job) {
  if (job == nullptr) return VORLIN_E_USAGE;
  job->stop->store(true);
  return VORLIN_OK;
}

VORLIN_EXPORT int vorlin_job_ended(const vorlin_job* job) {
  return guarded([&] {
    if (job == nullptr) return fail(VORLIN_E_USAGE, "vorlin_job_ended: job is NULL");
    return job->handle->ended() ? 1 : 0;
  });
}

VORLIN_EXPORT int vorlin_job_wait(vorlin_job* job, char** out_json) {
  return guarded([&] {
    if (job == nullptr) return fail(VORLIN_E_USAGE, "vorlin_job_wait: job is NULL");
    if (out_json != nullptr) *out_json = nullptr;
    if (!job->handle->ended() && job->handle->onBoardThread()) {
      return fail(VORLIN_E_USAGE, "vorlin_job_wait: called from an event callback of the board thread that runs it");
    }
    const flash::JobResult& result = job->handle->wait();
    if (out_json != nullptr) *out_json = copyOut(QJsonDocument(result.json()).toJson(QJsonDocument::Compact));
    const int status = statusOf(result.error);
    if (status != VORLIN_OK) fail(status, resultMessage(result));
    return status;
  });
}

VORLIN_EXPORT void vorlin_job_free(vorlin_job* job) {
  if (job == nullptr) return;
  job->stop->store(true);
  try {
    if (job->handle->onBoardThread()) {
      // The board thread cannot wait for its own job: it ends on its own,
      // unheard.
      job->events->silence();
    } else {
      job->handle->wait();
    }
  } catch (...) {
    job->events->silence();
  }
  delete job;
}

VORLIN_EXPORT void vorlin_string_free(char* string) { std::free(string); }
