/*
 * Extends the console reporter. Each batch of runs is printed as usual, then every kept run's
 * adjusted real time, CPU time and user counters are stored by benchmark name in maps that the
 * accessors read. Both `run` overloads share run_with, which initializes the library, rejects
 * unknown arguments, runs the benchmarks and shuts the library down.
 */
#include "common/ratio_reporter.hpp"

namespace bench {

namespace {

// Uses find rather than operator[], so asking for an unknown name never inserts an entry.
std::optional<double> find(const std::map<std::string, double>& kept, const std::string& name) {
  auto it = kept.find(name);
  if (it == kept.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const auto& run : runs) {
    // Keeps plain iteration runs and median aggregates only; mean and stddev aggregates are
    // ignored. A later run with the same name overwrites an earlier one.
    const bool keep = run.run_type == Run::RT_Iteration ||
                      (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median");
    if (!keep || run.error_occurred) continue;
    // Adjusted times are per iteration in the run's own unit, so a benchmark set to kMillisecond
    // stores milliseconds.
    ms[run.benchmark_name()] = run.GetAdjustedRealTime();
    cpu[run.benchmark_name()] = run.GetAdjustedCPUTime();
    auto& kept_counters = counters[run.benchmark_name()];
    for (const auto& [key, value] : run.counters) kept_counters[key] = value.value;
  }
}

std::optional<double> RatioReporter::time(const std::string& name) const {
  return find(ms, name);
}

std::optional<double> RatioReporter::cpu_time(const std::string& name) const {
  return find(cpu, name);
}

// Two-level lookup, where an unknown benchmark name or an unknown counter key both give nullopt.
std::optional<double> RatioReporter::counter(const std::string& name,
                                             const std::string& key) const {
  auto run = counters.find(name);
  if (run == counters.end()) return std::nullopt;
  auto it = run->second.find(key);
  if (it == run->second.end()) return std::nullopt;
  return it->second;
}

namespace {

bool run_with(int& argc, char** argv, benchmark::BenchmarkReporter* reporter) {
  benchmark::Initialize(&argc, argv);
  // Returns false before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  // Without a reporter of ours the library picks one from --benchmark_format.
  if (reporter)
    benchmark::RunSpecifiedBenchmarks(reporter);
  else
    benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

}  // namespace

bool run(int& argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  return run_with(argc, argv, &reporter);
}

bool run(int& argc, char** argv) {
  return run_with(argc, argv, nullptr);
}

}  // namespace bench
