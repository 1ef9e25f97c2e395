/*
 * Adds a command's boards to a metrics file and settles what a failure there means for the
 * command. The constructor makes the MetricsFile the options name or leaves file_ null, and then
 * job() and cycle() do nothing. Both record through guard(), which may keep a message in failed_
 * for finish() to throw, so finish() has to be called after them.
 */
#include "cli/MetricsOption.h"

#include "cli/Failure.h"
#include "cli/Wording.h"
#include "flash/Cycle.h"

namespace cli {

void addMetricsFile(CLI::App* command, Options& o) {
  command
      ->add_option("--metrics-file", o.metricsFile,
                   "add this run's boards to FILE, node_exporter's textfile format (point its textfile collector at "
                   "the folder; name it NAME.prom): boards by result, bytes programmed, board seconds; counters "
                   "carry on from what FILE holds; replaced whole (a temporary file, synced, renamed)")
      ->type_name("FILE");
}

MetricsRecord::MetricsRecord(const Options& o) {
  if (!o.metricsFile) return;
  try {
    file_ = std::make_unique<flash::MetricsFile>(qs(*o.metricsFile));
  } catch (const flash::JobError& e) {
    throw Failure(e.kind(), e.message());
  }
}

// Holds back only a JobError from add; other exceptions reach the caller. With done the message
// waits for finish(), otherwise it is printed at once.
void MetricsRecord::guard(bool done, Output& out, const std::function<void()>& add) {
  try {
    add();
  } catch (const flash::JobError& e) {
    if (done) {
      failed_ = e.message() + "; the boards' work itself is done";
    } else {
      out.error("warning: " + e.message());
    }
  }
}

void MetricsRecord::job(const QString& jobName, const flash::JobResult& result, Output& out) {
  if (file_) guard(result.error == flash::ErrorKind::None, out, [&] { file_->recordJob(jobName, result); });
}

void MetricsRecord::cycle(const QString& jobName, const flash::CycleResult& result, bool done, Output& out) {
  if (file_) guard(done, out, [&] { file_->recordCycle(jobName, result); });
}

void MetricsRecord::finish() const {
  if (!failed_.isEmpty()) throw Failure(ExitFile, failed_);
}

}  // namespace cli
