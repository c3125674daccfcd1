#include "common/ratio_reporter.hpp"

namespace bench {

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const auto& run : runs)
    if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
      ms[run.benchmark_name()] = run.GetAdjustedRealTime();
      auto& kept = counters[run.benchmark_name()];
      for (const auto& [key, value] : run.counters) kept[key] = value.value;
    }
}

std::optional<double> RatioReporter::time(const std::string& name) const {
  auto it = ms.find(name);
  if (it == ms.end()) return std::nullopt;
  return it->second;
}

std::optional<double> RatioReporter::counter(const std::string& name,
                                             const std::string& key) const {
  auto run = counters.find(name);
  if (run == counters.end()) return std::nullopt;
  auto it = run->second.find(key);
  if (it == run->second.end()) return std::nullopt;
  return it->second;
}

}  // namespace bench
