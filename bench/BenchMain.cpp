// The benchmark program: runs the benchmarks (Google Benchmark's own report to standard error)
// and prints the one table to standard output. Takes Google Benchmark's options, such as
// --benchmark_filter=NormaliseToPeak.
#include "BenchSupport.h"
#include "Table.h"

#include <benchmark/benchmark.h>

#include <iostream>

int main(int argc, char** argv) {
    using namespace reflash::bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // In this order: the memory figures first, in a process that has not yet freed large
    // blocks; the reset road, which takes seconds, last.
    RegisterMemoryBenchmarks();
    RegisterImageBenchmarks();
    RegisterTransferBenchmarks();
    RegisterResetRoadBenchmarks();
    RegisterStationBenchmarks();
    RegisterListBenchmarks();
    RegisterJobsBenchmarks();
    RegisterForwardBenchmarks();
    RegisterRecordBenchmarks();
    RegisterUsbBenchmarks();

    CollectingReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const int missed = PrintTable(reporter.Collected(), std::cout);
    std::cout << (missed == 0 ? "targets shown: every one met"
                              : "targets shown: " + std::to_string(missed) + " missed")
              << '\n';
    return 0;
}
