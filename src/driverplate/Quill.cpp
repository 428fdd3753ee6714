#include "driverplate/Quill.h"

#include "diagnostics/DebugMsg.h"
#include "diagnostics/LogFile.h"
#include "driverplate/DriverPlateDiscovery.h"
#include "driverplate/DriverPlateLog.h"
#include "driverplate/QuillThread.h"
#include "platform/Ports.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace reflash {

std::atomic<TQuill*> ActiveQuill{nullptr};
std::atomic<TQUILLThread*> QuillThread{nullptr};

namespace {

using Handle = TQuill::Handle;

// The process-wide read buffers of the image transfer, sized once for the whole
// run and allocated when a transfer first needs them. Only kivra_Read_Data uses
// them, so only one transfer may run at a time; the mutex guards their creation
// and release.
constexpr std::size_t kInfoReadBufferBytes = 49184;
constexpr std::size_t kDataReadBufferBytes = 66715648;
static_assert(TQuill::kInfoLimitDouble <= static_cast<int64_t>(kInfoReadBufferBytes));
static_assert(TQuill::kDataLimitDouble <= static_cast<int64_t>(kDataReadBufferBytes));

std::mutex readBuffersMutex;
std::unique_ptr<uint8_t[]> infoReadBuffer;
std::unique_ptr<uint8_t[]> dataReadBuffer;

// The buffer, allocated on first use; null when the memory cannot be had.
uint8_t* ReadBuffer(std::unique_ptr<uint8_t[]>& buffer, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(readBuffersMutex);
    if (!buffer)
        buffer.reset(new (std::nothrow) uint8_t[bytes]);
    return buffer.get();
}

void Pause(uint32_t ms) {
    if (Clock* clock = CurrentPorts().clock)
        clock->Sleep(ms);
}

// A size rounded up to the next multiple of 256 (one that already is one
// stays).
int64_t RoundUp256(int64_t size) {
    return (size + 255) / 256 * 256;
}

// One read off a pipe: the bytes delivered, 0 for a read that fails, never more
// than asked.
uint32_t ReadPipe(Handle pipe, uint8_t* buffer, uint32_t length) {
    DriverPlateHost* host = CurrentPorts().driverPlates;
    uint32_t got = 0;
    if (host == nullptr || !host->Read(pipe, buffer, length, &got))
        return 0;
    return std::min(got, length);
}

// Reads `reads` chunks of `chunk` bytes off a pipe and throws them away.
void DrainPipe(Handle pipe, int64_t reads, uint32_t chunk) {
    // A block that is thrown away needs no room beyond one chunk.
    std::vector<uint8_t> scratch(chunk);
    for (int64_t i = 0; i < reads; ++i)
        ReadPipe(pipe, scratch.data(), chunk);
}

struct BlockRead {
    int64_t received = 0;  // bytes in the buffer
    uint32_t lastRead = 0; // bytes of the last read
    bool complete = false;
};

// Reads `size` bytes into `buffer` in chunks of at most `chunk` bytes, giving
// up after kMaxEmptyReads reads that deliver nothing (the count is never reset
// within the block).
BlockRead ReadBlock(Handle pipe, uint8_t* buffer, int64_t size, uint32_t chunk) {
    BlockRead block;
    int emptyReads = 0;
    while (block.received < size && emptyReads < TQuill::kMaxEmptyReads) {
        const uint32_t ask = static_cast<uint32_t>(std::min<int64_t>(chunk, size - block.received));
        block.lastRead = ReadPipe(pipe, buffer + block.received, ask);
        if (block.lastRead == 0)
            ++emptyReads;
        else
            block.received += block.lastRead;
    }
    block.complete = block.received >= size;
    return block;
}

// Holds the image lock, when the connection has one, for the lifetime of the
// object.
class ImageLockHolder {
public:
    explicit ImageLockHolder(std::mutex* lock) : lock_(lock) {
        if (lock_ != nullptr)
            lock_->lock();
    }
    ~ImageLockHolder() {
        if (lock_ != nullptr)
            lock_->unlock();
    }
    ImageLockHolder(const ImageLockHolder&) = delete;
    ImageLockHolder& operator=(const ImageLockHolder&) = delete;

private:
    std::mutex* lock_;
};

// An area of the size the plate announced, not cleared. A size that no read
// buffer can take gets none (kivra_Read_Data refuses such a block before it
// touches its destination). False only when the memory cannot be had.
bool AllocateArea(int32_t size, int64_t limit, std::unique_ptr<uint8_t[]>& area) {
    if (size <= 0 || size > limit)
        return true;
    area.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(size)]);
    return area != nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Connection

TQuill::~TQuill() {
    ReleaseThread();
    ReleasePipes();
    TQuill* self = this;
    ActiveQuill.compare_exchange_strong(self, nullptr);
}

