// kvGetImage on a virtual driver plate whose status, counters, info block and data block come
// from the fuzzer's bytes, with the pipes delivering them whole, short, unpadded or with more
// after them, in reads of any size and with empty reads in between.
//
// Input:
//   byte 0  bit 0 DoubleSize, bit 1 NormaliseImages, bit 2 the connection has its image lock,
//           bits 3-4 blocks of 64 columns minus 1, bit 5 the status request is rejected,
//           bit 6 the counters request is rejected
//   byte 1  mode                    byte 2  count: the byte as signed, divided by 8 (-16..15)
//   3-4     state word              5-6     images waiting
//   byte 7  how the counters announce the info (bits 0-1) and data (bits 2-3) block sizes:
//           0 the block's size, 1 that plus a signed byte, 2 a signed 16-bit word, 3 a 32-bit
//           word; how much of the info (bits 4-5) and data (bits 6-7) block reaches its pipe:
//           0 the block padded to 256, 1 that less a byte's worth, 2 the block unpadded,
//           3 the padded block and 256 x a byte more zeros
//   byte 8  bits 0-1 the bytes one read delivers at most (no limit, 97, 256, 5000); bits 2-4
//           and 5-7: twice that many empty reads first on the info and on the data pipe
//   then the parameters that those choices take, in that order (info size, data size, info
//   arrival, data arrival), a byte L and L bytes of info block; the rest is the data block.
//
// Invariants: the result is -1 or the number of the last image unpacked; it is not -1 exactly
// when the status, the counters, the block sizes and the pipes allow a transfer and there is an
// image to take; every image slot holds what the records and data bytes make of it (cells of
// the box row by row from its bytes, nothing beyond the data block, zeros elsewhere and for a
// bad record), the slots beyond those taken are left alone, scaling keeps zeros, gives the
// peak 255 and each byte its share of it, and the stamp is the last image's number; a failed
// call leaves the buffer alone; no read or write leaves the buffers it was given (ASan watches
// the image buffer, allocated to exactly count images); every pipe is closed at the end.
#include "FuzzSupport.h"

#include "app/globales.h"
#include "driverplate/DriverPlateDiscovery.h"
#include "driverplate/HPCounter64.h"
#include "driverplate/ImageBuffers.h"
#include "driverplate/Quill.h"
#include "platform/Ports.h"
#include "support/Bytes.h"
#include "virtual/VirtualClock.h"
#include "virtual/VirtualDriverPlate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace reflash::fuzz {
namespace {

using test::Bytes;

constexpr uint8_t kFill = 0xEE; // what the image buffer holds before the call
constexpr uint32_t kReadLimits[] = {0, 97, 256, 5000};

int64_t RoundUp256(int64_t size) {
    return (size + 255) / 256 * 256;
}

// The virtual host, with reads of an emptied pipe answered at once. The plate sends both blocks
// when the counters are read, so a pipe that has run empty stays empty until the next control
// request: the answer (success, nothing read) is the host's own, without the cost of the host's
// call record, which the drains of a refused block (up to some 400,000 reads) would otherwise
// spend most of the run on. A pipe counts as run empty at its first read that delivers nothing
// after the empty reads it was told to make.
class QuickEmptyReads final : public DriverPlateHost {
public:
    explicit QuickEmptyReads(VirtualDriverPlateHost& host) : host_(host) {}

    void SetPipe(int pipe, Handle handle, int emptyReadsFirst) {
        pipes_[pipe] = {handle, emptyReadsFirst, false};
    }

