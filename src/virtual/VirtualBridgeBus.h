#pragma once
#include "platform/Clock.h"
#include "platform/D2xx.h"
#include "virtual/VirtualClock.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace reflash {

// ---------------------------------------------------------------------------------------------
// The seam for plate models
//
// A virtual bridge device is a USB serial-bridge chip; what sits behind it (a plate) is a
// BridgePlateModel. The bus calls the model when the host does something the plate would see,
// and the model answers by queueing bytes on the device's BridgeLink, each becoming readable
// at a virtual time of the model's choice. The bus owns the receive queue, the handles, the
// settings and the faults; the model owns the plate's behaviour only.
//
// Rules for a model:
// - Every callback runs with the bus's lock held, on whichever thread made the library call,
//   so a model needs no lock of its own, but it must not call the bus from a callback: it
//   acts only through the BridgeLink it is given, which is valid for that callback only.
// - Time is the bus's clock (BridgeLink::Now()); a model never sleeps or waits.
// - Bytes queued are readable in the order queued. A byte never becomes readable before the
//   byte queued ahead of it, whatever delay it was given: the line keeps its order.
// ---------------------------------------------------------------------------------------------

// Link settings as the host last set them. A freshly attached chip runs at 9600 baud, 8 data
// bits, one stop bit, no parity, no flow control.
struct VirtualBridgeLinkSettings {
    uint32_t baudRate = 9600;
    uint8_t wordLength = 8; // FT_BITS_8
    uint8_t stopBits = 0;   // one stop bit
    uint8_t parity = 0;     // none
    uint16_t flowControl = 0;
    uint8_t xon = 0x11;
    uint8_t xoff = 0x13;

    bool operator==(const VirtualBridgeLinkSettings&) const = default;
};

// The device's side of the line, as a model sees it during one callback.
class BridgeLink {
public:
    // Queues `size` answer bytes: byte i becomes readable at Now() + delay + i * perByte (and
    // not before the bytes queued ahead of it). Negative durations count as 0.
    virtual void Send(const uint8_t* data, size_t size,
                      VirtualDuration delay = VirtualDuration::zero(),
                      VirtualDuration perByte = VirtualDuration::zero()) = 0;
    void Send(std::initializer_list<uint8_t> bytes, VirtualDuration delay = VirtualDuration::zero(),
              VirtualDuration perByte = VirtualDuration::zero()) {
        Send(bytes.begin(), bytes.size(), delay, perByte);
    }
    void Send(const std::vector<uint8_t>& bytes, VirtualDuration delay = VirtualDuration::zero(),
              VirtualDuration perByte = VirtualDuration::zero()) {
        Send(bytes.data(), bytes.size(), delay, perByte);
    }
    // Drops the bytes queued that are not readable yet (a plate that stops talking mid-answer).
    virtual void DropPending() = 0;

    // The bus's current time.
    virtual VirtualDuration Now() const = 0;
    // Bytes readable now, and bytes queued that become readable later.
    virtual size_t Arrived() const = 0;
    virtual size_t Pending() const = 0;
    // The time at which the last byte queued becomes readable, or Now() when every byte queued
    // has arrived: where the line falls silent.
    virtual VirtualDuration LastByteDue() const = 0;
    // The settings as the host last set them.
    virtual const VirtualBridgeLinkSettings& Settings() const = 0;

protected:
    ~BridgeLink() = default;
};

// A plate behind a virtual bridge chip. Every callback is optional but OnWrite.
class BridgePlateModel {
public:
    virtual ~BridgePlateModel() = default;

    // The host wrote these bytes (exactly the bytes the chip accepted, in order). A frame may
    // arrive split over several writes, or several frames in one; the model keeps its own
    // parsing state.
    virtual void OnWrite(const uint8_t* data, size_t size, BridgeLink& link) = 0;

    // Called at the start of every FT_GetQueueStatus and FT_Read on an open handle, before the
    // queue is looked at: the moment for a streaming plate to queue what it has produced by
    // link.Now().
    virtual void OnPoll(BridgeLink& link) { (void)link; }

    // The host changed the link (baud rate, data characteristics or flow control); `settings`
    // holds the new values.
    virtual void OnLinkSettings(const VirtualBridgeLinkSettings& settings, BridgeLink& link) {
        (void)settings;
        (void)link;
    }
    // The host purged (mask FT_PURGE_RX and/or FT_PURGE_TX), after the bus emptied its queue.
    virtual void OnPurge(uint32_t mask, BridgeLink& link) {
        (void)mask;
        (void)link;
    }
    // The host opened or closed the device.
    virtual void OnOpen(BridgeLink& link) { (void)link; }
    virtual void OnClose(BridgeLink& link) { (void)link; }
    // The device was plugged in again after an unplug: the plate powers up afresh.
    virtual void OnAttach(BridgeLink& link) { (void)link; }
};

