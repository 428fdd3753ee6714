#pragma once
// The one table of the benchmarks: each figure beside the reference measured in the same run,
// their ratio, the target and whether it is met.
#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace reflash::bench {

// The runs of one execution, by benchmark and argument ("NormaliseToPeak/frames:4096"). Of a
// benchmark run several times the median counts.
class Results {
public:
    using Run = benchmark::BenchmarkReporter::Run;

    void Add(const Run& run);
    // The run, or null when it did not run.
    const Run* Find(const std::string& key) const;

private:
    std::map<std::string, Run> runs_;
    std::map<std::string, Run> medians_;
};

// The console report (to its output stream), keeping every run for the table.
class CollectingReporter final : public benchmark::ConsoleReporter {
public:
    CollectingReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override;
    const Results& Collected() const { return results_; }

private:
    Results results_;
};

// Prints the rows whose benchmarks ran (or failed); returns the number of targets missed.
int PrintTable(const Results& results, std::ostream& out);

} // namespace reflash::bench