    DeviceSet OpenDeviceSet(const InterfaceGuid& cls) override { return host_.OpenDeviceSet(cls); }
    bool DevicePresent(DeviceSet set, uint32_t index) override {
        return host_.DevicePresent(set, index);
    }
    std::string InterfacePath(DeviceSet set, const InterfaceGuid& cls, uint32_t index) override {
        return host_.InterfacePath(set, cls, index);
    }
    void CloseDeviceSet(DeviceSet set) override { host_.CloseDeviceSet(set); }
    Handle OpenPath(const std::string& path, bool overlapped) override {
        return host_.OpenPath(path, overlapped);
    }
    bool Control(Handle handle, uint32_t code, const void* input, uint32_t inputLength,
                 void* output, uint32_t outputLength, uint32_t* returned) override {
        for (Pipe& pipe : pipes_)
            pipe.empty = false;
        return host_.Control(handle, code, input, inputLength, output, outputLength, returned);
    }
    // Fixture code: no coverage hooks, which would cost more than the read itself.
    __attribute__((no_sanitize("coverage"))) bool Read(Handle handle, void* buffer, uint32_t length,
                                                       uint32_t* got) override {
        Pipe* pipe = nullptr;
        for (Pipe& p : pipes_)
            if (p.handle == handle && handle != 0)
                pipe = &p;
        if (pipe != nullptr && pipe->empty) {
            if (got != nullptr)
                *got = 0;
            return true;
        }
        uint32_t delivered = 0;
        const bool ok = host_.Read(handle, buffer, length, &delivered);
        if (got != nullptr)
            *got = delivered;
        if (pipe != nullptr && ok && length > 0 && delivered == 0 && pipe->emptyReadsLeft-- <= 0)
            pipe->empty = true;
        return ok;
    }
    bool Close(Handle handle) override {
        for (Pipe& pipe : pipes_)
            if (pipe.handle == handle)
                pipe = {};
        return host_.Close(handle);
    }

private:
    struct Pipe {
        Handle handle = 0;
        int emptyReadsLeft = 0;
        bool empty = false;
    };
    VirtualDriverPlateHost& host_;
    Pipe pipes_[2];
};

// The size the counters announce for a block of `actual` bytes.
int32_t AnnouncedSize(int selector, std::size_t actual, uint32_t raw) {
    switch (selector) {
    case 0: return static_cast<int32_t>(actual);
    case 1: return static_cast<int32_t>(actual) + static_cast<int8_t>(raw);
    case 2: return static_cast<int16_t>(raw);
    default: return static_cast<int32_t>(raw);
    }
}

// The bytes of a block of `actual` bytes that reach its pipe.
std::size_t Arriving(int selector, std::size_t actual, uint32_t raw) {
    const std::size_t padded = static_cast<std::size_t>(RoundUp256(static_cast<int64_t>(actual)));
    switch (selector) {
    case 0: return padded;
    case 1: return padded - std::min<std::size_t>(padded, raw);
    case 2: return actual;
    default: return padded + 256 * std::size_t{raw};
    }
}

// The bytes a pipe holds after the counters reply: the block up to `arrives`, then zeros.
Bytes PipeContent(const Bytes& block, std::size_t arrives) {
    Bytes content(arrives, 0);
    std::copy_n(block.begin(), std::min(arrives, block.size()), content.begin());
    return content;
}

// One image as the records and the data block make it: FrameSize bytes, zero but for the box.
void ExpectedImage(const ImageInfo& r, const uint8_t* data, std::size_t available,
                   const ImageGeometry& g, uint8_t* slot) {
    std::fill_n(slot, g.FrameSize, 0);
    if (r.RowMax < r.RowMin || r.ColMin > r.ColMax || r.RowMax >= g.Rows || r.ColMax >= g.Columns ||
        r.DataLength > g.FrameSize)
        return;
    const std::size_t limit = std::min<std::size_t>(r.DataLength, available);
    std::size_t j = 0;
    for (std::size_t row = r.RowMin; row <= r.RowMax; ++row)
        for (std::size_t column = r.ColMin; column <= r.ColMax && j < limit; ++column, ++j)
            slot[g.Columns * row + column] = data[j];
}

void RunOne(const uint8_t* data, std::size_t size) {
    Input input(data, size);
    const uint8_t flags = input.Byte();
    const bool doubleSize = (flags & 1) != 0;
    const bool normalise = (flags & 2) != 0;
    const bool withLock = (flags & 4) != 0;
    const int columnBlocks = ((flags >> 3) & 3) + 1;
    const bool statusRejected = (flags & 0x20) != 0;
    const bool countersRejected = (flags & 0x40) != 0;
    const uint8_t mode = input.Byte();
    const int32_t count = static_cast<int8_t>(input.Byte()) / 8;
    const uint16_t state = input.U16();
    const uint16_t waiting = input.U16();
    const uint8_t sizing = input.Byte();
    const uint8_t reading = input.Byte();
    const uint32_t readLimit = kReadLimits[reading & 3];
    const int emptyInfoReads = 2 * ((reading >> 2) & 7);
    const int emptyDataReads = 2 * ((reading >> 5) & 7);

    const int infoSizeSel = sizing & 3, dataSizeSel = (sizing >> 2) & 3;
    const int infoArriveSel = (sizing >> 4) & 3, dataArriveSel = (sizing >> 6) & 3;
    // The parameters come before the blocks: read raw, applied once the blocks' sizes are known.
    auto sizeParam = [&](int selector) -> uint32_t {
        switch (selector) {
        case 1: return input.Byte();
        case 2: return input.U16();
        case 3: return input.U32();
        default: return 0;
        }
    };
    auto arriveParam = [&](int selector) -> uint32_t {
        return selector == 1 || selector == 3 ? input.Byte() : 0;
    };
    const uint32_t infoSizeRaw = sizeParam(infoSizeSel);
    const uint32_t dataSizeRaw = sizeParam(dataSizeSel);
    const uint32_t infoArriveRaw = arriveParam(infoArriveSel);
    const uint32_t dataArriveRaw = arriveParam(dataArriveSel);
    const Bytes info = input.Take(input.Byte());
    const Bytes dataBlock = input.Rest();

    const int32_t sizeInfo = AnnouncedSize(infoSizeSel, info.size(), infoSizeRaw);
    const int32_t sizeData = AnnouncedSize(dataSizeSel, dataBlock.size(), dataSizeRaw);
    const std::size_t infoArrives = Arriving(infoArriveSel, info.size(), infoArriveRaw);
    const std::size_t dataArrives = Arriving(dataArriveSel, dataBlock.size(), dataArriveRaw);

    VirtualClock clock;
    CountingShell shell;
    VirtualDriverPlateHost host;
    host.SetLogCapacity(0);
    QuickEmptyReads pipes(host);
    ScopedPorts ports{Ports{&clock, &shell, nullptr, &pipes}};
    DriverPlateDiscovery::Start();
    Quill::Start();
    globales::NormaliseImages = normalise;

    VirtualDriverPlate plate = VirtualDriverPlate::OfType(TQuill::kTypeT);
    plate.state = state;
    plate.imagesWaiting = waiting;
    if (statusRejected)
        plate.rejectedRequests.insert(kPlateReadStatus);
    if (countersRejected)
        plate.rejectedRequests.insert(kPlateReadCounters);
    plate.readLimit = {readLimit, readLimit};
    plate.readSizes[VirtualDriver::kPipe0].assign(static_cast<std::size_t>(emptyDataReads), 0);
    plate.readSizes[VirtualDriver::kPipe1].assign(static_cast<std::size_t>(emptyInfoReads), 0);
    VirtualPlateTransfer transfer;
    transfer.info = info;
    transfer.data = dataBlock;
    transfer.sizeInfo = sizeInfo;
    transfer.sizeData = sizeData;
    transfer.infoArrives = infoArrives;
    transfer.dataArrives = dataArrives;
    plate.transfers.push_back(transfer);
    const int number = host.AddPlate(plate);
    const std::string path = host.Plate(number).path;

    const ImageGeometry g{64, static_cast<uint16_t>(64 * columnBlocks), 64 * 64 * columnBlocks};
    const std::size_t frame = static_cast<std::size_t>(g.FrameSize);
    const std::size_t bufferBytes = frame * static_cast<std::size_t>(std::max(count, 0));
    // Exactly count images: a byte beyond is outside the allocation, where ASan looks.
    std::unique_ptr<uint8_t[]> image(new uint8_t[bufferBytes]);
    std::fill_n(image.get(), bufferBytes, kFill);

    int32_t result = 0;
    uint16_t departImage = 0;
    {
        TQuill quill;
        quill.Pipe0 = host.OpenPath(path + "\\PIPE0", false);
        quill.Pipe1 = host.OpenPath(path + "\\PIPE1", false);
        FUZZ_CHECK(quill.Pipe0 != DriverPlateHost::kInvalidHandle &&
                   quill.Pipe1 != DriverPlateHost::kInvalidHandle);
        pipes.SetPipe(VirtualDriver::kPipe0, quill.Pipe0, emptyDataReads);
        pipes.SetPipe(VirtualDriver::kPipe1, quill.Pipe1, emptyInfoReads);
        quill.Rows = g.Rows;
        quill.Columns = g.Columns;
        quill.FrameSize = g.FrameSize;
        quill.DoubleSize = doubleSize;
        if (withLock)
            quill.ImageLock = std::make_unique<std::mutex>();
        result = quill.kvGetImage(mode, count, image.get());
        departImage = static_cast<uint16_t>(quill.DepartImage);
        if (quill.ImageLock) { // the call never returns with the lock held
            FUZZ_CHECK(quill.ImageLock->try_lock());
            quill.ImageLock->unlock();
        }
    }
    FUZZ_CHECK(host.OpenHandles() == 0);
    FUZZ_CHECK(result >= -1 && result <= 0xFFFF);

    // What the call had to work with, and whether the transfer could go through.
    const int64_t infoLimit = doubleSize ? TQuill::kInfoLimitDouble : TQuill::kInfoLimit;
    const int64_t dataLimit = doubleSize ? TQuill::kDataLimitDouble : TQuill::kDataLimit;
    const bool transferred =
        !statusRejected && waiting != 0 && (mode != 0 || state == 2) && !countersRejected &&
        sizeInfo > 0 && sizeData > 0 && RoundUp256(sizeInfo) <= infoLimit &&
        RoundUp256(sizeData) <= dataLimit &&
        static_cast<int64_t>(infoArrives) >= RoundUp256(sizeInfo) &&
        static_cast<int64_t>(dataArrives) >= RoundUp256(sizeData) &&
        emptyInfoReads < TQuill::kMaxEmptyReads && emptyDataReads < TQuill::kMaxEmptyReads;
    const int64_t records = transferred ? sizeInfo / static_cast<int64_t>(ImageInfo::kBytes) : 0;
    const int64_t taken = std::min<int64_t>(std::max(count, 0), records);

    if (taken == 0) {
        FUZZ_CHECK(result == -1);
        FUZZ_CHECK(std::all_of(image.get(), image.get() + bufferBytes,
                               [](uint8_t b) { return b == kFill; }));
        return;
    }

    const Bytes infoArea = PipeContent(info, infoArrives);
    const Bytes dataArea = PipeContent(dataBlock, dataArrives);
    const std::size_t dataBytes = static_cast<std::size_t>(sizeData);
    std::vector<uint8_t> expected(bufferBytes, kFill);
    std::size_t cursor = 0;
    ImageInfo last;
    for (int64_t i = 0; i < taken; ++i) {
        last = ImageInfo::Decode(infoArea.data() + i * ImageInfo::kBytes);
        const std::size_t at = std::min(cursor, dataBytes);
        ExpectedImage(last, dataArea.data() + at, dataBytes - at, g,
                      expected.data() + static_cast<std::size_t>(i) * frame);
        cursor += last.DataLength;
    }
    FUZZ_CHECK(result == last.Number);
    FUZZ_CHECK(departImage == ImageInfo::Decode(infoArea.data()).Depart_Image);

    // The stamp: the last image's number, high byte first, over the first two bytes.
    FUZZ_CHECK(image[0] == static_cast<uint8_t>(last.Number >> 8));
    if (bufferBytes > 1)
        FUZZ_CHECK(image[1] == static_cast<uint8_t>(last.Number));
    if (!normalise) {
        FUZZ_CHECK(std::equal(expected.begin() + 2, expected.end(), image.get() + 2));
        return;
    }
    // Scaled to the peak of the whole buffer, as it stood before the stamp: each byte times the
    // single-precision factor 255 / peak (exact in double precision), rounded to nearest with
    // halves to even (the default rounding mode), 255 at most.
    const uint8_t peak = *std::max_element(expected.begin(), expected.end());
    const float factor = peak == 0 ? 1.0f : 255.0f / static_cast<float>(peak);
    for (std::size_t i = 2; i < bufferBytes; ++i) {
        const uint8_t before = expected[i];
        const double scaled = std::nearbyint(static_cast<double>(before) * factor);
        FUZZ_CHECK(image[i] == (scaled > 255.0 ? 255 : static_cast<uint8_t>(scaled)));
        if (peak != 0 && before == peak)
            FUZZ_CHECK(image[i] == 255);
    }
}

} // namespace
} // namespace reflash::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Nothing is logged to a file: there is no log file beside a program that is not there.
    reflash::globales::Start("/nonexistent-reflash-fuzz/reflash");
    reflash::HPCounter64::Start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    reflash::fuzz::RunOne(data, size);
    return 0;
}
