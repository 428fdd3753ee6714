// The image path: ExtractImage over the images of one data block, and a whole kvGetImage call
// on a virtual driver plate of 128 columns, with 1 and 4,096 foot images in their bounding
// boxes, beside a memcpy of the data block; and, to show what unpacking cannot avoid, the
// least that unpacking must do: clear each image and copy each row of its box.
#include "BenchSupport.h"

#include "driverplate/ImageBuffers.h"
#include "driverplate/Quill.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace reflash::bench {
namespace {

const std::vector<int64_t> kImageCounts = {1, 4096};

// One transfer's images as the connection decodes them: the records and the data block.
struct DataBlock {
    std::vector<ImageInfo> records;
    PageBytes data{0};
};

DataBlock BlockOf(const std::vector<VirtualPlateImage>& images) {
    DataBlock block;
    std::vector<uint8_t> data;
    for (const VirtualPlateImage& image : images) {
        block.records.push_back(ImageInfo::Decode(image.Record().data()));
        data.insert(data.end(), image.cells.begin(), image.cells.end());
    }
    block.data = PageBytes(data);
    return block;
}

PageBytes Frames(std::size_t count) {
    return PageBytes(count * static_cast<std::size_t>(kFrameSize), 0xEE);
}

void Report(benchmark::State& state, const DataBlock& block) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(block.data.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(block.records.size()));
    state.counters["data_bytes_per_image"] =
        static_cast<double>(block.data.size()) / static_cast<double>(block.records.size());
}

void MemcpyDataBlock(benchmark::State& state) {
    const DataBlock block = BlockOf(FootImages(static_cast<int>(state.range(0))));
    PageBytes destination(block.data.size());
    for (auto _ : state) {
        std::memcpy(destination.data(), block.data.data(), block.data.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    Report(state, block);
}

void Extract(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const DataBlock block = BlockOf(FootImages(count));
    const ImageGeometry geometry{kRows, kColumns, kFrameSize};
    PageBytes frames = Frames(block.records.size());
    bool failed = false;
    for (auto _ : state) {
        std::size_t cursor = 0;
        for (std::size_t i = 0; i < block.records.size(); ++i) {
            const ImageInfo& record = block.records[i];
            failed |= ExtractImage(record, block.data.data() + cursor, block.data.size() - cursor,
                                   static_cast<int32_t>(i), geometry,
                                   frames.data() + i * kFrameSize) != 1;
            cursor += record.DataLength;
        }
        benchmark::DoNotOptimize(frames.data());
        benchmark::ClobberMemory();
    }
    if (failed || !(frames == FootFrames(count)))
        state.SkipWithError("ExtractImage did not give back the images");
    Report(state, block);
}

// Clears each image and copies its box into place row by row: the writes that any unpacking
// of these images makes.
void ClearAndCopyRows(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const DataBlock block = BlockOf(FootImages(count));
    PageBytes frames = Frames(block.records.size());
    for (auto _ : state) {
        const uint8_t* data = block.data.data();
        for (std::size_t i = 0; i < block.records.size(); ++i) {
            const ImageInfo& record = block.records[i];
            uint8_t* frame = frames.data() + i * kFrameSize;
            std::memset(frame, 0, kFrameSize);
            const std::size_t width = record.ColMax - record.ColMin + 1u;
            for (std::size_t row = record.RowMin; row <= record.RowMax; ++row) {
                std::memcpy(frame + row * kColumns + record.ColMin, data, width);
                data += width;
            }
        }
        benchmark::DoNotOptimize(frames.data());
        benchmark::ClobberMemory();
    }
    if (!(frames == FootFrames(count)))
        state.SkipWithError("the rows copied are not the images");
    Report(state, block);
}

// kvGetImage on an opened connection: status, counters, both blocks off the pipes, every image
// unpacked, the lot scaled to full range and stamped. Queueing the next transfer on the plate
// is not timed; the plate putting it on its pipes when the counters are read is.
void GetImage(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<VirtualPlateImage> images = FootImages(count);
    const DataBlock block = BlockOf(images);
    const VirtualPlateTransfer transfer = VirtualPlateTransfer::Of(images);

    DriverPlateWorld world;
    TQuill quill;
    if (quill.Open(TQuill::kDriverPlateKind) != TQuill::kOpened || quill.FrameSize != kFrameSize) {
        state.SkipWithError("the virtual plate did not open as a 128-column plate");
        return;
    }
    world.shell.ClearDebugLines(); // the open's own lines
    PageBytes frames = Frames(block.records.size());
    const int32_t last = images.back().number;
    int32_t result = last;
    for (auto _ : state) {
        state.PauseTiming();
        world.host.QueueTransfer(0, transfer);
        state.ResumeTiming();
        result = quill.kvGetImage(0, count, frames.data());
        if (result != last)
            break;
        benchmark::ClobberMemory();
    }
    quill.Close();

    // What the call must give: the images scaled to full range, the last number in bytes 0-1.
    PageBytes expected = FootFrames(count);
    NormaliseToPeak(expected.data(), kFrameSize, count, 255);
    expected.data()[0] = static_cast<uint8_t>(last >> 8);
    expected.data()[1] = static_cast<uint8_t>(last);
    const std::vector<std::string> lines = world.shell.DebugLines();
    if (result != last)
        state.SkipWithError(("kvGetImage returned " + std::to_string(result)).c_str());
    else if (!lines.empty())
        state.SkipWithError(("the call logged: " + lines.front()).c_str());
    else if (!(frames == expected))
        state.SkipWithError("kvGetImage did not give back the images scaled");
    Report(state, block);
}

void Images(benchmark::internal::Benchmark* b) {
    for (int64_t images : kImageCounts)
        b->Arg(images);
    b->ArgName("images")->Repetitions(3)->Unit(benchmark::kMicrosecond);
}

} // namespace

void RegisterTransferBenchmarks() {
    Images(benchmark::RegisterBenchmark("memcpy_data_block", MemcpyDataBlock));
    Images(benchmark::RegisterBenchmark("ExtractImage", Extract));
    Images(benchmark::RegisterBenchmark("clear_and_copy_rows", ClearAndCopyRows));
    Images(benchmark::RegisterBenchmark("kvGetImage", GetImage));
}

} // namespace reflash::bench
