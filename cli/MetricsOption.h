#pragma once

#include <CLI/CLI.hpp>
#include <QString>
#include <functional>
#include <memory>

#include "cli/Options.h"
#include "cli/Output.h"
#include "flash/JobResults.h"
#include "flash/Metrics.h"

// --metrics-file: a command's boards added to node_exporter's textfile of
// the line's figures (flash/Metrics.h).
namespace cli {

void addMetricsFile(CLI::App* command, Options& o);

// The file the options name, checked before any board traffic (Failure,
// exit status 4, when it cannot be used); null without the option.
class MetricsRecord {
 public:
  explicit MetricsRecord(const Options& o);
  // After the job, before its wording: a job that did not end done keeps
  // its own failure and the metrics' is a warning; one that did is failed
  // by finish() (exit status 4), once its own result is worded.
  void job(const QString& jobName, const flash::JobResult& result, Output& out);
  void cycle(const QString& jobName, const flash::CycleResult& result, bool done, Output& out);
  void finish() const;

 private:
  void guard(bool done, Output& out, const std::function<void()>& add);
  std::unique_ptr<flash::MetricsFile> file_;
  QString failed_;
};

}  // namespace cli
