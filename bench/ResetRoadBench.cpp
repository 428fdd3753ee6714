// The reset command's road on the system clock: open, start and identify a virtual plate of
// card type 88, read its identity block, write cell 16, stop and close. Most of its time is the
// fixed pauses the road must make; the figure is how much it takes beyond them.
#include "BenchSupport.h"

#include "app/TfmReflash.h"
#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "platform/SystemClock.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace reflash::bench {
namespace {

// The stop's wait that runs by the tick count rather than as a sleep.
constexpr uint32_t kStopWaitMs = 10;

// The system clock, keeping the sleeps asked of it.
class PauseRecordingClock final : public Clock {
public:
    uint32_t TickCount() override { return system_.TickCount(); }
    void Sleep(uint32_t ms) override {
        sleeps_.push_back(ms);
        system_.Sleep(ms);
    }
    int64_t CounterFrequency() override { return system_.CounterFrequency(); }
    int64_t CounterValue() override { return system_.CounterValue(); }

    std::vector<uint32_t> TakeSleeps() { return std::move(sleeps_); }

private:
    SystemClock system_;
    std::vector<uint32_t> sleeps_;
};

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The pauses alone, as the road makes them: the sleeps, then the stop's wait on the tick count.
void Pauses(Clock& clock, const std::vector<uint32_t>& sleeps) {
    for (uint32_t ms : sleeps)
        clock.Sleep(ms);
    const uint32_t start = clock.TickCount();
    while (clock.TickCount() - start < kStopWaitMs) {
    }
}

// Each iteration runs the road, timed (wall and process CPU), then the road's own pauses alone
// on the same clock, timed apart: what the operating system adds to the pauses themselves.
void ResetRoad(benchmark::State& state) {
    PauseRecordingClock clock;
    RecordingShell shell;
    VirtualBridgeBus bus{clock};
    bus.SetLogCapacity(16); // a busy wait polls the bus thousands of times
    ScopedPorts ports{Ports{&clock, &shell, &bus, nullptr}};
    D2XXUnit::Start();
    zgen15::Start();
    const AttachedVirtualBridgePlate attached =
        AttachVirtualBridgePlate(bus, MakeVirtualBridgePlate(88));
    SilentView view;
    TfmReflash form{view};

    double pausesMs = 0, alonesMs = 0, cpuMs = 0;
    int value = 0;
    for (auto _ : state) {
        value = (value + 1) % 11;
        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        const int code = form.ResetPlateCell(value);
        const auto t1 = std::chrono::steady_clock::now();
        cpuMs += (ProcessCpuSeconds() - cpu0) * 1e3;
        state.SetIterationTime(Seconds(t1 - t0));
        if (code != reset_code::kWritten ||
            attached.plate->EepromByte(plate_eeprom::kResetCell) != value) {
            state.SkipWithError(("the reset returned " + std::to_string(code)).c_str());
            break;
        }

        const std::vector<uint32_t> sleeps = clock.TakeSleeps();
        uint32_t slept = 0;
        for (uint32_t ms : sleeps)
            slept += ms;
        pausesMs += slept + kStopWaitMs;
        const auto a0 = std::chrono::steady_clock::now();
        Pauses(clock, sleeps);
        alonesMs += Seconds(std::chrono::steady_clock::now() - a0) * 1e3;
        clock.TakeSleeps();
    }
    zgen15::Start();
    D2XXUnit::Start();

    const auto perIteration = benchmark::Counter::kAvgIterations;
    state.counters["pauses_ms"] = benchmark::Counter(pausesMs, perIteration);
    state.counters["pauses_alone_ms"] = benchmark::Counter(alonesMs, perIteration);
    state.counters["cpu_ms"] = benchmark::Counter(cpuMs, perIteration);
}

} // namespace

void RegisterResetRoadBenchmarks() {
    benchmark::RegisterBenchmark("reset_road", ResetRoad)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace reflash::bench
