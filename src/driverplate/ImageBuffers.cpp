#include "driverplate/ImageBuffers.h"

#include "driverplate/DriverPlateLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace reflash {

namespace {

// The largest byte of bytes 0 to n - 1; 0 for none.
uint8_t LargestByte(const uint8_t* buffer, std::size_t n) {
    uint8_t value = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // 64 bytes a step into four running maxima, so that the scan keeps up with memory.
    __m128i max0 = _mm_setzero_si128(), max1 = max0, max2 = max0, max3 = max0;
    for (; i + 64 <= n; i += 64) {
        const auto* at = reinterpret_cast<const __m128i*>(buffer + i);
        max0 = _mm_max_epu8(max0, _mm_loadu_si128(at));
        max1 = _mm_max_epu8(max1, _mm_loadu_si128(at + 1));
        max2 = _mm_max_epu8(max2, _mm_loadu_si128(at + 2));
        max3 = _mm_max_epu8(max3, _mm_loadu_si128(at + 3));
    }
    __m128i all = _mm_max_epu8(_mm_max_epu8(max0, max1), _mm_max_epu8(max2, max3));
    all = _mm_max_epu8(all, _mm_srli_si128(all, 8));
    all = _mm_max_epu8(all, _mm_srli_si128(all, 4));
    all = _mm_max_epu8(all, _mm_srli_si128(all, 2));
    all = _mm_max_epu8(all, _mm_srli_si128(all, 1));
    value = static_cast<uint8_t>(_mm_cvtsi128_si32(all));
#endif
    for (; i < n; ++i)
        value = std::max(value, buffer[i]);
    return value;
}

} // namespace

BufferMax FindMax(const uint8_t* buffer, std::size_t n) {
    // The largest value first, then its first position, which memchr finds as fast.
    const uint8_t value = LargestByte(buffer, n);
    if (value == 0)
        return BufferMax{0, 0};
    const auto* first = static_cast<const uint8_t*>(std::memchr(buffer, value, n));
    return BufferMax{value, static_cast<std::size_t>(first - buffer)};
}

namespace {

// A single-precision factor as an exact fraction: factor = multiplier / 2^shift, with a
// multiplier below 2^24. A byte times the factor is then the integer byte x multiplier shifted
// right by `shift`, and rounding it is integer work that no floating-point setting changes.
struct ExactFactor {
    uint32_t multiplier;
    int shift;
};

ExactFactor ExactFactorOf(float factor) {
    int exponent = 0;
    const float mantissa = std::frexp(factor, &exponent); // in [0.5, 1), or 0 for 0
    return {static_cast<uint32_t>(std::ldexp(mantissa, 24)), 24 - exponent};
}

// b x factor rounded to the nearest integer, halves to the even one, 255 at most.
uint8_t ScaleByte(uint8_t b, const ExactFactor& f) {
    const uint64_t product = uint64_t{b} * f.multiplier;
    const uint64_t odd = (product >> f.shift) & 1;
    const uint64_t rounded = (product + (uint64_t{1} << (f.shift - 1)) - 1 + odd) >> f.shift;
    return rounded > 255 ? uint8_t{255} : static_cast<uint8_t>(rounded);
}

// Each byte value up to the largest scaled once (no byte is above it); the bytes are then
// looked up. 0 stays 0: eight cells at 0 (most of an image lies outside the feet) need no
// write.
void ScaleByTable(uint8_t* buffer, std::size_t n, uint8_t max, const ExactFactor& f) {
    uint8_t scaledOf[256];
    for (int b = 0; b <= max; ++b)
        scaledOf[b] = ScaleByte(static_cast<uint8_t>(b), f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t eight;
        std::memcpy(&eight, buffer + i, sizeof eight);
        if (eight == 0)
            continue;
        for (std::size_t j = i; j < i + 8; ++j)
            buffer[j] = scaledOf[buffer[j]];
    }
    for (; i < n; ++i)
        buffer[i] = scaledOf[buffer[i]];
}

#if defined(__SSE2__)
// The factor without the trailing zero bits of its multiplier: multiplier / 2^shift again, with
// an odd multiplier (or 0).
ExactFactor Shortest(const ExactFactor& f) {
    ExactFactor shortest = f;
    while (shortest.multiplier != 0 && (shortest.multiplier & 1) == 0) {
        shortest.multiplier >>= 1;
        --shortest.shift;
    }
    return shortest;
}

// The same rounding as ScaleByte, 16 bytes at a time with SSE2 (part of every x86-64
// processor), in 16-bit lanes. Two cases, by the factor's shortest form m / 2^s (m odd):
//
//  - s from 1 to 8, a short factor (255 / 6 = 42.5, 255 / 240 = 1.0625): the only factors for
//    which some byte x factor lies exactly half-way between two integers (b x m / 2^s is a
//    half when b has s - 1 trailing zero bits, and b has at most 7). The product x = b x m is
//    below 2^16 for bytes up to the largest (their scaled value is below 256), so one 16-bit
//    multiplication gives it, and the rounding is ScaleByte's: (x + 2^(s - 1) - 1 + odd) / 2^s,
//    odd being the low bit of x / 2^s.
//  - s from 9 on, or 0 and below: no byte lies on a half, so rounding to nearest is rounding
//    half up, (x + 2^(shift - 1)) / 2^shift on the full form (multiplier below 2^24, shift from
//    17 to 24 here: factors from 0.5 to 128). With the multiplier as high x 2^16 + low, the high
//    half of x = b x multiplier is hi = (b x low) / 2^16 + b x high, and the result is
//    (hi + 2^(shift - 17)) shifted right by shift - 16, which no carry from the low half can
//    change. hi stays below 2^(shift - 8), so nothing overflows 16 bits.
//
// Bytes from 0 to `unchanged` scale to themselves (0 always; with a factor near 1, the low-level
// noise of a plate too). Steps of 64 cells all in that range are left as they are, unwritten;
// in the others every cell is scaled, as a test of each 16 would cost more in mispredicted
// branches than it saves. Where the test keeps failing (noise that the factor changes, spread
// over the empty cells, fails it at random and the branch mispredicts), it stops: after
// kSkipMissRun steps in a row that needed scaling, the next kBlindSteps are scaled untested, and
// twice as many each time the first test after such a run fails again (up to kLongestBlindRun:
// 16 KiB); a test that passes brings the length back. Scaling an unchanged step only costs its
// write, so the result is the same either way. From the end to the start: the scan for the largest
// byte has just read the buffer from its start, so its end is still in the cache.
constexpr int kSkipMissRun = 4;
constexpr std::size_t kBlindSteps = 16;
constexpr std::size_t kLongestBlindRun = 256;

template <bool kShort>
void ScaleBySse2(uint8_t* buffer, std::size_t n, const ExactFactor& f, uint8_t unchanged) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    const __m128i low = _mm_set1_epi16(static_cast<short>(f.multiplier & 0xFFFF));
    const __m128i high = _mm_set1_epi16(static_cast<short>(f.multiplier >> 16));
    const int rightShift = kShort ? f.shift : f.shift - 16;
    const int bias = kShort ? (1 << (f.shift - 1)) - 1 : 1 << (f.shift - 17);
    const __m128i biasLanes = _mm_set1_epi16(static_cast<short>(bias));
    const __m128i shift = _mm_cvtsi32_si128(rightShift);
    const __m128i unchangedLanes = _mm_set1_epi8(static_cast<char>(unchanged));