int32_t TQuill::Open(int32_t kind) {
    try {
        if (kind != kDriverPlateKind)
            return kWrongKindOrPipes;
        // An earlier open's thread reads the pipes, the geometry and the recording stream in
        // every pass: it ends before any of them is replaced.
        ReleaseThread();
        int32_t index = FindDriverPlate(kTypeT);
        if (index < 0)
            index = FindDriverPlate(kTypeR);
        if (index < 0)
            return WriteType();
        DriverPlateIndex = index;

        ReleasePipes(); // whatever an earlier open of this object left
        const int32_t opened = OpenDriverPlatePipes(Pipe0, Pipe1);
        Opened = opened > 0;
        if (!Opened)
            return FailOpen(kWrongKindOrPipes);
        Kind = kind;

        Pause(DriverPlateSettleMs);
        ReadVoltages();
        Pause(DriverPlateSettleMs);

        // The geometry decides the image size and the recording stream's: without
        // it the plate cannot be used.
        uint8_t geometry[4] = {};
        if (!DriverReadEeprom(Pipe0, 0, sizeof geometry, geometry))
            return FailOpen(kGeometryFailed);
        ColumnBlocks = geometry[1];
        if (geometry[2] == 2)
            DoubleSize = true;
        GeometryExtra = geometry[3];
        Columns = static_cast<uint16_t>(64 * geometry[1]);
        Rows = 64;
        FrameSize = static_cast<int32_t>(Columns) * Rows;

        globales::NormaliseImages = true;

        const int64_t recordBytes = static_cast<int64_t>(FrameSize) * kRecordImages;
        auto record = std::make_unique<MemoryStream>();
        if (recordBytes > kMaxRecordBytes || !record->SetSize(recordBytes))
            return FailOpen(kRecordBufferFailed);
        RecordStream = std::move(record);

        uint8_t identity[8] = {};
        if (ReadIdentity(identity) <= 0)
            return FailOpen(kIdentityFailed);

        std::unique_ptr<TQUILLThread> thread = TQUILLThread::Create(FrameSize);
        if (!thread)
            return FailOpen(kRecordBufferFailed);
        thread_ = std::move(thread);
        QuillThread = thread_.get();

        ImageLock = std::make_unique<std::mutex>();
        return kOpened;
    } catch (const std::bad_alloc&) {
        return FailOpen(kRecordBufferFailed);
    } catch (...) {
        return FailOpen(kWrongKindOrPipes);
    }
}

int32_t TQuill::FailOpen(int32_t code) {
    Opened = false;
    ReleasePipes();
    RecordStream.reset();
    return code;
}

int32_t TQuill::WriteType() {
    PlateLog("quill non trouv\xE9"
             "e -> reflash");
    if (!Confirm)
        return kNotFound;
    // Only No stops the write; with no one to ask there is no answer to go on
    // with.
    Shell* shell = CurrentPorts().shell;
    const Shell::Answer answer =
        shell != nullptr
            ? shell->AskYesNoCancel("If you are sure to be connected to a ORVELLA, Click OK !!!",
                                    "Warning")
            : Shell::Answer::No;
    if (answer == Shell::Answer::No)
        return kDeclined;

    ReleasePipes();
    OpenDriverPlatePipes(Pipe0, Pipe1); // not tested: the write below tells
    Pause(DriverPlateSettleMs);
    const uint8_t type = kTypeT;
    const int32_t code = DriverWriteEeprom(Pipe0, 10, 1, &type) ? kTypeWritten : kTypeWriteFailed;
    PlateLog("write type return Code " + std::to_string(code));
    // After 10 the caller reads the identity block through Pipe0; the close
    // releases the pipes.
    if (code < 0)
        ReleasePipes();
    return code;
}

int32_t TQuill::Close() {
    try {
        if (!Opened) {
            ReleasePipes(); // those of a type write, once the caller has read through
                            // them
            return 0;
        }
        // The thread reads the pipes, the stream and the lock: it leaves its pass
        // first.
        ReleaseThread();
        ReleasePipes();
        RecordStream.reset();
        ImageLock.reset();
        Opened = false;
        return 1;
    } catch (...) {
        return -1;
    }
}

void TQuill::ReleasePipes() {
    DriverPlateHost* host = CurrentPorts().driverPlates;
    for (Handle* pipe : {&Pipe0, &Pipe1}) {
        if (*pipe != 0 && *pipe != DriverPlateHost::kInvalidHandle && host != nullptr)
            host->Close(*pipe);
        *pipe = 0;
    }
}

