// Store and forward: 10,000 roads waiting in the local record, sent to a PostgreSQL server of
// the bench's own (started as the tests start theirs) in batches, against the target of 10 s.
#include "BenchSupport.h"

#include "platform/Odbc.h"
#include "record/ServiceRecord.h"
#include "record/SiteDatabase.h"
#include "record/SiteForwarder.h"
#include "support/PostgresServer.h"
#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace reflash::bench {
namespace {

constexpr int kRoads = 10000;
constexpr double kTargetMs = 10000;

// Road `i` of a round. Serials repeat every 40 roads, so roads 0 and 40 both belong to P0, while
// the road ids differ.
record::RoadRow Road(int i) {
    record::RoadRow road;
    road.roadId = "bench-" + std::to_string(i);
    road.command = "station";
    road.timeStart = "2027-01-02T10:00:00.000Z";
    road.timeEnd = "2027-01-02T10:00:01.710Z";
    road.station = "bench";
    road.host = "bench-host";
    road.version = "1.0.0";
    road.serial = "P" + std::to_string(i % 40);
    road.identity = "0001580000010001";
    road.cardType = "88";
    road.chipType = 9;
    road.firmware = "1.20";
    road.value = 3;
    road.valueBefore = 5;
    road.readBack = 3;
    road.outcome = "ok";
    road.retCode = 1;
    road.attempts = R"([{"exit_code":0,"ret_code":1,"error":null}])";
    road.durationMs = 1710;
    road.bridgeLibrary = R"({"kind":"virtual","path":"libftd2xx.so","version":"1.0.0"})";
    return road;
}

// One server serves all rounds, but each round fills a fresh local record in a folder of its own,
// with the timer paused.
void Forward(benchmark::State& state) {
    test::PostgresServer server;
    if (!server.Ready()) {
        state.SkipWithError(("no PostgreSQL server: " + server.Failure()).c_str());
        return;
    }
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::TempFolder folder;
        std::string error;
        auto local = record::ServiceRecord::Open((folder / "record.db").string(), error);
        // A record that did not open stops the loop before `local` is used, and the first road
        // that cannot be added ends the filling.
        bool filled = local != nullptr;
        for (int i = 0; filled && i < kRoads; ++i) {
            record::RoadRow road = Road(i);
            // The server keeps the roads of earlier rounds, so the round goes into the id:
            // bench-7-0, then bench-7-1. Without it the second round would send ids already sent.
            road.roadId += "-" + std::to_string(round);
            filled = local->AddRoad(road, /*forward=*/true);
        }
        ++round;
        if (!filled) {
            state.SkipWithError("the local record could not be filled");
            break;
        }
        record::SiteDatabase site;
        state.ResumeTiming();
        const int64_t sent = record::ForwardPending(
            *local, site, server.ConnectionString(), 10, 500, [] { return false; }, error);
        state.PauseTiming();
        // Both the count sent and an empty queue are required, so that a partial run is reported
        // as an error and not as a fast time.
        if (sent != kRoads || local->PendingRoads() != 0) {
            state.SkipWithError(("forwarding failed: " + error).c_str());
            break;
        }
        // The next round begins by pausing, which needs a running timer. The breaks above may
        // leave it paused because SkipWithError has ended the run.
        state.ResumeTiming();
    }
    state.counters["target_ms"] = kTargetMs;
}

} // namespace

void RegisterForwardBenchmarks() {
    // The count is fixed at two because the library would otherwise choose its own, and each round
    // first has to store 10,000 roads.
    benchmark::RegisterBenchmark("forward_10000_roads", Forward)
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
}

} // namespace reflash::bench
