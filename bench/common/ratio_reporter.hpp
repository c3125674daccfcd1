// A console reporter that also remembers each benchmark's time per iteration, so that a bench
// program can print its ratios to the anchor after the run, and the `run` every bench main uses.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;

  // The time per iteration (in the benchmark's unit) of a run that completed without error.
  // Repeated benchmarks keep their median too, under "<name>/repeats:N_median".
  std::optional<double> time(const std::string& name) const;
  // The same run's processor time per iteration (steadier than wall time on a busy machine).
  std::optional<double> cpu_time(const std::string& name) const;
  // A user counter of such a run (rates already divided by the run's time).
  std::optional<double> counter(const std::string& name, const std::string& key) const;

  std::map<std::string, double> ms;
  std::map<std::string, double> cpu;
  std::map<std::string, std::map<std::string, double>> counters;
};

// Reads the benchmark flags from the command line, runs the chosen benchmarks through `reporter`
// and shuts the library down. False (the library has named it) on an argument it does not know.
bool run(int& argc, char** argv, benchmark::BenchmarkReporter& reporter);
// The same with the reporter --benchmark_format names.
bool run(int& argc, char** argv);

}  // namespace bench