void TQuill::ReleaseThread() {
    if (!thread_)
        return;
    thread_->Terminate();
    thread_->WaitFor();
    TQUILLThread* own = thread_.get();
    QuillThread.compare_exchange_strong(own, nullptr);
    thread_.reset();
}

int32_t TQuill::ReadIdentity(uint8_t* buffer) {
    return DriverReadEeprom(Pipe0, 8, 8, buffer) ? 1 : -1;
}

void TQuill::ReadVoltages() {
    uint8_t voltages[16] = {};
    if (DriverReadEeprom(Pipe0, 16, sizeof voltages, voltages)) {
        std::memcpy(Voltages1.data(), voltages, 4);
        std::memcpy(Voltages2.data(), voltages + 4, 4);
        std::memcpy(Voltages3.data(), voltages + 8, 4);
        std::memcpy(Voltages4.data(), voltages + 12, 4);
        return;
    }
    PlateLog("erreur lect tensions en EEprom");
    Voltages1.fill(17);
    Voltages2.fill(200);
    Voltages3.fill(17);
    Voltages4.fill(200);
}

// ---------------------------------------------------------------------------------------------
// Image path

int32_t TQuill::ReadStatus(uint8_t* buffer) {
    if (DriverReadStatus(Pipe0, buffer))
        return 1;
    DebugMsg("read status error");
    return -1;
}

int32_t TQuill::ReadCounters(int32_t& first, int32_t& second) {
    uint8_t reply[8] = {};
    if (!DriverReadCounters(Pipe0, reply))
        return -1;
    auto word = [&](int offset) {
        return static_cast<int32_t>(static_cast<uint32_t>(reply[offset]) |
                                    static_cast<uint32_t>(reply[offset + 1]) << 8 |
                                    static_cast<uint32_t>(reply[offset + 2]) << 16 |
                                    static_cast<uint32_t>(reply[offset + 3]) << 24);
    };
    first = word(0);
    second = word(4);
    return 1;
}

int32_t TQuill::kivra_Read_Data(int32_t SizeInfo, int32_t SizeData, uint8_t* infoDestination,
                                uint8_t* dataDestination) {
    const int64_t infoLimit = DoubleSize ? kInfoLimitDouble : kInfoLimit;
    const int64_t dataLimit = DoubleSize ? kDataLimitDouble : kDataLimit;

    // A negative size is no size a read buffer can take: the block is refused
    // like one too large.
    const int64_t n = SizeInfo < 0 ? SizeInfo : RoundUp256(SizeInfo);
    if (SizeInfo < 0 || n > infoLimit) {
        PlateLog("kivra_Read_Data : buffer info trop petit " + std::to_string(n));
        DrainPipe(Pipe1, std::max<int64_t>(n, 0) / kInfoChunk + 1, kInfoChunk);
        DrainPipe(Pipe0, std::max<int32_t>(SizeData, 0) / kDataChunk + 1, kDataChunk);
        return -1;
    }
    uint8_t* info = ReadBuffer(infoReadBuffer, kInfoReadBufferBytes);
    if (info == nullptr)
        return -1;
    const BlockRead infoBlock = ReadBlock(Pipe1, info, n, kInfoChunk);
    if (!infoBlock.complete) {
        PlateLog(PlateFormat("kivra_Read_Data error:Read Info. iRecept %d. index %d",
                             static_cast<int>(infoBlock.lastRead),
                             static_cast<int>(infoBlock.received)));
        DrainPipe(Pipe0, 1, kDataChunk);
        return -1;
    }
    if (SizeInfo > 0)
        std::memcpy(infoDestination, info, static_cast<std::size_t>(SizeInfo));

    const int64_t m = SizeData < 0 ? SizeData : RoundUp256(SizeData);
    if (SizeData < 0 || m > dataLimit) {
        PlateLog("kivra_Read_Data : locbuffer trop petit");
        DrainPipe(Pipe0, std::max<int64_t>(m, 0) / kDataChunk + 1, kDataChunk);
        return -1;
    }
    uint8_t* data = ReadBuffer(dataReadBuffer, kDataReadBufferBytes);
    if (data == nullptr)
        return -1;
    if (!ReadBlock(Pipe0, data, m, kDataChunk).complete) {
        DebugMsg("kivra_Read_Data : error read block data");
        return -1;
    }
    if (SizeData > 0)
        std::memcpy(dataDestination, data, static_cast<std::size_t>(SizeData));
    return 1;
}

int32_t TQuill::ExtractImage(const ImageInfo& record, const uint8_t* data, std::size_t available) {
    const std::size_t frameBytes = FrameSize > 0 ? static_cast<std::size_t>(FrameSize) : 0;
    uint8_t* dest = ImageBuffer + frameBytes * static_cast<std::size_t>(ImageIndex);
    return reflash::ExtractImage(record, data, available, ImageIndex, Geometry(), dest);
}

