#include "driverplate/ImageBuffers.h"

#include "driverplate/DriverPlateLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace reflash {

BufferMax FindMax(const uint8_t* buffer, std::size_t n) {
    // The largest value first, in blocks of a fixed length that the compiler turns into vector
    // code; then its first position, which memchr finds as fast.
    constexpr std::size_t kBlock = 64;
    uint8_t value = 0;
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        uint8_t block = 0;
        for (std::size_t j = 0; j < kBlock; ++j)
            block = std::max(block, buffer[i + j]);
        value = std::max(value, block);
    }
    for (; i < n; ++i)
        value = std::max(value, buffer[i]);
    if (value == 0)
        return BufferMax{0, 0};
    const auto* first = static_cast<const uint8_t*>(std::memchr(buffer, value, n));
    return BufferMax{value, static_cast<std::size_t>(first - buffer)};
}

double RoundHalfEven(double value) {
    const double below = std::floor(value);
    const double fraction = value - below;
    if (fraction > 0.5)
        return below + 1.0;
    if (fraction < 0.5)
        return below;
    return std::fmod(below, 2.0) == 0.0 ? below : below + 1.0;
}

float NormaliseToPeak(uint8_t* buffer, int32_t frameSize, int32_t count, uint8_t peak) {
    if (frameSize <= 0 || count <= 0)
        return 1.0f;
    const std::size_t n = static_cast<std::size_t>(frameSize) * static_cast<std::size_t>(count);
    const BufferMax max = FindMax(buffer, n);
    if (max.value == 0)
        return 1.0f;
    const float factor = static_cast<float>(peak) / static_cast<float>(max.value);
    // Each byte value up to the largest scaled once (no byte is above it); the bytes are then
    // looked up.
    uint8_t scaledOf[256];
    for (int b = 0; b <= max.value; ++b) {
        // A byte times a single-precision factor is exact in double precision.
        const double scaled = RoundHalfEven(static_cast<double>(b) * factor);
        scaledOf[b] = scaled > 255.0 ? uint8_t{255} : static_cast<uint8_t>(scaled);
    }
    // 0 stays 0: eight cells at 0 (most of an image lies outside the feet) need no write.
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
    const std::size_t limit = record.DataLength < available ? record.DataLength : available;
    std::size_t j = 0;
    for (std::size_t row = record.RowMin; row <= record.RowMax; ++row) {
        for (std::size_t column = record.ColMin; column <= record.ColMax; ++column) {
            if (j >= limit) {
                PlateLog("ExtractImage : index out of image");
                break;
            }
            const std::size_t cell = geometry.Columns * row + column;
            if (cell < frameBytes)
                dest[cell] = data[j];
            ++j;
        }
    }
    return 1;
}

} // namespace reflash
