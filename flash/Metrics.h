#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "flash/JobFile.h"
#include "flash/JobResults.h"

// The line's figures for Prometheus, as a file in node_exporter's textfile
// format (its textfile collector serves every *.prom file of a folder).
// A process only ever adds to what the file holds: each update reads the
// counters back under a lock, adds one job or cycle, and puts the new file
// in place whole (a temporary file in the same folder, synced, renamed), so
// runs one after another, or at once, give counters that only grow and a
// scrape never sees half a file.
//
// Families (label job: a cycle's job name, a write's image file name):
//   vorlin_flash_boards_total{job,result}          counter, result as --json
//                                                  says it (done, unchanged,
//                                                  planned, stopped, failed)
//   vorlin_flash_programmed_bytes_total{job}       counter, image bytes programmed
//   vorlin_flash_board_duration_seconds{job}       histogram of each board's time
//   vorlin_flash_cycles_total{job}                 counter, station cycles ended
//   vorlin_flash_last_cycle_duration_seconds{job}  gauge
//   vorlin_flash_last_cycle_yield_ratio{job}       gauge, 0..1: boards passed / boards
//   vorlin_flash_last_cycle_end_timestamp_seconds{job}  gauge, Unix time
namespace flash {

struct CycleResult;

// The upper bounds of the board duration histogram's buckets, in seconds
// (+Inf besides): a board's time runs from a fraction of a second (an
// unchanged image) to minutes (a chip erase and 512 KiB at a slow delay).
const std::vector<double>& boardSecondsBuckets();

// The figures a metrics file holds, one value per series.
class MetricsTotals {
 public:
  // Reads a file this class wrote. Throws JobError (File) naming the line
  // when the text holds anything else: a file of another program is never
  // taken over.
  static MetricsTotals parse(const QByteArray& text);
  // The textfile form: each family's HELP and TYPE, then its series, in a
  // fixed order.
  QByteArray text() const;

  // One board's part of a job as it ended.
  void addBoard(const QString& job, const BoardJobResult& board);
  // Each board of the cycle (one that kept no committed number counts as
  // failed), the cycle, and the last cycle's gauges.
  void addCycle(const QString& job, const CycleResult& cycle, double endedAtUnixSeconds);

  // The value of a series in its text form ("vorlin_flash_boards_total{job=\"a\",result=\"done\"}"),
  // 0 when absent.
  double value(const QString& series) const;

 private:
  struct Labels {
    std::vector<std::pair<QString, QString>> pairs;  // in label name order, le last
    bool operator<(const Labels& other) const;
  };
  void add(const QString& name, Labels labels, double amount);
  void set(const QString& name, Labels labels, double amount);
  static QString seriesText(const QString& name, const Labels& labels);
  // family name -> labels -> value
  std::map<QString, std::map<Labels, double>> series_;
};

// A metrics file in use by one process. The constructor checks, before any
// board traffic, that the file can be written and that what it holds is a
// metrics file of ours (JobError, File, otherwise). Each record… reads it
// again under the lock (path's folder, ".NAME.lock"), adds, and publishes
// it; JobError (File) when it cannot, the file then as it was.
class MetricsFile {
 public:
  explicit MetricsFile(const QString& path);
  const QString& path() const { return path_; }

  void recordJob(const QString& job, const JobResult& result);
  void recordCycle(const QString& job, const CycleResult& cycle,
                   double endedAtUnixSeconds =
                       std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());

 private:
  template <typename Add>
  void update(const Add& add);
  QString path_;
};

// The job label of a write: the image file's name without its folder.
QString metricsJobOfImage(const QString& imagePath);
// The job label of a cycle: the job's name, else its file's name without
// folder and extension.
QString metricsJobOfCycle(const JobFile& job);

}  // namespace flash
