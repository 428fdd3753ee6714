// The service record at the size of years of a line: history of one plate and report --summary
// of one day in a record of 1,000,000 roads, each beside the same command on a record of 1,000
// roads holding the same rows for that plate and that day (what the other 999,000 roads cost).
#include "BenchSupport.h"

#include "cli/Printer.h"
#include "cli/commands/HistoryCommand.h"
#include "cli/commands/PlateLog.h"
#include "cli/commands/ReportCommand.h"
#include "record/ServiceRecord.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

namespace reflash::bench {
namespace {

constexpr int kRoadsPerDay = 1000;
constexpr int kStations = 4;
constexpr int kPlates = 10000;             // each plate 100 roads in the large record
constexpr const char* kDay = "2025-05-15"; // a day in the middle of both records' days

// A record of `days` days of kRoadsPerDay roads, spread over the day and the stations; plate
// `n % plates` takes road n. Built in one import (one transaction). Null, with a message, when
// it could not be.
struct BenchRecord {
    std::filesystem::path path;
    std::string error;
    ~BenchRecord() {
        std::error_code ignored;
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(path.string() + suffix, ignored);
    }
};

std::unique_ptr<BenchRecord> BuildRecord(const std::string& name, int days, int plates,
                                         std::chrono::sys_days first) {
    auto built = std::make_unique<BenchRecord>();
    built->path = std::filesystem::temp_directory_path() /
                  ("reflash-bench-" + name + "-" + std::to_string(std::random_device{}()) + ".db");
    auto kept = record::ServiceRecord::Open(built->path.string(), built->error);
    if (!kept)
        return built;
    record::ServiceRecord::ImportCounts counts;
    const bool imported = kept->Import(
        [&](record::ServiceRecord::Importer& importer) {
            record::RoadRow road;
            road.command = "station";
            road.host = "line-pc";
            road.version = "1.0.0";
            road.value = 3;
            road.valueBefore = 0;
            road.attempts = R"([{"exit_code":0,"ret_code":1,"error":null}])";
            road.bridgeLibrary = R"({"kind":"maker","path":"libftd2xx.so","version":"1.4.27"})";
            for (int64_t n = 0; n < int64_t{days} * kRoadsPerDay; ++n) {
                const auto start = first + std::chrono::days(n / kRoadsPerDay) +
                                   std::chrono::milliseconds((n % kRoadsPerDay) * 86400);
                char id[40];
                std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012lld",
                              static_cast<long long>(n));
                road.roadId = id;
                road.timeStart = cli::UtcTimeText(start);
                road.timeEnd = cli::UtcTimeText(start + std::chrono::milliseconds(1800));
                road.station = "bench-" + std::to_string(n % kStations + 1);
                road.serial = "P" + std::to_string(100000 + n % plates);
                const bool failed = n % 50 == 7;
                road.outcome = failed ? "failed" : "ok";
                road.reason =
                    failed ? std::optional<std::string>("read_back_differs") : std::nullopt;
                road.readBack = failed ? 4 : 3;
                road.exitCode = failed ? 7 : 0;
                road.durationMs = 1800;
                if (!importer.Road(road))
                    return false;
            }
            return true;
        },
        counts);
    if (!imported)
        built->error = kept->Error();
    return built;
}

// The large record: 1,000 days from 2024-01-01, 10,000 plates; the small one: 1,000 roads on
// kDay, 10 plates, so that the plate and the day benchmarked hold the same roads in both.
const BenchRecord& Record(bool large) {
    using namespace std::chrono;
    static const auto big = BuildRecord("large", 1000, kPlates, sys_days(2024y / January / 1));
    static const auto small = BuildRecord("small", 1, 10, sys_days(2025y / May / 15));
    return large ? *big : *small;
}

cli::Printer SilentPrinter() {
    cli::RunOutput output;
    output.out = [](const std::string&) { return true; };
    return cli::Printer(output);
}

void History(benchmark::State& state) {
    const BenchRecord& built = Record(state.range(0) != 0);
    if (!built.error.empty()) {
        state.SkipWithError(("the record could not be built: " + built.error).c_str());
        return;
    }
    cli::HistoryOptions options;
    options.record = built.path.string();
    options.serial =
        "P100003"; // road 3 and every 10,000th after it; in the small record every 10th
    const cli::Printer printer = SilentPrinter();
    size_t roads = 0;
    for (auto _ : state) {
        const cli::CommandResult result = cli::RunHistory(options, printer);
        if (result.exitCode != 0) {
            state.SkipWithError(result.error.c_str());
            return;
        }
        roads = result.json["roads"].size();
    }
    state.counters["roads"] = static_cast<double>(roads);
}

void ReportSummary(benchmark::State& state) {
    const BenchRecord& built = Record(state.range(0) != 0);
    if (!built.error.empty()) {
        state.SkipWithError(("the record could not be built: " + built.error).c_str());
        return;
    }
    cli::ReportOptions options;
    options.record = built.path.string();
    options.since = options.until = kDay;
    options.summary = true;
    const cli::Printer printer = SilentPrinter();
    int64_t roads = 0;
    for (auto _ : state) {
        const cli::CommandResult result = cli::RunReport(options, printer);
        if (result.exitCode != 0) {
            state.SkipWithError(result.error.c_str());
            return;
        }
        roads = result.json["summary"]["roads"].get<int64_t>();
    }
    if (roads != kRoadsPerDay)
        state.SkipWithError(("the day held " + std::to_string(roads) + " roads").c_str());
    state.counters["roads"] = static_cast<double>(roads);
}

} // namespace

void RegisterRecordBenchmarks() {
    // Arg 1: the record of 1,000,000 roads, 0: of 1,000 (the reference).
    benchmark::RegisterBenchmark("record_history", History)
        ->ArgName("large")
        ->Arg(1)
        ->Arg(0)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("record_report_summary", ReportSummary)
        ->ArgName("large")
        ->Arg(1)
        ->Arg(0)
        ->Unit(benchmark::kMillisecond);
}

} // namespace reflash::bench
