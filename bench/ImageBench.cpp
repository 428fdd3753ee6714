// The scans and the scaling of whole images: FindMax and NormaliseToPeak over 1, 64 and 4,096
// images of 64 x 128 cells, beside a memcpy of the same bytes and beside the straightforward
// per-byte versions written here. The images are foot prints, most of whose cells are 0 as on a
// plate; the scaling also runs on 4,096 of them with the low-level noise of real plates (2 % of
// the empty cells at 1 to 3), once more with a largest byte of 240 (a factor that puts bytes on
// halves, which take the other way of rounding), once more with the feet pressed lighter (a
// factor that changes the noise too), and on 4,096 images with every cell loaded.
#include "BenchSupport.h"

#include "driverplate/ImageBuffers.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace reflash::bench {
namespace {

const std::vector<int64_t> kFrameCounts = {1, 64, 4096};

// The largest byte and its first position, one byte at a time.
BufferMax PerByteFindMax(const uint8_t* buffer, std::size_t n) {
    BufferMax result{0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        if (buffer[i] > result.value) {
            result.value = buffer[i];
            result.position = i;
        }
    }
    return result;
}

// The scaling one byte at a time: multiply by the factor, round half to even, clamp to 255.
// The rounding is inline: adding and taking away 2^52 leaves a double from 0 to 2^52 rounded to
// an integer in the default rounding mode, to nearest with halves to even, as nearbyint does
// (whose call on every byte would make this reference slower than it need be).
float PerByteNormalise(uint8_t* buffer, std::size_t n, uint8_t peak) {
    const BufferMax max = PerByteFindMax(buffer, n);
    if (max.value == 0)
        return 1.0f;
    const float factor = static_cast<float>(peak) / static_cast<float>(max.value);
    constexpr double kTwo52 = 4503599627370496.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double scaled = (static_cast<double>(buffer[i]) * factor + kTwo52) - kTwo52;
        buffer[i] = scaled > 255.0 ? uint8_t{255} : static_cast<uint8_t>(scaled);
    }
    return factor;
}

float ProductNormalise(uint8_t* buffer, std::size_t n, uint8_t peak) {
    return NormaliseToPeak(buffer, kFrameSize, static_cast<int32_t>(n / kFrameSize), peak);
}

// `count` images with every cell loaded, 1 to 230 at random.
PageBytes DenseFrames(int count) {
    PageBytes frames(static_cast<std::size_t>(count) * kFrameSize);
    uint32_t state = 12345;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        frames.data()[i] = static_cast<uint8_t>(1 + (state >> 24) % 230);
    }
    return frames;
}

enum class Load { Feet, NoisyFeet, NoisyFeetTo240, NoisyLightFeet, Dense };

PageBytes FramesOf(const benchmark::State& state, Load load) {
    const int count = static_cast<int>(state.range(0));
    switch (load) {
    case Load::NoisyFeet: return NoisyFootFrames(count);
    case Load::NoisyFeetTo240: {
        // One cell at 240, above every foot: 255 / 240 = 1.0625 puts some bytes on halves.
        PageBytes frames = NoisyFootFrames(count);
        frames.data()[frames.size() / 2] = 240;
        return frames;
    }
    case Load::NoisyLightFeet: {
        // The feet pressed at two thirds (largest some 150): 255 / 150 = 1.7 scales the noise
        // too (1, 2, 3 become 2, 3, 5), so that no step of it is left as it is.
        PageBytes frames = FootFrames(count);
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (frames.data()[i] != 0)
                frames.data()[i] = static_cast<uint8_t>(std::max(1, frames.data()[i] * 2 / 3));
        AddNoise(frames);
        return frames;
    }
    case Load::Dense: return DenseFrames(count);
    case Load::Feet: break;
    }
    return FootFrames(count);
}

void Report(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void Memcpy(benchmark::State& state) {
    const PageBytes source = FootFrames(static_cast<int>(state.range(0)));
    PageBytes destination(source.size());
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), source.size());
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    Report(state, source.size());
}

