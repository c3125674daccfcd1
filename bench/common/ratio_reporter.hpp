// A console reporter that also remembers each benchmark's time per iteration, so that a bench
// program can print its ratios to the anchor after the run.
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
  std::optional<double> time(const std::string& name) const;
  // A user counter of such a run (rates already divided by the run's time).
  std::optional<double> counter(const std::string& name, const std::string& key) const;

  std::map<std::string, double> ms;
  std::map<std::string, std::map<std::string, double>> counters;
};

}  // namespace bench
