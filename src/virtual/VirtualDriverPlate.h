#pragma once
#include "platform/DriverPlateHost.h"
#include "virtual/VirtualClock.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace reflash {

// ---------------------------------------------------------------------------------------------
// Virtual driver plates
//
// A VirtualDriverPlateHost is the operating system with the plate maker's driver installed and
// any number of driver plates attached, each described as data (VirtualDriverPlate). It answers
// the calls of the DriverPlateHost port as the driver does, one call at a time, and can be told
// to fail as the hardware fails. It never waits: a read takes what has arrived.
//
// What it knows of the driver's interface is its own, as a driver's would be: the interface
// class, the two control codes, the 12-byte little-endian request record and the requests:
//
//   code 0x222018, request 1: the 8 version bytes       request 3: the 4 status bytes
//                  request 4: EEPROM bytes from `index` request 5: the 8 counter bytes
//   code 0x222014, request 130: EEPROM[index] := value  request 132: a command (recorded only)
//
// Anything else (another code, another request, a record that is not 12 bytes, an output
// buffer too small for the reply, an EEPROM range beyond the map) is rejected, as is every
// request that the plate is told to reject.
//
// The image path: a plate holds a queue of transfers. A counters request (5) takes the next
// one, answers with its sizes, and puts its info block on "\PIPE1" and its data block on
// "\PIPE0", each padded with zeros to a multiple of 256 bytes (the plate sends whole
// 256-byte units; a reader asks for the rounded size). With no transfer waiting it answers
// with the idle sizes and sends nothing. Bytes on a pipe stay there until read, in order; a
// read takes at most what is asked, the plate's per-read limit and what is there.
// ---------------------------------------------------------------------------------------------

namespace VirtualDriver {
// The interface class that the driver's plates expose.
constexpr InterfaceGuid kClass = {
    0xA1155B78, 0xA32C, 0x11D1, {0x9A, 0xED, 0x00, 0xA0, 0xC9, 0x8B, 0xA6, 0x08}};
constexpr uint32_t kGet = 0x222018;
constexpr uint32_t kSet = 0x222014;
// Pipe numbers as the calls record them.
constexpr int kPipe0 = 0;
constexpr int kPipe1 = 1;
// Bytes of a plate's EEPROM map unless a test gives another.
constexpr std::size_t kEepromBytes = 256;
// Unit in which the plate sends a block.
constexpr std::size_t kBlockUnit = 256;
} // namespace VirtualDriver

// One image as a plate keeps it: its info record and the bytes of its bounding box.
struct VirtualPlateImage {
    uint16_t number = 0;
    uint8_t colMin = 0;
    uint8_t colMax = 0;
    uint8_t rowMin = 0;
    uint8_t rowMax = 0;
    uint16_t departImage = 0;
    // The box's cells, row by row; what goes into the data block.
    std::vector<uint8_t> cells;
    // The record's DataLength; by default the number of cells. A bad record says otherwise.
    std::optional<uint16_t> dataLength;

    static constexpr std::size_t kRecordBytes = 12;
    // The info record as the plate sends it: Number, ColMin, ColMax, RowMin, RowMax,
    // DataLength, 2 reserved bytes (0), Depart_Image; little-endian.
    std::array<uint8_t, kRecordBytes> Record() const;
};

// What one counters request announces and then sends on the pipes.
struct VirtualPlateTransfer {
    std::vector<uint8_t> info; // the info block: 12-byte records
    std::vector<uint8_t> data; // the data block
    // The counters reply; by default the sizes of the two blocks.
    std::optional<int32_t> sizeInfo;
    std::optional<int32_t> sizeData;
    // Bytes of each block that reach its pipe, padding included; by default the whole block
    // padded to a multiple of 256. Fewer: the block stops arriving there. More: the pipe gets
    // that many, zeros after the padded block.
    std::optional<std::size_t> infoArrives;
    std::optional<std::size_t> dataArrives;

    // The transfer of these images: their records, and their cells back to back.
    static VirtualPlateTransfer Of(const std::vector<VirtualPlateImage>& images);
};

// One attached driver plate, as data.
struct VirtualDriverPlate {
    // The device path that the system reports; AddPlate gives one when it is empty. The pipes
    // are this path with "\PIPE0" and "\PIPE1" appended (compared without letter case).
    std::string path;
    std::vector<uint8_t> eeprom = std::vector<uint8_t>(VirtualDriver::kEepromBytes, 0);
    std::array<uint8_t, 8> versions{};
    uint16_t state = 0;         // status bytes 0-1
    uint16_t imagesWaiting = 0; // status bytes 2-3
    std::deque<VirtualPlateTransfer> transfers;
    int32_t idleSizeInfo = 0; // the counters reply when no transfer is waiting
    int32_t idleSizeData = 0;

    // Reads, per pipe: the most bytes that one read delivers (0: no limit), and caps for the
    // next reads, used up one per read before the limit applies (a 0 makes an empty read even
    // with bytes waiting). An empty read succeeds with 0 bytes unless emptyReadFails.
    std::array<uint32_t, 2> readLimit{0, 0};
    std::array<std::deque<uint32_t>, 2> readSizes;
    bool emptyReadFails = false;

    // Faults. Opens of "\PIPE0" / "\PIPE1" that fail before one succeeds (negative: every one
    // fails). Requests rejected by number, and by any other rule.
    std::array<int, 2> openFailures{0, 0};
    std::set<uint32_t> rejectedRequests;
    std::function<bool(uint32_t request, uint32_t value, uint32_t index)> rejectIf;

    // A plate whose identity block (EEPROM 8 to 15) carries build 1, `typeCode` and serial 7.
    static VirtualDriverPlate OfType(uint8_t typeCode);
};

