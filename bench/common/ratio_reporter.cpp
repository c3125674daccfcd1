#include "common/ratio_reporter.hpp"

namespace bench {

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const auto& run : runs)
    if (run.run_type == Run::RT_Iteration && !run.error_occurred)
      ms[run.benchmark_name()] = run.GetAdjustedRealTime();
}

std::optional<double> RatioReporter::time(const std::string& name) const {
  auto it = ms.find(name);
  if (it == ms.end()) return std::nullopt;
  return it->second;
}

}  // namespace bench
