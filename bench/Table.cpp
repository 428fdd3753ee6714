/*
 * Gathers the benchmark runs as they are reported and turns them into one aligned text table of
 * figures, references, ratios and targets. CollectingReporter passes the runs to Results, which
 * keeps one plain run and one median under a key made of function name and arguments. PrintTable
 * then walks the fixed list from Rows, has Evaluate look up the runs behind both sides of a row
 * through Find, and applies the row's test to the figure and the ratio. The keys spelled out in
 * Rows must match the registered benchmark names, and reporting must be finished before printing,
 * because a row whose key finds no run is dropped without a message.
 */
#include "Table.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

namespace reflash::bench {

namespace {

// Builds the key from the function name and arguments only, leaving out the other parts of the run
// name such as repetitions. A function "ExtractImage" with arguments "images:4096" gives
// "ExtractImage/images:4096", and one without arguments gives the bare name. A median carries the
// run name of its repetitions, so both end up under the same key.
std::string KeyOf(const Results::Run& run) {
    const auto& name = run.run_name;
    return name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
}

} // namespace

// Sorts a run into one of two maps. A median goes to medians_, other aggregates such as the mean
// are dropped, and a plain run goes to runs_, where a later repetition overwrites an earlier good
// one.
void Results::Add(const Run& run) {
    if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median")
            medians_[KeyOf(run)] = run;
        return;
    }
    // A failed run is kept over a good one, so that the table shows the failure.
    const auto it = runs_.find(KeyOf(run));
    // Once a failed run is stored, nothing replaces it, neither a later success nor a later
    // failure, so the first error message is the one shown.
    if (it == runs_.end() || !it->second.error_occurred)
        runs_[KeyOf(run)] = run;
}

// Picks in a fixed order: a failed run, then the median, then the last plain run. The pointer
// refers into the maps, so it must not outlive this object, and a later Add under the same key can
// change what it points to.
const Results::Run* Results::Find(const std::string& key) const {
    const auto run = runs_.find(key);
    // The failure is checked before the median, so that a median taken from the repetitions that
    // succeeded cannot hide it.
    if (run != runs_.end() && run->second.error_occurred)
        return &run->second;
    const auto median = medians_.find(key);
    if (median != medians_.end())
        return &median->second;
    // Reached when no median was stored, as for a benchmark run only once; the single run then
    // counts.
    return run != runs_.end() ? &run->second : nullptr;
}

void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs)
        results_.Add(run);
    // The base class still has to see the runs, since it writes the console output; this override
    // only adds the collecting.
    ConsoleReporter::ReportRuns(runs);
}

namespace {

using Run = Results::Run;

// Bytes of one image of the benchmarks' plate (64 x 128 cells).
constexpr double kImageBytes = 64 * 128;

// Tells Format how to scale and label a value. Both sides of a row use the same unit, which is
// what makes their ratio a plain number.
enum class Unit { BytesPerSecond, Milliseconds, Bytes };

// One side of a row: a label and where its value comes from.
struct Side {
    std::string label;
    std::vector<std::string> keys; // the runs it needs
    // Receives the runs in the order of keys, one for each key, and is called only when they were
    // all found and none had failed. That is why the functions below index r[0] or r[1] without a
    // check.
    std::function<double(const std::vector<const Run*>&)> value;
    Unit unit;
};

using Test = std::function<bool(double figure, double ratio)>;

// One line of the table. The ratio is figure divided by reference, so a target of the form ">= x"
// suits throughput and "<= x" suits times and sizes.
struct Row {
    Row(Side f, Side r, std::string t = {}, Test m = {})
        : figure(std::move(f)), reference(std::move(r)), target(std::move(t)), met(std::move(m)) {}

