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
#include <functional>
#include <mutex>
#include <optional>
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

// A shift on the virtual clock: `plates` plates, two of them taking turns (each leaves before
// the other comes, so each turn is a new plate), verified, with the program's own shell.
// `reported` is called at each result line with the count so far. The station's exit code.
class Shift {
public:
    Shift() : bus_(clock_), interruptible_(bus_, never_) {
        bus_.SetLogCapacity(16);
        D2XXUnit::Start();
        zgen15::Start();
    }
    ~Shift() {
        zgen15::Start();
        D2XXUnit::Start();
    }
    Shift(const Shift&) = delete;
    Shift& operator=(const Shift&) = delete;

    int Run(int plates, cli::StationOptions options, const std::function<void(int)>& reported) {
        int devices[2];
        std::shared_ptr<VirtualBridgePlate> plate[2];
        for (int i = 0; i < 2; ++i) {
            VirtualBridgePlateDescription description = MakeVirtualBridgePlate(88);
            description.serial = "SHIFT" + std::to_string(i);
            const AttachedVirtualBridgePlate attached = AttachVirtualBridgePlate(bus_, description);
            devices[i] = attached.device;
            plate[i] = attached.plate;
        }
        bus_.Unplug(devices[1]);
        cli::CommandContext context{{}, interruptible_, never_};
        cli::RunSettings settings;
        cli::PlateRunner runner(settings, bus_, interruptible_, clock_, context);
        options.reset.request.verify = true;
        options.count = plates;
        int count = 0;
        cli::RunOutput output;
        output.out = [&](const std::string&) {
            reported(++count);
            // The plates' own frame logs are the bench's, not the station's.
            plate[0]->ClearFrames();
            plate[1]->ClearFrames();
            // The plate done leaves; the other comes.
            bus_.Unplug(devices[count % 2 == 1 ? 0 : 1]);
            bus_.Replug(devices[count % 2 == 1 ? 1 : 0]);
            return true;
        };
        const cli::CommandResult result = cli::RunStation(options, runner, cli::Printer(output));
        for (const int device : devices)
            bus_.Unplug(device);
        return count == plates ? result.exitCode : -1;
    }

private:
    VirtualClock clock_;
    cli::CliShell shell_{/*quiet=*/true, /*verbose=*/false}; // the program's: it keeps nothing
    VirtualBridgeBus bus_;
    std::atomic<bool> never_{false};
    InterruptibleD2xx interruptible_;
    ScopedPorts ports_{Ports{&clock_, &shell_, &interruptible_, nullptr}};
};

std::filesystem::path BenchFile(const char* suffix) {
    return std::filesystem::temp_directory_path() /
           ("reflash-bench-" + std::to_string(getpid()) + suffix);
}

// A shift of 1,000 plates, logged: the resident memory after 1,000 against after 10. The
// station keeps its tally and the plate in hand, nothing per plate.
void StationMemory(benchmark::State& state) {
    constexpr int kPlates = 1000;
    constexpr int kEarly = 10;
    Shift shift;
    const std::filesystem::path log = BenchFile(".jsonl");
    double early = 0, late = 0, peakEarly = 0, peakLate = 0;
    for (auto _ : state) {
        cli::StationOptions options;
        options.log = log.string();
        ResetPeakResident();
        const int code = shift.Run(kPlates, options, [&](int reported) {
            if (reported == kEarly) {
                early = static_cast<double>(ResidentBytes());
                peakEarly = static_cast<double>(PeakResidentBytes());
            }
        });
        late = static_cast<double>(ResidentBytes());
        peakLate = static_cast<double>(PeakResidentBytes());
        if (code != cli::exit_code::kDone) {
            state.SkipWithError(("the shift ended with " + std::to_string(code)).c_str());
            break;
        }
    }
    std::filesystem::remove(log);
    state.counters["after_10_bytes"] = early;
    state.counters["after_1000_bytes"] = late;
    state.counters["peak_after_10_bytes"] = peakEarly;
    state.counters["peak_after_1000_bytes"] = peakLate;
}

// What the service record adds to a road: a shift of 200 plates on the virtual clock (so the
// road's pauses cost nothing) recorded in an SQLite file in the temporary folder (WAL, synced
// at every commit), against the same shift unrecorded; wall time per plate.
void StationRecordedRoad(benchmark::State& state) {
    constexpr int kPlates = 200;
    Shift shift;
    const std::filesystem::path record = BenchFile(".db");
    double unrecorded = 0, recorded = 0;
    auto perPlateMs = [&](const std::optional<std::string>& file) {
        cli::StationOptions options;
        options.record = file;
        const auto start = std::chrono::steady_clock::now();
        const int code = shift.Run(kPlates, options, [](int) {});
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        return code == cli::exit_code::kDone ? took.count() / kPlates : -1.0;
    };
    for (auto _ : state) {
        unrecorded = perPlateMs(std::nullopt);
        recorded = perPlateMs(record.string());
        if (unrecorded < 0 || recorded < 0) {
            state.SkipWithError("a shift did not end with every plate done");
            break;
        }
    }
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(record.string() + suffix);
    state.counters["recorded_ms"] = recorded;
    state.counters["unrecorded_ms"] = unrecorded;
}

} // namespace

void RegisterStationBenchmarks() {
    benchmark::RegisterBenchmark("station_memory", StationMemory)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("station_recorded_road", StationRecordedRoad)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("station", Station)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace reflash::bench