bool TQuill::ReadImageSizes(uint8_t mode, int32_t& sizeInfo, int32_t& sizeData) {
    uint8_t status[4] = {};
    if (ReadStatus(status) <= 0) {
        PlateLog("kvGetImage : getStatus error ");
        return false;
    }
    const uint16_t state = static_cast<uint16_t>(status[0] | status[1] << 8);
    const uint16_t waiting = static_cast<uint16_t>(status[2] | status[3] << 8);
    if (waiting == 0) {
        PlateLog("Nb_images = 0");
        return false;
    }
    if (mode == 0 && state != 2) {
        PlateLog("get image -2 ");
        return false;
    }
    if (ReadCounters(sizeInfo, sizeData) <= 0) {
        PlateLog("get image -3 ");
        return false;
    }
    if (sizeInfo == 0 || sizeData == 0) {
        PlateLog("SizeInfo ou SizeData = 0 ");
        return false;
    }
    return true;
}

int32_t TQuill::UnpackImages(const uint8_t* info, int64_t records, const uint8_t* data,
                             std::size_t dataBytes, int32_t count, uint16_t& lastNumber) {
    int32_t result = -1;
    std::size_t cursor = 0; // may run past the data block when the lengths add up to more
    bool failed = false;
    ImageIndex = 0;
    while (ImageIndex < count && ImageIndex < records && !failed) {
        const ImageInfo record =
            ImageInfo::Decode(info + static_cast<std::size_t>(ImageIndex) * ImageInfo::kBytes);
        const std::size_t at = std::min(cursor, dataBytes);
        int32_t r = -1;
        {
            ImageLockHolder lock(ImageLock.get());
            try {
                r = ExtractImage(record, data + at, dataBytes - at);
            } catch (...) {
                failed = true;
            }
        }
        if (r < 0)
            PlateLog(PlateFormat("ExtractImage #%d ret code %d", record.Number, r));
        if (ImageIndex == 0)
            DepartImage = record.Depart_Image;
        else if (record.Depart_Image != DepartImage)
            PlateLog("Err Depart_Image diff " + std::to_string(ImageIndex));
        cursor += record.DataLength;
        ++ImageIndex;
        result = record.Number;
        lastNumber = record.Number;
    }
    return result;
}

int32_t TQuill::kvGetImage(uint8_t mode, int32_t count, uint8_t* imageBuffer) {
    int32_t sizeInfo = 0;
    int32_t sizeData = 0;
    if (!ReadImageSizes(mode, sizeInfo, sizeData))
        return -1;

    int32_t result = -1;
    uint16_t lastNumber = 0;
    {
        std::unique_ptr<uint8_t[]> infoArea;
        std::unique_ptr<uint8_t[]> dataArea;
        if (!AllocateArea(sizeInfo, DoubleSize ? kInfoLimitDouble : kInfoLimit, infoArea) ||
            !AllocateArea(sizeData, DoubleSize ? kDataLimitDouble : kDataLimit, dataArea))
            return -1; // no memory for the areas: the blocks stay on the pipes
        ImageBuffer = imageBuffer;

        if (kivra_Read_Data(sizeInfo, sizeData, infoArea.get(), dataArea.get()) > 0)
            result =
                UnpackImages(infoArea.get(), sizeInfo / static_cast<int64_t>(ImageInfo::kBytes),
                             dataArea.get(), static_cast<std::size_t>(sizeData), count, lastNumber);
    }

    // An image was taken: image numbers are 16-bit, so the result is -1 only when none was.
    if (result >= 0) {
        ImageLockHolder lock(ImageLock.get());
        if (globales::NormaliseImages)
            NormaliseToPeak(ImageBuffer, FrameSize, count, 255);
        const int64_t bytes = static_cast<int64_t>(FrameSize) * count;
        if (bytes > 0)
            ImageBuffer[0] = static_cast<uint8_t>(lastNumber >> 8);
        if (bytes > 1)
            ImageBuffer[1] = static_cast<uint8_t>(lastNumber);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Module

namespace Quill {

void Start() {
    ActiveQuill = nullptr;
    QuillThread = nullptr;
}

void Stop() {
    ActiveQuill = nullptr;
    QuillThread = nullptr;
    std::lock_guard<std::mutex> lock(readBuffersMutex);
    infoReadBuffer.reset();
    dataReadBuffer.reset();
}

std::size_t ReadBufferBytes() {
    std::lock_guard<std::mutex> lock(readBuffersMutex);
    return (infoReadBuffer ? kInfoReadBufferBytes : 0) +
           (dataReadBuffer ? kDataReadBufferBytes : 0);
}

} // namespace Quill

} // namespace reflash
