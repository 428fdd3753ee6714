#pragma once
#include <cstddef>
#include <cstdint>

namespace reflash {

// The largest byte of a buffer and the position of its first occurrence.
struct BufferMax {
    uint8_t value;
    std::size_t position;
};

// Scans bytes 0 to n - 1. A later byte equal to the largest does not replace it; with every byte 0
// (or n 0) the result is value 0 at position 0.
BufferMax FindMax(const uint8_t* buffer, std::size_t n);

// Scales frameSize x count bytes so that their largest byte becomes `peak`: each byte b becomes
// b x factor rounded (halves to even), 255 at most. Returns the factor, peak / largest byte in
// single precision; with every byte 0 (or no bytes) nothing changes and the factor is 1.0. The
// rounding is exact and independent of the floating-point environment: the same bytes on every
// build.
float NormaliseToPeak(uint8_t* buffer, int32_t frameSize, int32_t count, uint8_t peak);

// One record of a driver plate's info block: 12 bytes, little-endian.
struct ImageInfo {
    static constexpr std::size_t kBytes = 12;

    uint16_t Number = 0;       // image number
    uint8_t ColMin = 0;        // first column of the bounding box
    uint8_t ColMax = 0;        // last column of the bounding box
    uint8_t RowMin = 0;        // first row of the bounding box
    uint8_t RowMax = 0;        // last row of the bounding box
    uint16_t DataLength = 0;   // bytes of this image in the data block
    uint16_t Depart_Image = 0; // start-image value, the same for every image of one transfer

    // Decodes the record at `bytes` (kBytes of them; bytes 8 and 9 are reserved and not read).
    static ImageInfo Decode(const uint8_t* bytes);
    // The record as the plate sends it; the reserved bytes are 0.
    void Encode(uint8_t* bytes) const;
};

// The image shape of one connection: FrameSize bytes, row by row, Columns bytes per row.
struct ImageGeometry {
    uint16_t Rows = 0;
    uint16_t Columns = 0;
    int32_t FrameSize = 0;
};

// Unpacks one image from its bounding-box bytes into `dest`, FrameSize bytes that are set to 0
// first; cell (row r, column c) is byte Columns x r + c. `data` points at the image's bytes in
// the data block, of which `available` remain before the block ends: the copy never reads past
// them, whatever DataLength says, and never writes past FrameSize. `imageIndex` only names the
// image in the log. Returns 1, or -2 (bounds reversed), -3 (RowMax beyond Rows), -4 (ColMax
// beyond Columns), -6 (DataLength above FrameSize), the last of -3, -4, -6 that holds.
int32_t ExtractImage(const ImageInfo& record, const uint8_t* data, std::size_t available,
                     int32_t imageIndex, const ImageGeometry& geometry, uint8_t* dest);

} // namespace reflash