// One call of the port, as the host saw it.
struct VirtualDriverPlateCall {
    enum class Kind {
        OpenDeviceSet,
        DevicePresent,
        InterfacePath,
        CloseDeviceSet,
        Open,
        Control,
        Read,
        Close
    };
    Kind kind = Kind::Open;
    // The handle or set passed in; for OpenDeviceSet and Open, the one returned.
    intptr_t handle = 0;
    int plate = -1; // the plate reached (its number from AddPlate), -1 when none
    int pipe = -1;  // Open, Control, Read, Close: the pipe reached
    // Open: the path asked for; InterfacePath: the path returned.
    std::string path;
    InterfaceGuid cls{};      // OpenDeviceSet, InterfacePath
    uint32_t memberIndex = 0; // DevicePresent, InterfacePath
    bool overlapped = false;  // Open
    // Control: the code, the input bytes and their three words (when there are 12), the output
    // length, and whether the output buffer was the input buffer itself.
    uint32_t code = 0;
    std::vector<uint8_t> input;
    uint32_t request = 0;
    uint32_t value = 0;
    uint32_t index = 0;
    uint32_t outputLength = 0;
    bool outputIsInput = false;
    // Read: the bytes asked for.
    uint32_t length = 0;
    // Control: output bytes written; Read: bytes delivered.
    uint32_t returned = 0;
    bool ok = false;
    // The time of the call on the host's clock (see SetClock); 0 without one.
    VirtualDuration at{};
};

// The driver with its plates. Every member function may be called from any thread; one lock
// guards the host. A plate's rule (rejectIf) runs under that lock and must not call the host.
class VirtualDriverPlateHost final : public DriverPlateHost {
public:
    // Plates expose `cls`; a set of any other class is empty.
    explicit VirtualDriverPlateHost(const InterfaceGuid& cls = VirtualDriver::kClass);

    // Stamps every call with this clock's time (read without moving it). Set it before the host
    // is shared between threads.
    void SetClock(const VirtualClock* clock) { clock_ = clock; }

    // Attaches a plate and returns its number (0, 1, ... in the order added). Sets list the
    // attached plates in that order.
    int AddPlate(VirtualDriverPlate plate);
    // Changes a plate's description under the lock (a test's way to act while a thread runs).
    void Update(int plate, const std::function<void(VirtualDriverPlate&)>& change);
    // A copy of the plate's description as it is now (its EEPROM as written, say).
    VirtualDriverPlate Plate(int plate) const;
    void QueueTransfer(int plate, VirtualPlateTransfer transfer);

    // Unplugging ends the plate's handles (every call on them fails; Close still releases
    // them) and empties its pipes; new sets leave it out and its paths do not open. A replug
    // attaches it again; its old handles stay dead.
    void Unplug(int plate);
    void Replug(int plate);

    // Inspection. The call log, oldest first; only the newest entries are kept, up to the
    // capacity (1,048,576 by default), so a polling loop cannot fill the memory.
    std::vector<VirtualDriverPlateCall> Calls() const;
    std::vector<VirtualDriverPlateCall> Calls(VirtualDriverPlateCall::Kind kind) const;
    void ClearCalls();
    void SetLogCapacity(std::size_t entries);
    // Handles and sets handed out and not yet released.
    int OpenHandles() const;
    int OpenDeviceSets() const;
    // Bytes waiting on a pipe of a plate.
    std::size_t Waiting(int plate, int pipe) const;

    // The port.
    DeviceSet OpenDeviceSet(const InterfaceGuid& cls) override;
    bool DevicePresent(DeviceSet set, uint32_t index) override;
    std::string InterfacePath(DeviceSet set, const InterfaceGuid& cls, uint32_t index) override;
    void CloseDeviceSet(DeviceSet set) override;
    Handle OpenPath(const std::string& path, bool overlapped) override;
    bool Control(Handle handle, uint32_t code, const void* input, uint32_t inputLength,
                 void* output, uint32_t outputLength, uint32_t* returned) override;
    bool Read(Handle handle, void* buffer, uint32_t length, uint32_t* got) override;
    bool Close(Handle handle) override;

private:
    struct AttachedPlate {
        VirtualDriverPlate plate;
        bool attached = true;
        std::array<std::deque<uint8_t>, 2> pipes;
    };
    struct OpenPipe {
        int plate;
        int pipe;
        bool dead;
    };

    AttachedPlate& At(int plate);
    const AttachedPlate& At(int plate) const;
    void Log(VirtualDriverPlateCall call);
    // The reply of an accepted GET request, or nothing when it is rejected.
    std::optional<std::vector<uint8_t>> Answer(AttachedPlate& plate, uint32_t request,
                                               uint32_t index, uint32_t outputLength);
    void Send(AttachedPlate& plate, int pipe, const std::vector<uint8_t>& block,
              std::optional<std::size_t> arrives);
    // The attached plate an open handle reaches, or null (unknown, dead or detached); tells the
    // call the handle's plate and pipe when the handle is known.
    AttachedPlate* Reached(Handle handle, VirtualDriverPlateCall& call);
    // An accepted control request: a GET answered into `output`, a SET carried out.
    void Perform(AttachedPlate& plate, uint32_t code, void* output, uint32_t outputLength,
                 VirtualDriverPlateCall& call);

    const InterfaceGuid class_;
    const VirtualClock* clock_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<AttachedPlate> plates_;
    std::map<DeviceSet, std::vector<int>> sets_;
    std::map<Handle, OpenPipe> handles_;
    DeviceSet nextSet_ = 0x10;
    Handle nextHandle_ = 0x100;
    std::deque<VirtualDriverPlateCall> calls_;
    std::size_t logCapacity_ = std::size_t{1} << 20;
};

} // namespace reflash
