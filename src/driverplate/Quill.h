#pragma once
#include "driverplate/ImageBuffers.h"
#include "driverplate/MemoryStream.h"
#include "driverplate/QuillThread.h"
#include "platform/DriverPlateHost.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace reflash {

// The connection to one driver plate: open finds the plate by its type code, opens its two pipes
// and reads its calibration voltages, geometry and identity block; the image path reads the
// plate's status and block counters and turns its info and data blocks into full images.
//
// Open, close and the identity read run on the window thread. The acquisition thread reads the
// connection through ActiveQuill; the close, and an open of an object already open, join that
// thread before they free or replace what the thread uses.
class TQuill {
public:
    using Handle = DriverPlateHost::Handle;

    // The only kind that Open accepts: the driver plate.
    static constexpr int32_t kDriverPlateKind = 9;
    // Identity type codes: 'T' is looked for first and is the one written, then 'R'.
    static constexpr uint8_t kTypeT = 84;
    static constexpr uint8_t kTypeR = 82;
    // Images that the recording stream is sized for.
    static constexpr int64_t kRecordImages = 33600;
    // The recording stream is refused above this size (2 GiB): a geometry that asks more (more
    // than 15 blocks of 64 columns) fails the open with kRecordBufferFailed.
    static constexpr int64_t kMaxRecordBytes = int64_t{1} << 31;

    // Codes of Open: 1 opened; -2 a kind other than 9, or the pipes of the plate found did not
    // open; -23 its geometry could not be read; -24 its identity block could not be read; -25
    // its recording stream (above kMaxRecordBytes, or no memory) or its thread could not be had;
    // -26 no driver plate and Confirm off; -27 the user answered No; 10 the type was written;
    // -11 the type write failed. Every code but 1 and 10 leaves no pipe open.
    static constexpr int32_t kOpened = 1;
    static constexpr int32_t kWrongKindOrPipes = -2;
    static constexpr int32_t kGeometryFailed = -23;
    static constexpr int32_t kIdentityFailed = -24;
    static constexpr int32_t kRecordBufferFailed = -25;
    static constexpr int32_t kNotFound = -26;
    static constexpr int32_t kDeclined = -27;
    static constexpr int32_t kTypeWritten = 10;
    static constexpr int32_t kTypeWriteFailed = -11;

    // Block limits of the image transfer, for a rounded block size, without and with DoubleSize.
    static constexpr int64_t kInfoLimit = 24752;
    static constexpr int64_t kInfoLimitDouble = 49184;
    static constexpr int64_t kDataLimit = 33357824;
    static constexpr int64_t kDataLimitDouble = 66715648;
    // Most bytes asked of one read on Pipe1 (info block) and on Pipe0 (data block).
    static constexpr uint32_t kInfoChunk = 16384;
    static constexpr uint32_t kDataChunk = 8192;
    // Empty reads after which a block counts as lost.
    static constexpr int kMaxEmptyReads = 10;

    TQuill() = default;
    // Releases whatever the connection still holds: its thread (joined first), its pipes, its
    // recording stream and its lock.
    ~TQuill();
    TQuill(const TQuill&) = delete;
    TQuill& operator=(const TQuill&) = delete;

    // Finds a plate of type 'T', else 'R', and opens it (see the codes above). When none is
    // found and Confirm is on, asks the user and writes the type 'T' into the attached plate
    // (code 10, its pipes left open for an identity read, or -11). With kind 9, the thread of an
    // earlier open of this object is terminated and joined first, whatever the code. Never
    // raises.
    int32_t Open(int32_t kind);

    // 1 closed, 0 nothing was opened (pipes that the type write left open are released all the
    // same), -1 an error while closing. The acquisition thread is terminated and joined before
    // the pipes, the recording stream and the lock are released. A second close returns 0.
    int32_t Close();

    // The 8-byte identity block (EEPROM address 8) into `buffer`: 1, or -1.
    int32_t ReadIdentity(uint8_t* buffer);

    // The calibration voltages (EEPROM 16 to 31) into Voltages1 to Voltages4; when the read
    // fails, 17 in every byte of Voltages1 and Voltages3 and 200 in Voltages2 and Voltages4.
    void ReadVoltages();

    // The plate's 4-byte status (state word, images waiting) into `buffer`: 1, or -1.
    int32_t ReadStatus(uint8_t* buffer);

