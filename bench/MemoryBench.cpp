// Resident memory that buffers add before they are used: the image transfer's two process-wide
// read buffers, and the recording stream of a driver-plate open of 128 columns before any image
// arrives. Each beside a reference measured in the same run: the same buffers once used.
//
// These run first, in a process that has not yet allocated and freed large blocks, so that a
// block taken from memory the allocator already holds cannot hide what is added.
#include "BenchSupport.h"

#include "driverplate/Quill.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace reflash::bench {
namespace {

double Added(std::size_t after, std::size_t before) {
    return after > before ? static_cast<double>(after - before) : 0.0;
}

// The module started, no transfer yet: what the read buffers hold resident. Reference: the
// bytes they hold once a transfer has needed them (one image of one transfer).
void ReadBuffers(benchmark::State& state) {
    double unused = 0, held = 0, afterTransfer = 0;
    for (auto _ : state) {
        DriverPlateWorld world;
        TQuill quill;
        const std::string path = world.host.Plate(0).path;
        quill.Pipe0 = world.host.OpenPath(path + "\\PIPE0", false);
        quill.Pipe1 = world.host.OpenPath(path + "\\PIPE1", false);
        quill.Rows = kRows;
        quill.Columns = kColumns;
        quill.FrameSize = kFrameSize;
        quill.DoubleSize = true;
        quill.ImageLock = std::make_unique<std::mutex>();
        std::vector<uint8_t> frame(kFrameSize, 0);
        world.host.QueueTransfer(0, VirtualPlateTransfer::Of({FootImage(0)}));

        Quill::Stop();   // as at start-up: nothing allocated
        ResidentBytes(); // a first reading allocates for itself
        const std::size_t before = ResidentBytes();
        Quill::Start();
        const std::size_t started = ResidentBytes();
        if (Quill::ReadBufferBytes() != 0) {
            state.SkipWithError("the read buffers are held before any transfer");
            break;
        }
        if (quill.kvGetImage(0, 1, frame.data()) != 1 || Quill::ReadBufferBytes() == 0) {
            state.SkipWithError("the transfer did not go through the read buffers");
            break;
        }
        const std::size_t transferred = ResidentBytes();
        unused = Added(started, before);
        held = static_cast<double>(Quill::ReadBufferBytes());
        afterTransfer = Added(transferred, started);
        quill.Close();
    }
    state.counters["added_bytes"] = unused;
    state.counters["reference_bytes"] = held;
    state.counters["after_first_transfer_bytes"] = afterTransfer;
}

// A driver-plate open of 128 columns: what it adds resident before any image arrives.
// Reference: what it adds once every image of its recording stream has been written.
void RecordingBuffer(benchmark::State& state) {
    double opened = 0, filled = 0, size = 0;
    for (auto _ : state) {
        DriverPlateWorld world;
        TQuill quill;
        const std::vector<uint8_t> image = FootFrame(0);
        ResidentBytes();
        const std::size_t before = ResidentBytes();
        if (quill.Open(TQuill::kDriverPlateKind) != TQuill::kOpened || !quill.RecordStream) {
            state.SkipWithError("the virtual plate did not open");
            break;
        }
        const std::size_t afterOpen = ResidentBytes();
        MemoryStream& record = *quill.RecordStream;
        for (int64_t i = 0; i < TQuill::kRecordImages; ++i)
            record.Write(image.data(), static_cast<int64_t>(image.size()));
        benchmark::DoNotOptimize(record.Memory());
        const std::size_t afterImages = ResidentBytes();
        if (record.Position() != record.Size()) {
            state.SkipWithError("the recording stream did not take every image");
            break;
        }
        opened = Added(afterOpen, before);
        filled = Added(afterImages, before);
        size = static_cast<double>(record.Size());
        quill.Close();
    }
    state.counters["added_bytes"] = opened;
    state.counters["reference_bytes"] = filled;
    state.counters["buffer_bytes"] = size;
}

} // namespace

void RegisterMemoryBenchmarks() {
    benchmark::RegisterBenchmark("memory_read_buffers", ReadBuffers)->Iterations(1);
    benchmark::RegisterBenchmark("memory_recording_buffer", RecordingBuffer)->Iterations(1);
}

} // namespace reflash::bench
