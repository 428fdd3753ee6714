#include "driverplate/ImageBuffers.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "support/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace reflash {
namespace {

using test::Bytes;

TEST(DriverImageTest, FindMaxLargestByteAndItsFirstPosition) {
    struct Case {
        Bytes bytes;
        std::size_t n;
        uint8_t value;
        std::size_t position;
    };
    const Case cases[] = {
        {{0, 0, 0}, 3, 0, 0},
        {{3, 9, 1, 9, 2}, 5, 9, 1}, // a later equal byte does not replace the first
        {{1, 2, 3, 4, 255}, 5, 255, 4},
        {{1, 7, 3, 200}, 3, 7, 1}, // bytes from n on are not looked at
        {{42}, 1, 42, 0},
    };
    for (const Case& c : cases) {
        const BufferMax max = FindMax(c.bytes.data(), c.n);
        EXPECT_EQ(max.value, c.value);
        EXPECT_EQ(max.position, c.position);
    }
}

TEST(DriverImageTest, NormaliseToPeakScalesToThePeakRoundingHalvesToEven) {
    struct Case {
        Bytes bytes;
        uint8_t peak;
        float factor;
        Bytes scaled;
    };
    const Case cases[] = {
        {{0, 1, 2}, 255, 127.5f, {0, 128, 255}},
        {{1, 3}, 255, 85.0f, {85, 255}},
        // 42.5, 127.5 and 212.5: halves go to the even neighbour, down as often as up.
        {{1, 3, 5, 6}, 255, 42.5f, {42, 128, 212, 255}},
        {{1, 3, 5, 200}, 100, 0.5f, {0, 2, 2, 100}},
        {{1, 16, 32, 33, 64}, 255, 255.0f / 64, {4, 64, 128, 131, 255}},
    };
    for (const Case& c : cases) {
        Bytes buffer = c.bytes;
        EXPECT_EQ(NormaliseToPeak(buffer.data(), static_cast<int32_t>(buffer.size()), 1, c.peak),
                  c.factor);
        EXPECT_EQ(buffer, c.scaled);
    }
}

TEST(DriverImageTest, NormaliseToPeakScalesEveryImageOfTheBufferByTheirCommonPeak) {
    Bytes buffer = {1, 2, 0, 4, 99, 99}; // two images of 2 bytes; the last 2 bytes are not in
    EXPECT_EQ(NormaliseToPeak(buffer.data(), 2, 2, 255), 63.75f);
    EXPECT_EQ(buffer, (Bytes{64, 128, 0, 255, 99, 99}));
}

// The fast paths (whole blocks, runs of zero cells) against the plain per-byte definition, on
// buffers large enough to take them, sparse as images are and dense, with their edges at every
// alignment.
TEST(DriverImageTest, LargeBuffersGiveWhatThePerByteDefinitionGives) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = random() % 1500;
        const unsigned density = round % 3 == 0 ? 100 : 5; // percent of cells not 0
        Bytes bytes(n);
        for (uint8_t& b : bytes)
            b = random() % 100 < density ? static_cast<uint8_t>(random() % 256) : 0;
        if (round % 3 == 2) {
            // Low-level noise: a few cells at 1 to 4, which a factor near 1 leaves as they are,
            // and seldom a loaded one.
            for (uint8_t& b : bytes) {
                const unsigned draw = random() % 1000;
                b = draw < 30 ? static_cast<uint8_t>(1 + draw % 4)
                              : (draw < 32 ? static_cast<uint8_t>(random() % 256) : 0);
            }
        }
        SCOPED_TRACE("n " + std::to_string(n) + ", round " + std::to_string(round));

        uint8_t max = 0;
        std::size_t position = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (bytes[i] > max) {
                max = bytes[i];
                position = i;
            }
        const BufferMax found = FindMax(bytes.data(), n);
        EXPECT_EQ(found.value, max);
        EXPECT_EQ(found.position, position);

