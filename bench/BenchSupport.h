#pragma once
// What the benchmarks share: the image shape of a 128-column driver plate, foot-pressure images
// to work on, the resident size of the process, a driver-plate world on the virtual clock, and
// the registration of each group of benchmarks.
#include "app/ReflashView.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "virtual/VirtualClock.h"
#include "virtual/VirtualDriverPlate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace reflash::bench {

// A driver plate of two blocks of 64 columns: 64 rows of 128 cells.
constexpr uint16_t kRows = 64;
constexpr uint16_t kColumns = 128;
constexpr int32_t kFrameSize = kRows * kColumns;

// Bytes that start on a page of their own. Every buffer of the speed benchmarks is one, so that
// any two of them lie as two large blocks do. A destination a few bytes past its source modulo
// the page size makes memcpy several times slower on some processors, which would flatter
// whatever is compared with it.
class PageBytes {
public:
    explicit PageBytes(std::size_t size, uint8_t fill = 0);
    explicit PageBytes(const std::vector<uint8_t>& bytes);
    PageBytes(const PageBytes& other);
    PageBytes& operator=(const PageBytes& other);

    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool operator==(const PageBytes& other) const;

private:
    struct Free {
        void operator()(uint8_t* bytes) const { std::free(bytes); }
    };
    std::unique_ptr<uint8_t, Free> bytes_;
    std::size_t size_;
};

// Bytes of this process that are resident in memory now, from /proc/self/statm; 0 when that
// cannot be read.
std::size_t ResidentBytes();
// The process's peak resident bytes (VmHWM), since it started or since ResetPeakResident; 0
// when the system does not tell.
std::size_t PeakResidentBytes();
// Starts the peak afresh from what is resident now (Linux: 5 into /proc/self/clear_refs), so
// that what earlier benchmarks held does not hide what the next one adds.
void ResetPeakResident();

// Image `index` of a walk across the plate, kFrameSize bytes row by row: one foot rolling from
// heel to toe, and every eighth image both feet standing. Pressures run up to about 230; cells
// outside the feet are 0.
std::vector<uint8_t> FootFrame(int index);

// `count` such images back to back.
PageBytes FootFrames(int count);

// The same images with the low-level noise that real plates show: 2 % of the cells outside the
// feet at 1 to 3, spread at random (the same spread on every run).
PageBytes NoisyFootFrames(int count);
// That noise added to any images.
void AddNoise(PageBytes& frames);

// Image `index` as a plate sends it: the bounding box of its loaded cells and their bytes, row
// by row; numbered index + 1, all of one transfer with start value 1.
VirtualPlateImage FootImage(int index);
std::vector<VirtualPlateImage> FootImages(int count);

// The driver-plate code's world, on the virtual clock so that the pauses of an open cost no
// time: a recording shell, a driver host with one plate of 128 columns (type 'T', large size
// class, holding images), the modules started, the ports installed for the object's lifetime.
class DriverPlateWorld {
public:
    DriverPlateWorld();
    ~DriverPlateWorld();
    DriverPlateWorld(const DriverPlateWorld&) = delete;
    DriverPlateWorld& operator=(const DriverPlateWorld&) = delete;

    VirtualClock clock;
    RecordingShell shell;
    VirtualDriverPlateHost host;

private:
    ScopedPorts ports_;
};

// The window's view with nothing behind it: the reset road's benchmarks click "Raz " without a
// window.
class SilentView final : public ReflashView {
public:
    void SetCaption(const std::string&) override {}
    void SetControlVisible(Control, bool) override {}
    bool IsControlVisible(Control) const override { return true; }
    void ClearMemo() override {}
    void AddMemoLine(const std::string&) override {}
    int UpDownPosition() const override { return 3; }
    void SetRazEnabled(bool) override {}
    void CloseWindow() override {}
};

// Each group registers its benchmarks; main registers them in the order they are to run.
void RegisterMemoryBenchmarks();
void RegisterImageBenchmarks();
void RegisterTransferBenchmarks();
void RegisterResetRoadBenchmarks();
void RegisterStationBenchmarks();
void RegisterListBenchmarks();
void RegisterJobsBenchmarks();
void RegisterForwardBenchmarks();
void RegisterRecordBenchmarks();
// Under umockdev-wrapper only: the others run without it.
void RegisterUsbBenchmarks();

} // namespace reflash::bench
