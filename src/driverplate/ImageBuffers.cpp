#include "driverplate/ImageBuffers.h"

#include "driverplate/DriverPlateLog.h"

#include <cmath>
#include <cstring>
#include <string>

namespace reflash {

BufferMax FindMax(const uint8_t* buffer, std::size_t n) {
    BufferMax result{0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        if (buffer[i] > result.value) {
            result.value = buffer[i];
            result.position = i;
        }
    }
    return result;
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
    for (std::size_t i = 0; i < n; ++i) {
        // A byte times a single-precision factor is exact in double precision.
        const double scaled = RoundHalfEven(static_cast<double>(buffer[i]) * factor);
        buffer[i] = scaled > 255.0 ? uint8_t{255} : static_cast<uint8_t>(scaled);
    }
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