    // The sizes of the info block (`first`) and the data block (`second`): 1, or -1 with both
    // left as they were.
    int32_t ReadCounters(int32_t& first, int32_t& second);

    // Takes up to `count` images into `imageBuffer` (room for count images of FrameSize bytes),
    // scales them to full range when NormaliseImages is on and stamps the last image's number
    // into bytes 0 and 1, high byte first. mode 0 takes images only while the state word is 2.
    // Returns the number of the last image unpacked, or -1.
    int32_t kvGetImage(uint8_t mode, int32_t count, uint8_t* imageBuffer);

    // Reads the info block (Pipe1) and the data block (Pipe0) and copies sizeInfo and sizeData
    // bytes to the destinations: 1, or -1 (a block too large for its read buffer is read off its
    // pipe and thrown away; a block that stops arriving is given up after 10 empty reads).
    int32_t kivra_Read_Data(int32_t SizeInfo, int32_t SizeData, uint8_t* infoDestination,
                            uint8_t* dataDestination);

    // Unpacks the image of `record` into slot ImageIndex of ImageBuffer; `available` bytes of the
    // data block remain from `data` on. See ExtractImage in ImageBuffers.h.
    int32_t ExtractImage(const ImageInfo& record, const uint8_t* data, std::size_t available);

    ImageGeometry Geometry() const { return ImageGeometry{Rows, Columns, FrameSize}; }

    int32_t Kind = 0;
    Handle Pipe0 = 0;
    uint16_t Columns = 0;
    uint16_t Rows = 0;
    int32_t FrameSize = 0;
    Handle Pipe1 = 0;
    int32_t ImageIndex = 0;
    uint8_t* ImageBuffer = nullptr;
    // Held while an image is unpacked into ImageBuffer and while the buffer is scaled and
    // stamped. Created by a successful open, freed by the close.
    std::unique_ptr<std::mutex> ImageLock;
    bool Opened = false;
    bool Confirm = false;
    uint32_t ColumnBlocks = 0;
    uint8_t GeometryExtra = 0;
    std::array<uint8_t, 4> Voltages1{};
    std::array<uint8_t, 4> Voltages2{};
    std::array<uint8_t, 4> Voltages3{};
    std::array<uint8_t, 4> Voltages4{};
    bool DoubleSize = false;
    uint32_t DepartImage = 0;
    // 33,600 images, filled by the acquisition thread; created by the open, freed by the close.
    std::unique_ptr<MemoryStream> RecordStream;

private:
    // Closes the pipes that are still held and sets them to 0.
    void ReleasePipes();
    // Terminates, joins and frees the acquisition thread, if this connection made one.
    void ReleaseThread();
    // What an open that did not succeed leaves behind: the pipes and the recording stream.
    int32_t FailOpen(int32_t code);
    // The type write, when no plate answers with a driver-plate type.
    int32_t WriteType();
    // kvGetImage's first steps: the status (images waiting; state 2 for mode 0) and the sizes of
    // the two blocks, both non-zero. false, logged, when the plate has nothing to take.
    bool ReadImageSizes(uint8_t mode, int32_t& sizeInfo, int32_t& sizeData);
    // Unpacks up to `count` of the `records` images the info block describes from the data block
    // (`dataBytes` long) into ImageBuffer; `lastNumber` is the last one's number. Returns it, or
    // -1 when no image was taken.
    int32_t UnpackImages(const uint8_t* info, int64_t records, const uint8_t* data,
                         std::size_t dataBytes, int32_t count, uint16_t& lastNumber);

    std::unique_ptr<TQUILLThread> thread_;
};

// The connection in use, set by the command that created it; read by the acquisition thread.
extern std::atomic<TQuill*> ActiveQuill;
// The acquisition thread made by the last successful open; owned by that connection.
extern std::atomic<TQUILLThread*> QuillThread;

namespace Quill {
// Module start step: no connection, no thread, the read buffers not yet allocated.
void Start();
// Module stop step: gives the read buffers back. Also puts the module back to its start-up
// state for a test.
void Stop();
// Bytes held by the two process-wide read buffers of the image transfer; 0 until a transfer
// first needs them.
std::size_t ReadBufferBytes();
} // namespace Quill

} // namespace reflash
