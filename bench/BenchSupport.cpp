/*
 * Makes the benchmarks' input and their measuring tools: foot-pressure images computed from an
 * index, buffers on pages of their own, resident-memory figures from /proc, and a started
 * driver-plate world. FootFrame draws one image through PressFoot; FootFrames lays such images
 * back to back, NoisyFootFrames passes them through AddNoise, and FootImage crops one to its
 * loaded cells. AddNoise and FootImage both take a cell of 0 as untouched, so a pressed cell must
 * never be 0. Nothing depends on the time or an outside random source, so the same index or count
 * gives the same bytes on every run.
 */
#include "BenchSupport.h"

#include "app/globales.h"
#include "driverplate/DriverPlateDiscovery.h"
#include "driverplate/HPCounter64.h"
#include "driverplate/Quill.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>
#include <utility>

namespace reflash::bench {

namespace {

constexpr std::size_t kPage = 4096;

uint8_t* PageAligned(std::size_t size) {
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 8192 stays 8192, 8193 becomes 12288. A size of 0 counts as 1 and still gets a page.
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + kPage - 1) / kPage * kPage;
    auto* bytes = static_cast<uint8_t*>(std::aligned_alloc(kPage, rounded));
    if (bytes == nullptr)
        throw std::bad_alloc();
    return bytes;
}

} // namespace

PageBytes::PageBytes(std::size_t size, uint8_t fill) : bytes_(PageAligned(size)), size_(size) {
    std::memset(bytes_.get(), fill, size_);
}

PageBytes::PageBytes(const std::vector<uint8_t>& bytes)
    : bytes_(PageAligned(bytes.size())), size_(bytes.size()) {
    std::memcpy(bytes_.get(), bytes.data(), size_);
}

PageBytes::PageBytes(const PageBytes& other)
    : bytes_(PageAligned(other.size_)), size_(other.size_) {
    std::memcpy(bytes_.get(), other.data(), size_);
}

PageBytes& PageBytes::operator=(const PageBytes& other) {
    if (this != &other) {
        // The copy is made before anything here changes, so a failed allocation leaves this object
        // as it was. After the swaps, the old buffer is freed with `copy`.
        PageBytes copy(other);
        std::swap(bytes_, copy.bytes_);
        std::swap(size_, copy.size_);
    }
    return *this;
}

bool PageBytes::operator==(const PageBytes& other) const {
    // The sizes are compared first, so memcmp never reads past the shorter buffer.
    return size_ == other.size_ && std::memcmp(data(), other.data(), size_) == 0;
}

std::size_t ResidentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return 0;
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    if (read != 2)
        return 0;
    // statm counts in pages, its second field being the resident ones: 2500 pages of 4096 bytes
    // are 10,240,000 bytes.
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t PeakResidentBytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return 0;
    char line[256];
    unsigned long kilobytes = 0;
    // Lines other than VmHWM leave `kilobytes` at 0, so a status without that line gives 0.
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "VmHWM: %lu kB", &kilobytes) == 1)
            break;
    std::fclose(status);
    return static_cast<std::size_t>(kilobytes) * 1024;
}

void ResetPeakResident() {
    std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
    if (refs == nullptr)
        return;
    std::fputs("5", refs);
    // The text is buffered until here; closing the file is what hands it to the kernel.
    std::fclose(refs);
}

namespace {

// A bump of height 1 at u = centre, `width` wide at half height.
double Bump(double u, double centre, double width) {
    const double d = (u - centre) / width;
    // 0.693 is about ln 2, so the value is one half where u lies `width` from the centre, and one
    // sixteenth at twice that.
    return std::exp(-0.693 * d * d);
}

// Presses one foot into `frame`: heel at column `heel`, toes 29 columns further on, centred on
// row `row`. Only the part of the sole from u0 to u1 (0 heel, 1 toes) touches the plate.
void PressFoot(std::vector<uint8_t>& frame, int heel, int row, double u0, double u1, double peak) {
    constexpr int kLength = 29;
    for (int column = heel; column <= heel + kLength && column < kColumns; ++column) {
        const double u = static_cast<double>(column - heel) / kLength;
        if (u < u0 || u > u1)
            continue;
        // Narrow at the heel and the arch, widest across the ball of the foot.
        const double halfWidth = 3.5 + 2.5 * Bump(u, 0.72, 0.35) + 0.8 * Bump(u, 0.1, 0.2);
        const double load = 0.25 + 0.75 * std::max({Bump(u, 0.1, 0.18), Bump(u, 0.72, 0.2),
                                                    0.6 * Bump(u, 0.95, 0.08)});
        // The half width reaches about 6 at most, so seven rows each way cover the whole sole.
        for (int r = row - 7; r <= row + 7; ++r) {
            if (r < 0 || r >= kRows)
                continue;
            const double across = (r - row) / halfWidth;
            if (std::fabs(across) > 1.0)
                continue;
            // Pressure falls from the full load on the centre row to 40 % of it at the sole's
            // edge.
            const double value = peak * load * (1.0 - 0.6 * across * across);
            uint8_t& cell = frame[static_cast<std::size_t>(r * kColumns + column)];
            cell = static_cast<uint8_t>(std::clamp(std::lround(value), 1L, 255L));
        }
    }
}

} // namespace