    Side figure;
    Side reference;
    // The target as printed, and its test on (figure, ratio); none for a figure shown only.
    std::string target;
    // An empty function means no target: the "met?" cell stays blank and the row cannot add to the
    // missed count.
    Test met;
};

// A counter that the run does not carry reads as 0. Used as a reference, that zero suppresses the
// ratio in PrintTable, and a row with a test then counts as missed.
double CounterOf(const Run& run, const std::string& name) {
    const auto it = run.counters.find(name);
    return it == run.counters.end() ? 0.0 : static_cast<double>(it->second.value);
}

// Time per iteration in milliseconds, whatever unit the benchmark was registered with. The
// multiplier is the number of units in a second: 250 µs is 250 / 1e6 * 1e3 = 0.25 ms.
double RealMs(const Run& run) {
    return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
}

// Reads the rate that the library derives from SetBytesProcessed, so a benchmark used here has to
// call that.
Side Throughput(std::string label, std::string key) {
    return {std::move(label),
            {std::move(key)},
            [](const std::vector<const Run*>& r) { return CounterOf(*r[0], "bytes_per_second"); },
            Unit::BytesPerSecond};
}

// The counter name is captured by copy, because the function stored in the side is called long
// after this parameter is gone.
Side Counter(std::string label, std::string key, std::string counter, Unit unit) {
    return {std::move(label),
            {std::move(key)},
            [counter](const std::vector<const Run*>& r) { return CounterOf(*r[0], counter); },
            unit};
}

// Wording for labels only; the lookup keys are built separately from the plain number, without the
// thousands separator.
std::string Frames(int n) {
    return n == 4096 ? "4,096 frames" : std::to_string(n) + (n == 1 ? " frame" : " frames");
}
std::string Images(int n) {
    return n == 4096 ? "4,096 images" : std::to_string(n) + (n == 1 ? " image" : " images");
}

// Builds the table's lines in print order. No benchmark is run here: a row holds only labels, keys
// and functions that are evaluated later, so the functions must own what they capture.
std::vector<Row> Rows() {
    // Both helpers capture the bound by value, since the tests they return outlive this function.
    // The bound itself passes atLeast but fails below.
    auto atLeast = [](double bound) -> Test {
        return [bound](double, double ratio) { return ratio >= bound; };
    };
    auto below = [](double bound) -> Test {
        return [bound](double, double ratio) { return ratio < bound; };
    };
    std::vector<Row> rows;

    // Two rows for each size, with the same figure against two references. They carry no target
    // and are shown for information.
    for (int n : {1, 64, 4096}) {
        const std::string arg = "/frames:" + std::to_string(n);
        rows.push_back({Throughput("FindMax, " + Frames(n), "FindMax" + arg),
                        Throughput("memcpy of the same bytes", "memcpy" + arg)});
        rows.push_back({Throughput("FindMax, " + Frames(n), "FindMax" + arg),
                        Throughput("per-byte FindMax", "FindMax_per_byte" + arg)});
    }
    for (int n : {1, 64, 4096}) {
        const std::string arg = "/frames:" + std::to_string(n);
        // Only the largest size is held to a target; the smaller ones get an empty text and an
        // empty test and are merely shown.
        const bool targeted = n == 4096;
        rows.push_back({Throughput("NormaliseToPeak, " + Frames(n), "NormaliseToPeak" + arg),
                        Throughput("memcpy of the same bytes", "memcpy" + arg),
                        targeted ? ">= 0.5" : "", targeted ? atLeast(0.5) : Test{}});
        rows.push_back({Throughput("NormaliseToPeak, " + Frames(n), "NormaliseToPeak" + arg),
                        Throughput("per-byte NormaliseToPeak", "NormaliseToPeak_per_byte" + arg),
                        targeted ? ">= 10" : "", targeted ? atLeast(10.0) : Test{}});
    }
    rows.push_back({Throughput("NormaliseToPeak, 4,096 frames with noise",
                               "NormaliseToPeak_noisy/frames:4096"),
                    Throughput("memcpy of 4,096 frames", "memcpy/frames:4096"), ">= 0.5",
                    atLeast(0.5)});
    // The per-byte reference runs on the same noisy frames as the figure, so the ratio compares
    // the two methods and not two kinds of data.
    rows.push_back(
        {Throughput("NormaliseToPeak, 4,096 frames with noise",
                    "NormaliseToPeak_noisy/frames:4096"),
         Throughput("per-byte NormaliseToPeak", "NormaliseToPeak_noisy_per_byte/frames:4096")});
    rows.push_back({Throughput("NormaliseToPeak, 4,096 frames with noise, largest 240",
                               "NormaliseToPeak_noisy_halves/frames:4096"),
                    Throughput("memcpy of 4,096 frames", "memcpy/frames:4096"), ">= 0.5",
                    atLeast(0.5)});
    rows.push_back({Throughput("NormaliseToPeak, 4,096 frames with noise, largest 240",
                               "NormaliseToPeak_noisy_halves/frames:4096"),
                    Throughput("per-byte NormaliseToPeak",
                               "NormaliseToPeak_noisy_halves_per_byte/frames:4096")});
    // The noise scaled too: no step of it is left unwritten.
    rows.push_back({Throughput("NormaliseToPeak, 4,096 frames with noise, feet lighter",
                               "NormaliseToPeak_noisy_light/frames:4096"),
                    Throughput("memcpy of 4,096 frames", "memcpy/frames:4096"), ">= 0.5",
                    atLeast(0.5)});
    rows.push_back({Throughput("NormaliseToPeak, 4,096 frames with noise, feet lighter",
                               "NormaliseToPeak_noisy_light/frames:4096"),
                    Throughput("per-byte NormaliseToPeak",
                               "NormaliseToPeak_noisy_light_per_byte/frames:4096")});
    rows.push_back({Throughput("NormaliseToPeak, 4,096 frames all loaded",
                               "NormaliseToPeak_dense/frames:4096"),
                    Throughput("memcpy of 4,096 frames", "memcpy/frames:4096")});
    rows.push_back(
        {Throughput("NormaliseToPeak, 4,096 frames all loaded",
                    "NormaliseToPeak_dense/frames:4096"),
         Throughput("per-byte NormaliseToPeak", "NormaliseToPeak_dense_per_byte/frames:4096")});

    for (int n : {1, 4096}) {
        const std::string arg = "/images:" + std::to_string(n);
        // The floor: any unpacking clears each image and copies each row of its box. A memcpy
        // of the data block alone is shown but is no target: it writes some 24 times fewer bytes
        // (the boxes of these images, some 350 bytes, against the 8,192 of each image).
        const bool targeted = n == 4096;
        rows.push_back({Throughput("ExtractImage, " + Images(n), "ExtractImage" + arg),
                        Throughput("clear images + copy box rows", "clear_and_copy_rows" + arg),
                        targeted ? ">= 0.8" : "", targeted ? atLeast(0.8) : Test{}});
        rows.push_back({Throughput("ExtractImage, " + Images(n), "ExtractImage" + arg),
                        Throughput("memcpy of the data block", "memcpy_data_block" + arg)});
        // The same speed counted in the image bytes it fills, beside a copy of as many images.
        rows.push_back(
            {{"ExtractImage, " + Images(n) + ", image bytes",
              {"ExtractImage" + arg},
              [](const std::vector<const Run*>& r) {
                  // An item is one image, so images per second times the 8,192 bytes of an image
                  // gives the bytes filled. At 1,000,000 images per second that is 8.192e9,
                  // printed as 8.19 GB/s.
                  return CounterOf(*r[0], "items_per_second") * kImageBytes;
              },
              Unit::BytesPerSecond},
             Throughput("memcpy of as many images", "memcpy/frames:" + std::to_string(n))});
    }
    for (int n : {1, 4096}) {
        const std::string arg = "/images:" + std::to_string(n);
        // Both benchmarks count the bytes of the data block as processed, not the image bytes
        // written, so the ratio compares the times taken for the same block.
        rows.push_back({Throughput("kvGetImage, " + Images(n), "kvGetImage" + arg),
                        Throughput("memcpy of the data block", "memcpy_data_block" + arg)});
    }

    const std::string road = "reset_road";
    // One side shared by the next three rows, which all set a figure of the same run against its
    // pauses.
    const Side pauses = Counter("its fixed pauses", road, "pauses_ms", Unit::Milliseconds);
    rows.push_back({{"reset road, wall time",
                     {road},
                     [](const auto& r) { return RealMs(*r[0]); },
                     Unit::Milliseconds},
                    pauses});
    // The ratio is the overhead as a share of the pauses, and the target is less than one percent.
    // With pauses of 500 ms, a wall time of 504 ms gives 4 / 500 = 0.008 and passes, while 506 ms
    // gives 0.012 and fails.
    rows.push_back({{"reset road, overhead (wall - pauses)",
                     {road},
                     [](const auto& r) { return RealMs(*r[0]) - CounterOf(*r[0], "pauses_ms"); },
                     Unit::Milliseconds},
                    pauses,
                    "< 0.01",
                    below(0.01)});
    rows.push_back(
        {Counter("the pauses alone on this clock", road, "pauses_alone_ms", Unit::Milliseconds),
         pauses});
    rows.push_back({Counter("reset road, CPU time", road, "cpu_ms", Unit::Milliseconds),
                    {"its wall time",
                     {road},
                     [](const auto& r) { return RealMs(*r[0]); },
                     Unit::Milliseconds}});

    // The same road through libftdi1 and libusb on an emulated chip, on the virtual clock: what
    // the chip's latency timer (set by the adapter) and the adapter's polling add.
    const std::string usbRoad = "usb_reset_road";
    rows.push_back({Counter("reset road, libftdi1 + libusb (emulated chip), virtual time", usbRoad,
                            "virtual_ms", Unit::Milliseconds),
                    Counter("its fixed pauses", usbRoad, "pauses_ms", Unit::Milliseconds),
                    "<= 1.03", [](double, double ratio) { return ratio <= 1.03; }});

    // The station: from a plate's appearance on the bus to its result line, against the
    // road's fixed pauses (verified); the target is one look at the list (250 ms) and 100 ms
    // more.
    const std::string station = "station";
    rows.push_back({{"station, appearance to result",
                     {station},
                     [](const auto& r) { return RealMs(*r[0]); },
                     Unit::Milliseconds},
                    Counter("the road's fixed pauses", station, "floor_ms", Unit::Milliseconds),
                    "<= floor + 350 ms",
                    [](double figure, double ratio) {
                        // A test is not given the reference, but figure / ratio recovers it. With
                        // a floor of 1,000 ms and a figure of 1,300 ms the ratio is 1.3, so the
                        // limit is 1,000 + 350 and the row passes. The check on ratio comes first
                        // because a figure of 0 gives a ratio of 0, which must not be divided by.
                        return ratio > 0 && figure <= figure / ratio + 350.0;
                    }});

    // Store and forward: 10,000 waiting roads sent to a PostgreSQL server on this machine, in
    // batches of 500, against the target of 10 s.
    const std::string forward = "forward_10000_roads";
    // The reference here is the time allowed, which the benchmark passes as a counter, so a ratio
    // below 1 means that the forwarding finished within it.
    rows.push_back({{"forward 10,000 roads to PostgreSQL",
                     {forward},
                     [](const auto& r) { return RealMs(*r[0]); },
                     Unit::Milliseconds},
                    Counter("the target", forward, "target_ms", Unit::Milliseconds),
                    "< 1",
                    below(1.0)});

    // A shift of 1,000 plates: what the station holds after them against after the first 10.
    const std::string shift = "station_memory";
    // Limits the growth, not the ratio: figure - figure / ratio is the difference from the
    // reference in bytes. From 20 MB to 20.5 MB is 0.5e6 and passes; a figure that shrank gives a
    // negative difference and passes too.
    auto withinMegabyte = [](double figure, double ratio) {
        return ratio > 0 && figure - figure / ratio <= 1e6;
    };
    rows.push_back(
        {Counter("station, resident after 1,000 plates", shift, "after_1000_bytes", Unit::Bytes),
         Counter("after 10 plates", shift, "after_10_bytes", Unit::Bytes), "<= +1 MB",
         withinMegabyte});
    rows.push_back({Counter("station, peak RSS after 1,000 plates", shift, "peak_after_1000_bytes",
                            Unit::Bytes),
                    Counter("after 10 plates", shift, "peak_after_10_bytes", Unit::Bytes),
                    "<= +1 MB", withinMegabyte});

    // The service record: a road recorded (SQLite, synced at each commit) against unrecorded.
    const std::string recordedRoad = "station_recorded_road";
    rows.push_back(
        {Counter("station, a recorded road", recordedRoad, "recorded_ms", Unit::Milliseconds),
         Counter("the same road unrecorded", recordedRoad, "unrecorded_ms", Unit::Milliseconds),
         "<= +5 ms",
         [](double figure, double ratio) { return ratio > 0 && figure - figure / ratio <= 5.0; }});

    // reflash-cli list over 32 plates on the drop-in library, run as a script runs it.
    const std::string list = "list_32_plates";
    // Kept in a variable because it is the figure of the next row and the reference of the one
    // after.
    const Side listWall = Counter("list, per plate (32 plates, drop-in)", list, "wall_per_plate_ms",
                                  Unit::Milliseconds);
    rows.push_back(
        {listWall,
         Counter("its pauses, per plate", list, "pauses_per_plate_ms", Unit::Milliseconds),
         "<= 1.05", [](double, double ratio) { return ratio <= 1.05; }});
    // The test looks at the figure alone and the ratio is only shown. PrintTable still needs a
    // usable reference before it calls the test, so a missing wall time makes this row a miss.
    rows.push_back({Counter("list, CPU per plate", list, "cpu_per_plate_ms", Unit::Milliseconds),
                    listWall, "< 100 ms", [](double figure, double) { return figure < 100.0; }});
    // The limit is in decimal megabytes, as Format prints them, so the printed figure can be
    // compared with the target directly.
    rows.push_back({Counter("list of 32 plates, peak RSS", list, "peak_bytes", Unit::Bytes),
                    Counter("list of 1 plate, peak RSS", list, "peak_one_plate_bytes", Unit::Bytes),
                    "< 16 MB", [](double figure, double) { return figure < 16e6; }});

    // reset --all --jobs 8 over 8 drop-in plates against one plate's reset --all: the children
    // share the bus, so the run takes about one plate's time; the parent's own CPU beside it.
    const std::string jobs = "reset_all_jobs_8_plates";
    const Side jobsWall = Counter("reset --all --jobs 8, 8 plates (drop-in)", jobs, "jobs_wall_ms",
                                  Unit::Milliseconds);
    rows.push_back({jobsWall,
                    Counter("reset --all, 1 plate", jobs, "one_plate_wall_ms", Unit::Milliseconds),
                    "<= 1.15", [](double, double ratio) { return ratio <= 1.15; }});
    rows.push_back({Counter("reset --all --jobs 8, the parent's CPU", jobs, "parent_cpu_ms",
                            Unit::Milliseconds),
                    jobsWall});

    // reset --all --jobs 8 over 32 drop-in plates: four rounds of eight, against one plate.
    const std::string jobs32 = "reset_all_jobs_32_plates";
    const Side jobs32Wall = Counter("reset --all --jobs 8, 32 plates (drop-in)", jobs32,
                                    "jobs_wall_ms", Unit::Milliseconds);
    // 32 plates at eight a time make four rounds, so the ideal ratio is about 4; the limit leaves
    // 0.3 of one plate's time for the rest.
    rows.push_back(
        {jobs32Wall,
         Counter("reset --all, 1 plate", jobs32, "one_plate_wall_ms", Unit::Milliseconds), "<= 4.3",
         [](double, double ratio) { return ratio <= 4.3; }});
    // The figure is the CPU time for one child while the reference is the wall time of the whole
    // run, so the ratio is not the parent's total CPU load.
    rows.push_back({Counter("reset --all --jobs 8 (32 plates), the parent's CPU per child", jobs32,
                            "parent_cpu_per_child_ms", Unit::Milliseconds),
                    jobs32Wall});
    rows.push_back({Counter("reset --all --jobs 8 (32 plates), a child's peak RSS", jobs32,
                            "child_peak_bytes", Unit::Bytes),
                    Counter("the parent's peak RSS", jobs32, "parent_peak_bytes", Unit::Bytes)});

    // A station with 8 plates plugged at once: all eight results within one plate's road, one
    // look at the bus (--interval, 250 ms) and 300 ms.
    const std::string stationJobs = "station_jobs_8_plates";
    const Side stationWall = Counter("station --jobs 8, 8 plates plugged at once, all results",
                                     stationJobs, "station_wall_ms", Unit::Milliseconds);
    rows.push_back(
        {stationWall,
         Counter("reset --all, 1 plate", stationJobs, "one_plate_wall_ms", Unit::Milliseconds),
         "<= 1 plate + 550 ms", [](double figure, double ratio) {
             // The 550 ms are the 250 ms look and the 300 ms allowance added together, on top of
             // the one-plate time recovered as figure / ratio.
             return ratio > 0 && figure <= figure / ratio + 550.0;
         }});
    rows.push_back({Counter("station --jobs 8, the parent's CPU per child", stationJobs,
                            "parent_cpu_per_child_ms", Unit::Milliseconds),
                    stationWall});
    rows.push_back(
        {Counter("station --jobs 8, a child's peak RSS", stationJobs, "child_peak_bytes",
                 Unit::Bytes),
         Counter("the station's peak RSS", stationJobs, "parent_peak_bytes", Unit::Bytes)});

    // The service record of 1,000,000 roads (1,000 days, 10,000 plates) against one of 1,000
    // holding the same roads of that plate and that day.
    const auto wall = [](std::string label, std::string key) -> Side {
        return {std::move(label),
                {std::move(key)},
                [](const auto& r) { return RealMs(*r[0]); },
                Unit::Milliseconds};
    };
    // An absolute limit on the large record. The ratio beside it shows how the time grows from
    // 1,000 to 1,000,000 roads, but it is not tested.
    const Test under200 = [](double figure, double) { return figure < 200.0; };
    rows.push_back(
        {wall("history of a plate (100 roads), 1,000,000 roads", "record_history/large:1"),
         wall("the same, record of 1,000 roads", "record_history/large:0"), "< 200 ms", under200});
    rows.push_back(
        {wall("report --summary of a day, 1,000,000 roads", "record_report_summary/large:1"),
         wall("the same, record of 1,000 roads", "record_report_summary/large:0"), "< 200 ms",
         under200});

    const std::string readBuffers = "memory_read_buffers";
    const std::string recording = "memory_recording_buffer";
    rows.push_back(
        {Counter("RSS added: read buffers, unused", readBuffers, "added_bytes", Unit::Bytes),
         Counter("their size once used", readBuffers, "reference_bytes", Unit::Bytes)});
    rows.push_back({Counter("RSS added: read buffers, 1st transfer", readBuffers,
                            "after_first_transfer_bytes", Unit::Bytes),
                    Counter("their size once used", readBuffers, "reference_bytes", Unit::Bytes)});
    rows.push_back(
        {Counter("RSS added: open of 128 columns", recording, "added_bytes", Unit::Bytes),
         Counter("the same, recording stream full", recording, "reference_bytes", Unit::Bytes)});
    // Adds the same counter from two runs, so a side that uses it must list exactly the two keys
    // to be added, as the row below does.
    auto sum = [](const std::string& counter) {
        return [counter](const std::vector<const Run*>& r) {
            return CounterOf(*r[0], counter) + CounterOf(*r[1], counter);
        };
    };
    // Needs both memory benchmarks: if either was filtered out the row disappears, and if either
    // failed it shows that error and counts as missed.
    rows.push_back(
        {{"RSS added: both unused, together",
          {readBuffers, recording},
          sum("added_bytes"),
          Unit::Bytes},
         {"both once used", {readBuffers, recording}, sum("reference_bytes"), Unit::Bytes},
         "< 5 MB",
         [](double figure, double) { return figure < 5e6; }});
    return rows;
}

// Scales by powers of ten, not of two: 5e6 bytes print as "5.000 MB". The buffer is filled only
// inside the switch, so a new Unit needs its own case.
std::string Format(double value, Unit unit) {
    char text[64];
    switch (unit) {
    case Unit::BytesPerSecond: std::snprintf(text, sizeof text, "%.2f GB/s", value / 1e9); break;
    case Unit::Milliseconds: std::snprintf(text, sizeof text, "%.1f ms", value); break;
    case Unit::Bytes: std::snprintf(text, sizeof text, "%.3f MB", value / 1e6); break;
    }
    return text;
}

// The side's value, or why there is none: a run that did not happen or that failed.
struct Evaluated {
    // Empty in two cases that the text tells apart: an empty text for a run that did not happen,
    // and "failed: ..." for one that ended in an error.
    std::optional<double> value;
    std::string text;
};

// Collects the runs of a side in key order and stops at the first one that is missing or failed,
// so the value function never sees a null or failed run.
Evaluated Evaluate(const Side& side, const Results& results) {
    std::vector<const Run*> runs;
    for (const std::string& key : side.keys) {
        const Run* run = results.Find(key);
        if (run == nullptr)
            return {std::nullopt, ""};
        if (run->error_occurred)
            return {std::nullopt, "failed: " + run->error_message};
        runs.push_back(run);
    }
    const double value = side.value(runs);
    return {value, Format(value, side.unit)};
}

} // namespace

