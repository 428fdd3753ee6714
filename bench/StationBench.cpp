// The station on the system clock: from the moment a plate appears on the bus to its result
// line, against the road's own pauses (the floor) plus one look at the device list.
#include "BenchSupport.h"

#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "cli/CliShell.h"
#include "cli/commands/StationCommand.h"
#include "platform/RecordingShell.h"
#include "platform/SystemClock.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualClock.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace reflash::bench {
namespace {

constexpr int kIntervalMs = 250;
// The stop's wait, by the tick count rather than as a sleep.
constexpr uint32_t kStopWaitMs = 10;

// The system clock, adding up the road's sleeps: those longer than the station's own steps
// of at most 50 ms while it waits.
class RoadPauseClock final : public Clock {
public:
    uint32_t TickCount() override { return system_.TickCount(); }
    void Sleep(uint32_t ms) override {
        if (ms > 50)
            roadMs_ += ms;
        system_.Sleep(ms);
    }
    int64_t CounterFrequency() override { return system_.CounterFrequency(); }
    int64_t CounterValue() override { return system_.CounterValue(); }

    uint32_t TakeRoadMs() { return roadMs_.exchange(0); }

private:
    SystemClock system_;
    std::atomic<uint32_t> roadMs_{0};
};

void Station(benchmark::State& state) {
    RoadPauseClock clock;
    RecordingShell shell;
    VirtualBridgeBus bus{clock};
    bus.SetLogCapacity(16);
    std::atomic<bool> never{false};
    InterruptibleD2xx interruptible(bus, never);
    ScopedPorts ports{Ports{&clock, &shell, &interruptible, nullptr}};
    D2XXUnit::Start();
    zgen15::Start();

    cli::CommandContext context{{}, interruptible, never};
    cli::RunSettings settings;
    cli::PlateRunner runner(settings, bus, interruptible, clock, context);
    cli::StationOptions options;
    options.reset.request.verify = true;
    options.count = 1;
    options.intervalMs = kIntervalMs;

    double floorMs = 0;
    int plate = 0;
    for (auto _ : state) {
        std::chrono::steady_clock::time_point appeared, reported;
        cli::RunOutput output;
        output.out = [&reported](const std::string&) {
            reported = std::chrono::steady_clock::now();
            return true;
        };
        // The plate comes while the station waits, at a moment of its own.
        int device = -1;
        std::thread plugger([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs / 2 + 37 * plate));
            VirtualBridgePlateDescription description = MakeVirtualBridgePlate(88);
            description.serial = "BENCH" + std::to_string(plate);
            appeared = std::chrono::steady_clock::now();
            device = AttachVirtualBridgePlate(bus, description).device;
        });
        const cli::CommandResult result = cli::RunStation(options, runner, cli::Printer(output));
        plugger.join();
        // Gone again before the next round, whose station would otherwise take it at once.
        bus.Unplug(device);
        ++plate;
        if (result.exitCode != cli::exit_code::kDone) {
            state.SkipWithError(
                ("the station ended with " + std::to_string(result.exitCode)).c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(reported - appeared).count());
        floorMs += clock.TakeRoadMs() + kStopWaitMs;
    }
    zgen15::Start();
    D2XXUnit::Start();
    state.counters["floor_ms"] = benchmark::Counter(floorMs, benchmark::Counter::kAvgIterations);
    state.counters["target_ms"] = benchmark::Counter(
        floorMs + (kIntervalMs + 100.0) * static_cast<double>(state.iterations()),
        benchmark::Counter::kAvgIterations);
}

// A shift on the virtual clock: 1,000 plates, two of them taking turns (each leaves before the
// other comes, so each turn is a new plate), verified and logged. The resident memory after
// 1,000 against after 10: the station keeps its tally and the plate in hand, nothing per plate.
void StationMemory(benchmark::State& state) {
    constexpr int kPlates = 1000;
    constexpr int kEarly = 10;
    VirtualClock clock;
    cli::CliShell shell(/*quiet=*/true, /*verbose=*/false); // the program's: it keeps nothing
    VirtualBridgeBus bus{clock};
    bus.SetLogCapacity(16);
    std::atomic<bool> never{false};
    InterruptibleD2xx interruptible(bus, never);
    ScopedPorts ports{Ports{&clock, &shell, &interruptible, nullptr}};
    D2XXUnit::Start();
    zgen15::Start();
    const std::filesystem::path log =
        std::filesystem::temp_directory_path() / ("reflash-bench-" + std::to_string(getpid()));

    double early = 0, late = 0, peakEarly = 0, peakLate = 0;
    for (auto _ : state) {
        int devices[2];
        std::shared_ptr<VirtualBridgePlate> plates[2];
        for (int i = 0; i < 2; ++i) {
            VirtualBridgePlateDescription description = MakeVirtualBridgePlate(88);
            description.serial = "SHIFT" + std::to_string(i);
            const AttachedVirtualBridgePlate attached = AttachVirtualBridgePlate(bus, description);
            devices[i] = attached.device;
            plates[i] = attached.plate;
        }
        bus.Unplug(devices[1]);
        cli::CommandContext context{{}, interruptible, never};
        cli::RunSettings settings;
        cli::PlateRunner runner(settings, bus, interruptible, clock, context);
        cli::StationOptions options;
        options.reset.request.verify = true;
        options.count = kPlates;
        options.log = log.string();
        int reported = 0;
        ResetPeakResident();
        cli::RunOutput output;
        output.out = [&](const std::string&) {
            if (++reported == kEarly) {
                early = static_cast<double>(ResidentBytes());
                peakEarly = static_cast<double>(PeakResidentBytes());
            }
            // The plates' own frame logs are the bench's, not the station's.
            plates[0]->ClearFrames();
            plates[1]->ClearFrames();
            // The plate done leaves; the other comes.
            bus.Unplug(devices[reported % 2 == 1 ? 0 : 1]);
            bus.Replug(devices[reported % 2 == 1 ? 1 : 0]);
            return true;
        };
        const cli::CommandResult result = cli::RunStation(options, runner, cli::Printer(output));
        late = static_cast<double>(ResidentBytes());
        peakLate = static_cast<double>(PeakResidentBytes());
        if (result.exitCode != cli::exit_code::kDone || reported != kPlates) {
            state.SkipWithError(("the station ended with " + std::to_string(result.exitCode) +
                                 " after " + std::to_string(reported) + " plates")
                                    .c_str());
            break;
        }
    }
    std::filesystem::remove(log);
    zgen15::Start();
    D2XXUnit::Start();
    state.counters["after_10_bytes"] = early;
    state.counters["after_1000_bytes"] = late;
    state.counters["peak_after_10_bytes"] = peakEarly;
    state.counters["peak_after_1000_bytes"] = peakLate;
}

} // namespace

void RegisterStationBenchmarks() {
    benchmark::RegisterBenchmark("station_memory", StationMemory)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("station", Station)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace reflash::bench