std::vector<uint8_t> FootFrame(int index) {
    std::vector<uint8_t> frame(static_cast<std::size_t>(kFrameSize), 0);
    // The peak runs from 150 to 229: image 1 has 187, image 3 has 150 + 111 % 80 = 181.
    const double peak = 150.0 + (index * 37) % 80;
    const int step = index / 8;
    // Each step of eight images moves the heel 12 columns on, wrapping within 90: step 7 starts at
    // column 88, step 8 at 10. The furthest toes, 3 + 29 columns past 88, still fit on the plate.
    const int heel = 4 + (step * 12) % 90;
    if (index % 8 == 7) {
        PressFoot(frame, heel, 21, 0.0, 1.0, peak);
        PressFoot(frame, heel + 3, 43, 0.0, 1.0, peak * 0.9);
        return frame;
    }
    // Heel strike, the foot flat, push-off: the part of the sole in contact moves forward.
    const int phase = index % 8;
    // Phase 0 presses the sole from 0 to 0.3, phase 3 all of it, phase 6 only from 0.66 to 1.
    const double u0 = std::max(0.0, (phase - 3) * 0.22);
    const double u1 = std::min(1.0, 0.3 + phase * 0.25);
    PressFoot(frame, heel, step % 2 == 0 ? 21 : 43, u0, u1, peak);
    return frame;
}

PageBytes FootFrames(int count) {
    PageBytes frames(static_cast<std::size_t>(count) * kFrameSize);
    for (int i = 0; i < count; ++i) {
        const std::vector<uint8_t> frame = FootFrame(i);
        std::memcpy(frames.data() + static_cast<std::size_t>(i) * kFrameSize, frame.data(),
                    frame.size());
    }
    return frames;
}

PageBytes NoisyFootFrames(int count) {
    PageBytes frames = FootFrames(count);
    AddNoise(frames);
    return frames;
}

void AddNoise(PageBytes& frames) {
    uint32_t state = 2024;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The generator advances for loaded cells too, so the draw at a position does not depend
        // on the image.
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so they are dropped.
        const uint32_t draw = state >> 8; // 24 bits
        // The remainder decides whether a cell gets noise, the quotient how much: a draw of 20150
        // leaves 150, below 200, and gives 1 + 2 % 3 = 3.
        if (frames.data()[i] == 0 && draw % 10000 < 200)
            frames.data()[i] = static_cast<uint8_t>(1 + (draw / 10000) % 3);
    }
}

VirtualPlateImage FootImage(int index) {
    const std::vector<uint8_t> frame = FootFrame(index);
    // The limits start inside out, so the first loaded cell sets all four; rowMax still at -1
    // means that there was none.
    int rowMin = kRows, rowMax = -1, colMin = kColumns, colMax = -1;
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kColumns; ++c)
            if (frame[static_cast<std::size_t>(r * kColumns + c)] != 0) {
                rowMin = std::min(rowMin, r);
                rowMax = std::max(rowMax, r);
                colMin = std::min(colMin, c);
                colMax = std::max(colMax, c);
            }
    VirtualPlateImage image;
    image.number = static_cast<uint16_t>(index + 1);
    image.departImage = 1;
    if (rowMax < 0) { // nothing pressed: a one-cell box
        rowMin = rowMax = colMin = colMax = 0;
    }
    image.rowMin = static_cast<uint8_t>(rowMin);
    image.rowMax = static_cast<uint8_t>(rowMax);
    image.colMin = static_cast<uint8_t>(colMin);
    image.colMax = static_cast<uint8_t>(colMax);
    for (int r = rowMin; r <= rowMax; ++r)
        for (int c = colMin; c <= colMax; ++c)
            image.cells.push_back(frame[static_cast<std::size_t>(r * kColumns + c)]);
    return image;
}

std::vector<VirtualPlateImage> FootImages(int count) {
    std::vector<VirtualPlateImage> images;
    images.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        images.push_back(FootImage(i));
    return images;
}

namespace {

VirtualDriverPlate PlateOf128Columns() {
    VirtualDriverPlate plate = VirtualDriverPlate::OfType('T');
    plate.eeprom[1] = kColumns / 64; // blocks of 64 columns
    plate.eeprom[2] = 2;             // large size class: the doubled block limits
    plate.state = 2;                 // measuring
    plate.imagesWaiting = 1;
    return plate;
}

} // namespace

// ports_ is the last member, so the clock, shell and host it points to exist before it and outlive
// it. The ports are in place before the modules start here and until the destructor has stopped
// them.
DriverPlateWorld::DriverPlateWorld() : ports_(Ports{&clock, &shell, nullptr, &host}) {
    globales::Start("/nowhere/reflash");
    DriverPlateDiscovery::Start();
    HPCounter64::Start();
    Quill::Start();
    // The benchmarks look at no call; a short log keeps the host's own bookkeeping small.
    host.SetLogCapacity(16);
    host.AddPlate(PlateOf128Columns());
}

DriverPlateWorld::~DriverPlateWorld() {
    Quill::Stop();
    HPCounter64::Stop();
    globales::Stop();
}

} // namespace reflash::bench