        // A peak near the largest byte for the noise, so that the factor is near 1.
        const int near =
            std::clamp(static_cast<int>(max) + static_cast<int>(random() % 9) - 4, 0, 255);
        const uint8_t peak = static_cast<uint8_t>(round % 3 == 2 ? near : random() % 256);
        Bytes expected = bytes;
        if (max != 0) {
            const float factor = static_cast<float>(peak) / static_cast<float>(max);
            for (uint8_t& b : expected) {
                const double scaled = std::nearbyint(static_cast<double>(b) * factor);
                b = scaled > 255.0 ? 255 : static_cast<uint8_t>(scaled);
            }
        }
        NormaliseToPeak(bytes.data(), static_cast<int32_t>(n), 1, peak);
        EXPECT_EQ(bytes, expected);
    }
}

// Buffers large enough for the scaler to stop testing steps where the test keeps failing, in
// runs that double up to their longest: every step of those runs must still be scaled.
TEST(DriverImageTest, LongUntestedRunsOfLargeBuffersAreScaledToo) {
    std::mt19937 random(11);
    const struct {
        std::size_t n;
        unsigned loadedPerMille; // the rest is low-level noise at 1 to 4, and zeros
    } cases[] = {{8 * 1024, 1000}, {64 * 1024, 1000}, {64 * 1024 + 37, 300}, {200 * 1024, 60}};
    for (const auto& c : cases) {
        for (const uint8_t peak : {uint8_t{255}, uint8_t{100}, uint8_t{37}}) {
            SCOPED_TRACE("n " + std::to_string(c.n) + ", peak " + std::to_string(peak));
            Bytes bytes(c.n);
            for (uint8_t& b : bytes) {
                const unsigned draw = random() % 1000;
                b = draw < c.loadedPerMille ? static_cast<uint8_t>(random() % 200)
                                            : static_cast<uint8_t>(draw % 5);
            }
            const uint8_t max = *std::max_element(bytes.begin(), bytes.end());
            const float factor = static_cast<float>(peak) / static_cast<float>(max);
            Bytes expected = bytes;
            for (uint8_t& b : expected) {
                const double scaled = std::nearbyint(static_cast<double>(b) * factor);
                b = scaled > 255.0 ? 255 : static_cast<uint8_t>(scaled);
            }
            NormaliseToPeak(bytes.data(), static_cast<int32_t>(c.n), 1, peak);
            ASSERT_TRUE(bytes == expected);
        }
    }
}

// Every pair of largest byte and peak, with every byte value up to the largest at several
// positions of the whole blocks and in the tail: the rounding of the fast paths is exact
// wherever the per-byte definition meets a half.
TEST(DriverImageTest, EveryLargestByteAndPeakRoundsAsThePerByteDefinition) {
    for (int max = 1; max <= 255; ++max) {
        // Every value once in rising order, then some again in another order up to the tail.
        const std::size_t values = static_cast<std::size_t>(max) + 1;
        const std::size_t n = values + 71; // a whole block of 64 at least, and a tail
        Bytes pristine(n);
        for (std::size_t i = 0; i < n; ++i)
            pristine[i] = static_cast<uint8_t>(i < values ? i : (i * 7) % values);
        for (int peak = 0; peak <= 255; ++peak) {
            const float factor = static_cast<float>(peak) / static_cast<float>(max);
            uint8_t scaledOf[256];
            for (int b = 0; b <= max; ++b) {
                const double scaled = std::nearbyint(static_cast<double>(b) * factor);
                scaledOf[b] = scaled > 255.0 ? 255 : static_cast<uint8_t>(scaled);
            }
            Bytes expected(n);
            for (std::size_t i = 0; i < n; ++i)
                expected[i] = scaledOf[pristine[i]];
            Bytes buffer = pristine;
            ASSERT_EQ(NormaliseToPeak(buffer.data(), static_cast<int32_t>(n), 1,
                                      static_cast<uint8_t>(peak)),
                      factor);
            ASSERT_TRUE(buffer == expected) << "largest " << max << ", peak " << peak;
        }
    }
}

TEST(DriverImageTest, NormaliseToPeakAllZeroChangesNothing) {
    Bytes buffer(8, 0);
    EXPECT_EQ(NormaliseToPeak(buffer.data(), 4, 2, 255), 1.0f);
    EXPECT_EQ(buffer, Bytes(8, 0));
}

// Unpacking an image's bounding box into a 64 x 8 frame.
class DriverImageExtractTest : public ::testing::Test {
protected:
    static constexpr uint16_t kRows = 64;
    static constexpr uint16_t kColumns = 8;

