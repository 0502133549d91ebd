/* support.h: what the benchmark programs share. */

#ifndef MORVEK_BENCH_SUPPORT_H
#define MORVEK_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <glib.h>

#include <map>
#include <string>
#include <vector>

/* A directory made on the first call and removed with everything in it at
 * exit; @prefix names it. The program ends with a message when it cannot
 * be made. */
const gchar *bench_temporary_directory (const gchar *prefix);

/* The console report as usual, and the median time of every benchmark
 * kept by name for the table of ratios. CPU time leaves out the spells in
 * which other programs had the processor; real time is for work done on
 * other threads or in other processes, which this thread's CPU time does
 * not see. */
class BenchMedianReporter : public benchmark::ConsoleReporter {
public:
  explicit BenchMedianReporter (bool real_time) : real_time_ (real_time) {}

  std::map<std::string, double> medians;

  void ReportRuns (const std::vector<Run> &reports) override;

private:
  bool real_time_;
};

#endif /* MORVEK_BENCH_SUPPORT_H */
