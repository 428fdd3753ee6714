// The reset command's road through the real libftdi1 and libusb, on a plate behind an emulated
// bridge chip, on the virtual clock: the time it takes against its fixed pauses is what the
// chip's latency timer and the adapter's polling add. Needs umockdev's library preloaded
// (bench/run.sh runs the benchmarks under umockdev-wrapper).
#include "BenchSupport.h"
#include "UsbTestBed.h"

#include "app/TfmReflash.h"
#include "bridge/D2XXUnit.h"
#include "bridge/PlateProtocol.h"
#include "bridge/zgen15.h"
#include "platform/linux/LibFtdiBridge.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <numeric>
#include <string>

namespace reflash::bench {
namespace {

// The stop's wait that runs by the tick count rather than as a sleep.
constexpr uint32_t kStopWaitMs = 10;

double Ms(VirtualDuration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void UsbResetRoad(benchmark::State& state) {
    if (!usbtest::InMockEnvironment()) {
        state.SkipWithError("needs umockdev: run it under umockdev-wrapper (bench/run.sh does)");
        return;
    }
    VirtualClock clock;
    usbtest::UsbTestBed bed{clock};
    const usbtest::PluggedPlate plugged = bed.PlugPlate(MakeVirtualBridgePlate(88));
    RecordingShell shell;
    LibFtdiBridge bridge;
    ScopedPorts ports{Ports{&clock, &shell, &bridge, nullptr}};
    D2XXUnit::Start();
    zgen15::Start();
    SilentView view;
    TfmReflash form{view};

    double virtualMs = 0, pausesMs = 0;
    size_t sleepsSeen = 0;
    int value = 0;
    for (auto _ : state) {
        value = (value + 1) % 11;
        const VirtualDuration start = clock.Now();
        const int code = form.ResetPlateCell(value);
        const double took = Ms(clock.Now() - start);
        state.SetIterationTime(took / 1e3);
        if (code != reset_code::kWritten ||
            plugged.plate->EepromByte(plate_eeprom::kResetCell) != value) {
            state.SkipWithError(("the reset returned " + std::to_string(code)).c_str());
            break;
        }
        const std::vector<uint32_t> sleeps = clock.Sleeps();
        pausesMs += std::accumulate(sleeps.begin() + static_cast<std::ptrdiff_t>(sleepsSeen),
                                    sleeps.end(), 0.0) +
                    kStopWaitMs;
        sleepsSeen = sleeps.size();
        virtualMs += took;
    }
    zgen15::Start();
    D2XXUnit::Start();

    const auto perIteration = benchmark::Counter::kAvgIterations;
    state.counters["virtual_ms"] = benchmark::Counter(virtualMs, perIteration);
    state.counters["pauses_ms"] = benchmark::Counter(pausesMs, perIteration);
    state.counters["latency_ms"] = LibFtdiBridge::kLatencyTimerMs;
}

} // namespace

void RegisterUsbBenchmarks() {
    benchmark::RegisterBenchmark("usb_reset_road", UsbResetRoad)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace reflash::bench