    DriverImageExtractTest() : ports_(Ports{nullptr, &shell_, nullptr, nullptr}) {}

    // The record of image `number` with a bounding box and a data length.
    static ImageInfo Box(uint8_t rowMin, uint8_t rowMax, uint8_t colMin, uint8_t colMax,
                         uint16_t length, uint16_t number = 7) {
        ImageInfo info;
        info.Number = number;
        info.RowMin = rowMin;
        info.RowMax = rowMax;
        info.ColMin = colMin;
        info.ColMax = colMax;
        info.DataLength = length;
        return info;
    }

    // Runs the unpacking into a frame that starts full of 0xEE, with `available` bytes 1, 2, ...
    // of data, held in a block of exactly that size so that a read beyond it is caught.
    int32_t Extract(const ImageInfo& info, std::size_t available, int32_t imageIndex = 0) {
        data_.resize(available);
        for (std::size_t i = 0; i < available; ++i)
            data_[i] = static_cast<uint8_t>(i + 1);
        data_.shrink_to_fit();
        frame_.assign(kRows * kColumns, 0xEE);
        frame_.shrink_to_fit();
        return ExtractImage(info, data_.data(), available, imageIndex,
                            ImageGeometry{kRows, kColumns, kRows * kColumns}, frame_.data());
    }

    uint8_t Cell(int row, int column) const { return frame_[kColumns * row + column]; }
    int CountLines(const std::string& text) const {
        int count = 0;
        for (const std::string& line : shell_.DebugLines())
            count += line == text;
        return count;
    }
    std::size_t NonZeroCells() const {
        std::size_t count = 0;
        for (uint8_t cell : frame_)
            count += cell != 0;
        return count;
    }

    RecordingShell shell_;
    ScopedPorts ports_;
    Bytes data_;
    Bytes frame_;
};

TEST_F(DriverImageExtractTest, AWholeBoxFillsItsCellsRowByRowSilently) {
    EXPECT_EQ(Extract(Box(2, 4, 4, 7, 12), 12), 1);
    EXPECT_TRUE(shell_.DebugLines().empty());
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(Cell(2 + r, 4 + c), 4 * r + c + 1) << r << "," << c;
    EXPECT_EQ(NonZeroCells(), 12u); // everything outside the box is 0
}

TEST_F(DriverImageExtractTest, OneByteShortIsAcceptedAndLeavesTheLastCellZero) {
    EXPECT_EQ(Extract(Box(2, 4, 4, 7, 11), 11), 1);
    EXPECT_EQ(shell_.DebugLines(), std::vector<std::string>{"ExtractImage : index out of image"});
    EXPECT_EQ(Cell(4, 6), 11);
    EXPECT_EQ(Cell(4, 7), 0);
    EXPECT_EQ(NonZeroCells(), 11u);
}

TEST_F(DriverImageExtractTest, TooShortLogsTheDifferenceAndOnceForEachRowLeftUnfilled) {
    EXPECT_EQ(Extract(Box(2, 4, 4, 7, 6), 6), 1);
    EXPECT_EQ(shell_.DebugLines(),
              (std::vector<std::string>{"diff -6", "ExtractImage : index out of image",
                                        "ExtractImage : index out of image"}));
    EXPECT_EQ(Cell(3, 5), 6);
    EXPECT_EQ(NonZeroCells(), 6u);

    shell_.ClearDebugLines();
    EXPECT_EQ(Extract(Box(2, 4, 4, 7, 10), 10), 1);
    EXPECT_EQ(CountLines("diff -2"), 1);
    EXPECT_EQ(CountLines("ExtractImage : index out of image"), 1);
}