// ---------------------------------------------------------------------------------------------
// The bus
// ---------------------------------------------------------------------------------------------

// What FT_GetDeviceInfo reports for a device. The texts may be exactly 16 and 64 bytes long:
// they are then returned without a terminating zero, as the chip can.
struct VirtualBridgeIdentity {
    uint32_t type = FT_DEVICE_X_SERIES;
    uint32_t id = 0x04036015; // vendor 0x0403, product 0x6015 (FT-X)
    std::string serial;
    std::string description;
};

// The calls the bus records: the port's own.
using VirtualBridgeCall = D2xxCall;

// "FT_ListDevices", "FT_Open", ...
const char* VirtualBridgeCallName(VirtualBridgeCall call);

// One library call as the bus saw it.
struct VirtualBridgeCallRecord {
    VirtualBridgeCall call;
    // The handle passed in; for FT_Open the handle returned (null on failure); null for
    // FT_ListDevices.
    FtHandle handle = nullptr;
    // The device the call reached (its number from AddDevice), -1 when none did.
    int device = -1;
    // The numeric arguments after the handle, in the call's order: ListDevices {flags}, Open
    // {index}, Read {toRead}, Write {toWrite}, SetBaudRate {baud}, SetDataCharacteristics
    // {wordLength, stopBits, parity}, SetFlowControl {mode, xon, xoff}, Purge {mask}.
    std::vector<uint32_t> args;
    // Write: the bytes accepted; Read: the bytes returned.
    std::vector<uint8_t> data;
    // What the call reported on success: ListDevices the device count, Read and Write the byte
    // count, GetQueueStatus the bytes queued; 0 otherwise.
    uint32_t count = 0;
    FtStatus status = FT_OK;
    // The call raised VirtualBridgeFault instead of returning (status is then meaningless).
    bool raised = false;
    VirtualDuration at{};
};

// Raised by a library call that a test told to raise (RaiseNext), as a faulty driver might.
class VirtualBridgeFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Any number of virtual bridge devices behind the D2XX library's calls, with the library's
// contract (see D2xx.h):
//
// - Devices are numbered 0, 1, ... in the order added; the device number never changes. The
//   library's index is the position among the devices attached now, as FT_ListDevices counts
//   them: an unplugged device leaves the list and the devices after it move up.
// - FT_Open gives a fresh non-null handle each time (never reused). A bad index gives
//   FT_DEVICE_NOT_FOUND (2), a device already open FT_DEVICE_NOT_OPENED (3). A closed or
//   unknown handle gives FT_INVALID_HANDLE (1) on every call.
// - Unplugging a device ends its handle: every call on it, FT_Close included, gives
//   FT_IO_ERROR (4); FT_Close also releases it, after which it is unknown (1). After a replug
//   the device is a new attachment: openable again, empty queue, chip settings reset, and its
//   old handle stays dead.
// - The receive queue holds bytes with the virtual time at which each becomes readable.
//   FT_GetQueueStatus counts the readable ones; FT_Read takes at most those and never waits.
//   FT_Purge RX and FT_Close drop the bytes that have arrived; bytes the plate has not sent
//   yet (due later) keep coming. FT_Purge TX has nothing to drop: writes reach the plate at
//   once.
// - Settings calls check their values as the chip does (baud 0: 7; word length not 7 or 8,
//   stop bits not 0 or 2, parity above 4, unknown flow mode, purge mask outside 1..3: 6).
// - A failing call changes nothing and writes no output argument.
// - Every call is logged (Calls()), in order, with its arguments, bytes and status.
//
// Time is read from the clock given to the constructor: VirtualClock::Now() for a virtual
// clock (reading does not move it), the high-resolution counter for any other clock.
//
// Thread safety: every member function may be called from any thread; one lock guards the bus.
class VirtualBridgeBus final : public D2xx {
public:
    explicit VirtualBridgeBus(Clock& clock);
    ~VirtualBridgeBus() override;

    // Adds an attached device and returns its number. Raises std::invalid_argument when a text
    // is longer than its field (16, 64 bytes).
    int AddDevice(const VirtualBridgeIdentity& identity,
                  std::shared_ptr<BridgePlateModel> model = nullptr);
    void SetModel(int device, std::shared_ptr<BridgePlateModel> model);