template <BufferMax (*Find)(const uint8_t*, std::size_t)> void Scan(benchmark::State& state) {
    const PageBytes frames = FramesOf(state, Load::Feet);
    const BufferMax expected = PerByteFindMax(frames.data(), frames.size());
    BufferMax found{};
    for (auto _ : state) {
        found = Find(frames.data(), frames.size());
        benchmark::DoNotOptimize(found);
    }
    if (found.value != expected.value || found.position != expected.position)
        state.SkipWithError("the largest byte differs from the per-byte scan's");
    Report(state, frames.size());
}

// Each pass scales a fresh copy of the images; the copy is not timed.
template <float (*Normalise)(uint8_t*, std::size_t, uint8_t), Load load>
void Scale(benchmark::State& state) {
    const PageBytes pristine = FramesOf(state, load);
    PageBytes work = pristine;

    // Both versions give the same bytes, or the comparison means nothing.
    PageBytes reference = pristine;
    PerByteNormalise(reference.data(), reference.size(), 255);
    Normalise(work.data(), work.size(), 255);
    if (!(work == reference)) {
        state.SkipWithError("the scaled bytes differ from the per-byte version's");
        return;
    }

    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(work.data(), pristine.data(), pristine.size());
        state.ResumeTiming();
        benchmark::DoNotOptimize(Normalise(work.data(), work.size(), 255));
        benchmark::ClobberMemory();
    }
    Report(state, pristine.size());
}

void Frames(benchmark::internal::Benchmark* b, const std::vector<int64_t>& counts) {
    for (int64_t frames : counts)
        b->Arg(frames);
    b->ArgName("frames")->Repetitions(3)->Unit(benchmark::kMicrosecond);
}

} // namespace

void RegisterImageBenchmarks() {
    Frames(benchmark::RegisterBenchmark("memcpy", Memcpy), kFrameCounts);
    Frames(benchmark::RegisterBenchmark("FindMax", Scan<FindMax>), kFrameCounts);
    Frames(benchmark::RegisterBenchmark("FindMax_per_byte", Scan<PerByteFindMax>), kFrameCounts);
    Frames(benchmark::RegisterBenchmark("NormaliseToPeak", Scale<ProductNormalise, Load::Feet>),
           kFrameCounts);
    Frames(benchmark::RegisterBenchmark("NormaliseToPeak_per_byte",
                                        Scale<PerByteNormalise, Load::Feet>),
           kFrameCounts);
    Frames(benchmark::RegisterBenchmark("NormaliseToPeak_noisy",
                                        Scale<ProductNormalise, Load::NoisyFeet>),
           {4096});
    Frames(benchmark::RegisterBenchmark("NormaliseToPeak_noisy_per_byte",
                                        Scale<PerByteNormalise, Load::NoisyFeet>),
           {4096});
    Frames(benchmark::RegisterBenchmark("NormaliseToPeak_noisy_halves",
                                        Scale<ProductNormalise, Load::NoisyFeetTo240>),
           {4096});
    Frames(benchmark::RegisterBenchmark("NormaliseToPeak_noisy_halves_per_byte",
                                        Scale<PerByteNormalise, Load::NoisyFeetTo240>),
           {4096});
    Frames(benchmark::RegisterBenchmark("NormaliseToPeak_noisy_light",
                                        Scale<ProductNormalise, Load::NoisyLightFeet>),
           {4096});
    Frames(benchmark::RegisterBenchmark("NormaliseToPeak_noisy_light_per_byte",
                                        Scale<PerByteNormalise, Load::NoisyLightFeet>),
           {4096});
    Frames(
        benchmark::RegisterBenchmark("NormaliseToPeak_dense", Scale<ProductNormalise, Load::Dense>),
        {4096});
    Frames(benchmark::RegisterBenchmark("NormaliseToPeak_dense_per_byte",
                                        Scale<PerByteNormalise, Load::Dense>),
           {4096});
}

} // namespace reflash::bench