    // Eight bytes in 16-bit lanes, scaled (255 at most for bytes up to the largest).
    auto scale8 = [&](__m128i bytes) {
        if constexpr (kShort) {
            const __m128i product = _mm_mullo_epi16(bytes, low);
            const __m128i odd = _mm_and_si128(_mm_srl_epi16(product, shift), one);
            return _mm_srl_epi16(_mm_add_epi16(_mm_add_epi16(product, biasLanes), odd), shift);
        } else {
            const __m128i hi =
                _mm_add_epi16(_mm_mulhi_epu16(bytes, low), _mm_mullo_epi16(bytes, high));
            return _mm_srl_epi16(_mm_add_epi16(hi, biasLanes), shift);
        }
    };
    auto scale16 = [&](__m128i* at, __m128i bytes) {
        _mm_storeu_si128(at, _mm_packus_epi16(scale8(_mm_unpacklo_epi8(bytes, zero)),
                                              scale8(_mm_unpackhi_epi8(bytes, zero))));
    };

    const std::size_t steps = n / 64;
    for (std::size_t i = n; i > steps * 64;) {
        --i;
        buffer[i] = ScaleByte(buffer[i], f);
    }
    int misses = 0;                     // steps in a row that the test found to need scaling
    std::size_t blind = 0;              // steps still to scale without the test
    std::size_t blindRun = kBlindSteps; // the length of the next untested run
    bool afterBlind = false;            // the test is the first after an untested run
    for (std::size_t step = steps; step-- > 0;) {
        auto* at = reinterpret_cast<__m128i*>(buffer + step * 64);
        const __m128i b0 = _mm_loadu_si128(at);
        const __m128i b1 = _mm_loadu_si128(at + 1);
        const __m128i b2 = _mm_loadu_si128(at + 2);
        const __m128i b3 = _mm_loadu_si128(at + 3);
        if (blind > 0) {
            afterBlind = --blind == 0;
        } else {
            // Each byte less `unchanged`, at least 0: all 0 when no byte is above it.
            const __m128i above = _mm_or_si128(
                _mm_or_si128(_mm_subs_epu8(b0, unchangedLanes), _mm_subs_epu8(b1, unchangedLanes)),
                _mm_or_si128(_mm_subs_epu8(b2, unchangedLanes), _mm_subs_epu8(b3, unchangedLanes)));
            const bool skip = _mm_movemask_epi8(_mm_cmpeq_epi8(above, zero)) == 0xFFFF;
            if (afterBlind) {
                // Still failing right after an untested run: the next one is longer.
                blindRun = skip ? kBlindSteps : std::min(2 * blindRun, kLongestBlindRun);
                afterBlind = false;
            }
            if (skip) {
                misses = 0;
                continue;
            }
            if (++misses == kSkipMissRun) {
                misses = 0;
                blind = blindRun;
            }
        }
        scale16(at, b0);
        scale16(at + 1, b1);
        scale16(at + 2, b2);
        scale16(at + 3, b3);
    }
}
#endif

} // namespace