    // Faults.
    void Unplug(int device);
    void Replug(int device);
    // Unplugs the device once `calls` more library calls have reached it (calls on its handles
    // and opens of it); the last of them still runs normally. 0 unplugs at once.
    void UnplugAfterCalls(int device, uint32_t calls);
    // Each FT_Write accepts at most `bytes` bytes (the rest is lost, as on a stalled chip);
    // each FT_Read returns at most `bytes` bytes. UINT32_MAX (the default) for no limit.
    void LimitWrite(int device, uint32_t bytes);
    void LimitRead(int device, uint32_t bytes);
    // The next `times` calls of the kind on the device (on a valid handle; for Open, opens of
    // its index) fail with `status` and have no effect.
    void FailNext(int device, VirtualBridgeCall call, FtStatus status, uint32_t times = 1);
    // The next FT_ListDevices fails with `status`.
    void FailNextListDevices(FtStatus status);
    // The next call of the kind on the device raises VirtualBridgeFault instead of returning.
    void RaiseNext(int device, VirtualBridgeCall call);

    // Queues bytes from the plate's side without a model (as BridgeLink::Send).
    void Deliver(int device, const std::vector<uint8_t>& bytes,
                 VirtualDuration delay = VirtualDuration::zero(),
                 VirtualDuration perByte = VirtualDuration::zero());

    // Inspection.
    VirtualBridgeLinkSettings Settings(int device) const;
    size_t Arrived(int device) const;
    size_t Pending(int device) const;
    bool IsOpen(int device) const;
    bool IsAttached(int device) const;
    // Every byte the device accepted from FT_Write, in order, since it was added.
    std::vector<uint8_t> Written(int device) const;
    // The call log, oldest first. Only the newest LogCapacity() entries are kept (1,048,576 by
    // default), so a polling loop cannot fill the memory.
    std::vector<VirtualBridgeCallRecord> Calls() const;
    void ClearCalls();
    void SetLogCapacity(size_t entries);

    // The D2XX calls.
    FtStatus ListDevices(void* arg1, void* arg2, uint32_t flags) override;
    FtStatus Open(int index, FtHandle* handle) override;
    FtStatus Close(FtHandle handle) override;
    FtStatus Read(FtHandle handle, void* buffer, uint32_t toRead, uint32_t* returned) override;
    FtStatus Write(FtHandle handle, const void* buffer, uint32_t toWrite,
                   uint32_t* written) override;
    FtStatus SetBaudRate(FtHandle handle, uint32_t baud) override;
    FtStatus SetDataCharacteristics(FtHandle handle, uint8_t wordLength, uint8_t stopBits,
                                    uint8_t parity) override;
    FtStatus SetFlowControl(FtHandle handle, uint16_t mode, uint8_t xon, uint8_t xoff) override;
    FtStatus Purge(FtHandle handle, uint32_t mask) override;
    FtStatus GetQueueStatus(FtHandle handle, uint32_t* rxBytes) override;
    FtStatus GetDeviceInfo(FtHandle handle, uint32_t* type, uint32_t* id, char* serial,
                           char* description, void* reserved) override;

    struct Device; // the bus's state of one device (VirtualBridgeBus.cpp)

private:
    struct HandleEntry {
        int device;
        uint32_t generation;
    };
    struct Resolved {
        FtStatus status;
        Device* device;
        int number;
    };

    VirtualDuration Now() const;
    Device& DeviceAt(int device);
    const Device& DeviceAt(int device) const;
    // The device behind a handle: FT_OK with the device, 1 for an unknown handle, 4 for a
    // handle whose device was unplugged.
    Resolved Resolve(FtHandle handle);
    // A pending FailNext/RaiseNext for the call on the device: FT_OK when there is none.
    FtStatus TakeFault(Device& device, VirtualBridgeCall call);
    // Counts a call that reached the device, for UnplugAfterCalls.
    void CountCall(Device& device);
    void UnplugLocked(Device& device);
    void Log(VirtualBridgeCallRecord record);
    // The course of every call on a handle (VirtualBridgeBus.cpp).
    template <typename Effect>
    FtStatus HandleCall(VirtualBridgeCall kind, FtHandle handle, std::vector<uint32_t> args,
                        Effect&& effect);

    Clock& clock_;
    VirtualClock* virtualClock_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::map<uintptr_t, HandleEntry> handles_;
    uintptr_t nextHandle_ = 0x1000;
    FtStatus listFault_ = FT_OK;
    std::deque<VirtualBridgeCallRecord> log_;
    size_t logCapacity_ = size_t{1} << 20;
};

} // namespace reflash