// Evaluates the rows first and prints afterwards, because the column widths depend on the longest
// cell in the whole table. The result counts the targets not met, including those that could not
// be judged.
int PrintTable(const Results& results, std::ostream& out) {
    std::vector<std::vector<std::string>> cells = {
        {"figure", "", "reference", "", "ratio", "target", "met?"}};
    int missed = 0;
    for (const Row& row : Rows()) {
        const Evaluated figure = Evaluate(row.figure, results);
        const Evaluated reference = Evaluate(row.reference, results);
        // One side without a run is enough to drop the row, even if the other side failed.
        if (figure.text.empty() || reference.text.empty())
            continue; // not run (filtered out)
        std::string ratio, met;
        // A ratio needs two values and a reference other than zero. Otherwise its cell stays
        // empty, and a row with a test falls through to the branch that counts a miss.
        if (figure.value && reference.value && *reference.value != 0.0) {
            const double r = *figure.value / *reference.value;
            char text[32];
            std::snprintf(text, sizeof text, "%.4g", r);
            ratio = text;
            if (row.met) {
                const bool ok = row.met(*figure.value, r);
                met = ok ? "yes" : "NO";
                missed += !ok;
            }
        } else if (row.met) {
            // A target that cannot be checked, because a side failed or the reference is zero,
            // counts as missed, so a broken benchmark does not look like a success.
            met = "NO";
            ++missed;
        }
        cells.push_back({row.figure.label, figure.text, row.reference.label, reference.text, ratio,
                         row.target, met});
    }

    std::vector<std::size_t> widths(cells.front().size(), 0);
    for (const auto& line : cells)
        for (std::size_t i = 0; i < line.size(); ++i)
            widths[i] = std::max(widths[i], line[i].size());
    auto print = [&](const std::vector<std::string>& line) {
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // Values and ratios right-aligned, labels left-aligned.
            const bool right = i == 1 || i == 3 || i == 4;
            // The subtraction is unsigned, but it cannot wrap: the width is the largest size found
            // in that column, this line included.
            const std::string pad(widths[i] - line[i].size(), ' ');
            text += right ? pad + line[i] : line[i] + pad;
            if (i + 1 < line.size())
                text += "  ";
        }
        // Drops the padding that left-aligned or empty last columns leave at the end of a line, as
        // in rows without a target.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        out << text << '\n';
    };
    print(cells.front());
    // The rule is as long as a full line. Two columns of widths 3 and 5 add up to 5 + 7 = 12, and
    // taking off the gap that would follow the last column leaves 3 + 2 + 5 = 10.
    std::size_t total = 0;
    for (std::size_t w : widths)
        total += w + 2;
    out << std::string(total - 2, '-') << '\n';
    for (std::size_t i = 1; i < cells.size(); ++i)
        print(cells[i]);
    return missed;
}

} // namespace reflash::bench