// Data that ends anywhere in a box of 3 rows of 4: the cells up to there are filled in order,
// the rest stay 0, and each row not filled to its end is logged once, also when the data ends
// exactly at the end of the row before it.
TEST_F(DriverImageExtractTest, DataEndingAnywhereFillsUpToThereAndLogsEachRowNotFilled) {
    const struct {
        std::size_t available;
        int lines;
    } cases[] = {{0, 3}, {1, 3}, {3, 3},  {4, 2},  {5, 2}, {7, 2},
                 {8, 1}, {9, 1}, {11, 1}, {12, 0}, {13, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.available);
        shell_.ClearDebugLines();
        EXPECT_EQ(Extract(Box(2, 4, 4, 7, 12), c.available), 1);
        EXPECT_EQ(CountLines("ExtractImage : index out of image"), c.lines);
        EXPECT_EQ(static_cast<int>(shell_.DebugLines().size()), c.lines);
        for (std::size_t cell = 0; cell < 12; ++cell) {
            const int expected = cell < c.available ? static_cast<int>(cell) + 1 : 0;
            EXPECT_EQ(Cell(2 + static_cast<int>(cell / 4), 4 + static_cast<int>(cell % 4)),
                      expected)
                << cell;
        }
        EXPECT_EQ(NonZeroCells(), std::min<std::size_t>(c.available, 12));
    }
}

TEST_F(DriverImageExtractTest, ALongerLengthIsLoggedAndOnlyTheBoxIsFilled) {
    EXPECT_EQ(Extract(Box(0, 0, 0, 1, 5), 5), 1);
    EXPECT_EQ(shell_.DebugLines(), std::vector<std::string>{"diff 3"});
    EXPECT_EQ(NonZeroCells(), 2u);
}

TEST_F(DriverImageExtractTest, DataThatEndsBeforeTheLengthIsNeverReadBeyond) {
    // The record claims 12 bytes, the data block holds 5 more from here.
    EXPECT_EQ(Extract(Box(2, 4, 4, 7, 12), 5), 1);
    EXPECT_EQ(CountLines("ExtractImage : index out of image"), 2); // rows 3 and 4
    EXPECT_EQ(Cell(3, 4), 5);
    EXPECT_EQ(NonZeroCells(), 5u);

    shell_.ClearDebugLines();
    EXPECT_EQ(Extract(Box(0, 1, 0, 1, 4), 0), 1);
    EXPECT_EQ(CountLines("ExtractImage : index out of image"), 2);
    EXPECT_EQ(NonZeroCells(), 0u);
}

TEST_F(DriverImageExtractTest, BadBoundsAreLoggedAndLeaveTheFrameZero) {
    struct Case {
        ImageInfo info;
        int32_t result;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {Box(10, 9, 1, 2, 0, 300), -2, {"300: row min 10, row max 9, col min 1, col max 2"}},
        {Box(1, 2, 5, 4, 0, 301), -2, {"301: row min 1, row max 2, col min 5, col max 4"}},
        {Box(63, 64, 0, 0, 2), -3, {"img 3 Extract error -3"}},
        {Box(0, 0, 7, 8, 2), -4, {"img 3 Extract error -4"}},
        {Box(63, 64, 7, 8, 4), -4, {"img 3 Extract error -4"}}, // the last check stands
        {Box(0, 63, 0, 7, 513), -6, {"diff 1", "img 3 Extract error -6"}},
        {Box(0, 64, 0, 8, 513), -6, {"diff -72", "img 3 Extract error -6"}},
    };
    for (const Case& c : cases) {
        shell_.ClearDebugLines();
        EXPECT_EQ(Extract(c.info, c.info.DataLength, 3), c.result);
        EXPECT_EQ(shell_.DebugLines(), c.lines);
        EXPECT_EQ(NonZeroCells(), 0u);
    }
}

TEST(DriverImageTest, ImageInfoDecodesTheLittleEndianRecord) {
    const uint8_t bytes[12] = {0x02, 0x01, 3, 9, 4, 60, 0x2C, 0x01, 0xAA, 0xBB, 0x34, 0x12};
    const ImageInfo info = ImageInfo::Decode(bytes);
    EXPECT_EQ(info.Number, 258);
    EXPECT_EQ(info.ColMin, 3);
    EXPECT_EQ(info.ColMax, 9);
    EXPECT_EQ(info.RowMin, 4);
    EXPECT_EQ(info.RowMax, 60);
    EXPECT_EQ(info.DataLength, 300);
    EXPECT_EQ(info.Depart_Image, 0x1234);
    uint8_t encoded[12];
    info.Encode(encoded);
    EXPECT_EQ(ImageInfo::Decode(encoded).Depart_Image, 0x1234);
    EXPECT_EQ(encoded[8], 0); // reserved
}

} // namespace
} // namespace reflash