float NormaliseToPeak(uint8_t* buffer, int32_t frameSize, int32_t count, uint8_t peak) {
    if (frameSize <= 0 || count <= 0)
        return 1.0f;
    const std::size_t n = static_cast<std::size_t>(frameSize) * static_cast<std::size_t>(count);
    // The largest byte as FindMax finds it; its position is not needed here.
    const uint8_t max = LargestByte(buffer, n);
    if (max == 0)
        return 1.0f;
    const float factor = static_cast<float>(peak) / static_cast<float>(max);
    // A factor from 0 to 255: a shift from 16 (factor 255) to 31 (factor 1/255), or 24 for 0.
    const ExactFactor exact = ExactFactorOf(factor);
#if defined(__SSE2__)
    // The bytes from 0 up that the factor leaves as they are.
    uint8_t unchanged = 0;
    while (unchanged < max &&
           ScaleByte(static_cast<uint8_t>(unchanged + 1), exact) == unchanged + 1)
        ++unchanged;
    const ExactFactor shortest = Shortest(exact);
    if (shortest.shift >= 1 && shortest.shift <= 8) {
        ScaleBySse2<true>(buffer, n, shortest, unchanged);
        return factor;
    }
    if (exact.shift >= 17 && exact.shift <= 24) {
        ScaleBySse2<false>(buffer, n, exact, unchanged);
        return factor;
    }
#endif
    ScaleByTable(buffer, n, max, exact);
    return factor;
}

ImageInfo ImageInfo::Decode(const uint8_t* bytes) {
    ImageInfo info;
    info.Number = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    info.ColMin = bytes[2];
    info.ColMax = bytes[3];
    info.RowMin = bytes[4];
    info.RowMax = bytes[5];
    info.DataLength = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
    info.Depart_Image = static_cast<uint16_t>(bytes[10] | bytes[11] << 8);
    return info;
}

void ImageInfo::Encode(uint8_t* bytes) const {
    bytes[0] = static_cast<uint8_t>(Number);
    bytes[1] = static_cast<uint8_t>(Number >> 8);
    bytes[2] = ColMin;
    bytes[3] = ColMax;
    bytes[4] = RowMin;
    bytes[5] = RowMax;
    bytes[6] = static_cast<uint8_t>(DataLength);
    bytes[7] = static_cast<uint8_t>(DataLength >> 8);
    bytes[8] = 0;
    bytes[9] = 0;
    bytes[10] = static_cast<uint8_t>(Depart_Image);
    bytes[11] = static_cast<uint8_t>(Depart_Image >> 8);
}

int32_t ExtractImage(const ImageInfo& record, const uint8_t* data, std::size_t available,
                     int32_t imageIndex, const ImageGeometry& geometry, uint8_t* dest) {
    const std::size_t frameBytes =
        geometry.FrameSize > 0 ? static_cast<std::size_t>(geometry.FrameSize) : 0;
    if (frameBytes > 0)
        std::memset(dest, 0, frameBytes);

    if (record.RowMax < record.RowMin || record.ColMin > record.ColMax) {
        PlateLog(PlateFormat("%d: row min %d, row max %d, col min %d, col max %d", record.Number,
                             record.RowMin, record.RowMax, record.ColMin, record.ColMax));
        return -2;
    }

    int32_t result = 0;
    if (record.RowMax >= geometry.Rows)
        result = -3;
    if (record.ColMax >= geometry.Columns)
        result = -4;
    if (static_cast<int32_t>(record.DataLength) > geometry.FrameSize)
        result = -6;

    const int32_t expected =
        (record.RowMax - record.RowMin + 1) * (record.ColMax - record.ColMin + 1);
    const int32_t difference = static_cast<int32_t>(record.DataLength) - expected;
    if (difference != 0 && difference != -1)
        PlateLog("diff " + std::to_string(difference));

    if (result < 0) {
        PlateLog(PlateFormat("img %d Extract error %d", imageIndex, result));
        return result;
    }

    // The data block may end before this image's DataLength does: what is not there stays 0.
    // Row by row, each row's cells in one copy; a row that the data does not fill gets what is
    // left of it and is logged, and so is every row after it.
    const std::size_t limit = record.DataLength < available ? record.DataLength : available;
    const std::size_t width = static_cast<std::size_t>(record.ColMax - record.ColMin) + 1;
    std::size_t j = 0;
    for (std::size_t row = record.RowMin; row <= record.RowMax; ++row) {
        const std::size_t left = limit - j;
        const std::size_t cells = left < width ? left : width;
        const std::size_t first = geometry.Columns * row + record.ColMin;
        if (cells > 0 && first < frameBytes) {
            const std::size_t room = frameBytes - first;
            std::memcpy(dest + first, data + j, cells < room ? cells : room);
        }
        j += cells;
        if (cells < width)
            PlateLog("ExtractImage : index out of image");
    }
    return 1;
}

} // namespace reflash
