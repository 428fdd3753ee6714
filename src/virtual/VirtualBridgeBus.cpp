/*
 * Simulates D2XX bridge devices in memory. A call on a handle goes through HandleCall, which
 * resolves the handle, takes a planned fault or runs the call's effect, and logs the outcome.
 * Effects give the device's model a DeviceLink; what the model sends through it is queued with a
 * due time, and Read and GetQueueStatus see a byte once the clock has reached that time. One mutex
 * guards devices, handles, faults and log. Model callbacks run with it held, so a model must work
 * through its link and never call the bus.
 */
#include "virtual/VirtualBridgeBus.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace reflash {

namespace {
// The transfer lengths are uint32_t as well, so a minimum taken with this value never shortens one
// and no separate flag is needed.
constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();
constexpr size_t kSerialField = 16;
constexpr size_t kDescriptionField = 64;
} // namespace

// These are the names of the D2XX functions; TakeFault also builds the text of its exception from
// them. A value outside the enumerators reaches the last return.
const char* VirtualBridgeCallName(VirtualBridgeCall call) {
    switch (call) {
    case VirtualBridgeCall::ListDevices: return "FT_ListDevices";
    case VirtualBridgeCall::Open: return "FT_Open";
    case VirtualBridgeCall::Close: return "FT_Close";
    case VirtualBridgeCall::Read: return "FT_Read";
    case VirtualBridgeCall::Write: return "FT_Write";
    case VirtualBridgeCall::SetBaudRate: return "FT_SetBaudRate";
    case VirtualBridgeCall::SetDataCharacteristics: return "FT_SetDataCharacteristics";
    case VirtualBridgeCall::SetFlowControl: return "FT_SetFlowControl";
    case VirtualBridgeCall::Purge: return "FT_Purge";
    case VirtualBridgeCall::GetQueueStatus: return "FT_GetQueueStatus";
    case VirtualBridgeCall::GetDeviceInfo: return "FT_GetDeviceInfo";
    }
    return "FT_?";
}

// One simulated bridge. It has no lock of its own: the bus holds mutex_ while it works on it.
// Model, limits, planned faults and written bytes survive an unplug; the receive queue and the
// open state do not.
struct VirtualBridgeBus::Device {
    struct QueuedByte {
        VirtualDuration due;
        uint8_t value;
    };
    // A planned fault for the next `times` calls of one kind. With `raise` set TakeFault throws,
    // and `status` goes unused.
    struct Fault {
        VirtualBridgeCall call;
        FtStatus status;
        uint32_t times;
        bool raise;
    };

    VirtualBridgeIdentity identity;
    std::shared_ptr<BridgePlateModel> model;
    bool attached = true;
    bool open = false;
    // Moves on at every unplug; a handle from an earlier attachment is dead.
    uint32_t generation = 0;
    VirtualBridgeLinkSettings settings;
    // Due times never decrease from front to back.
    std::deque<QueuedByte> rx;
    uint32_t writeLimit = kNoLimit;
    uint32_t readLimit = kNoLimit;
    bool unplugArmed = false;
    // Has a meaning only while unplugArmed is set.
    uint32_t callsBeforeUnplug = 0;
    std::vector<Fault> faults;
    // Bytes that Write accepted, in order. Nothing clears them, so they add up over closes and
    // unplugs.
    std::vector<uint8_t> written;

    // A binary search, which relies on the sorted due times. A byte due exactly now has arrived:
    // with due times 10, 20, 20 and 30 and now at 20, the result is 3.
    size_t Arrived(VirtualDuration now) const {
        auto firstLater = std::partition_point(rx.begin(), rx.end(),
                                               [now](const QueuedByte& b) { return b.due <= now; });
        return static_cast<size_t>(firstLater - rx.begin());
    }

    // Takes just the bytes that are already readable; those still under way stay queued and arrive
    // later.
    void DropArrived(VirtualDuration now) {
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(Arrived(now)));
    }

    // Appends bytes spaced by perByte after an initial delay, without ever overtaking what is
    // queued. With now at 100, delay 140 and perByte 10, three bytes would be due at 240, 250 and
    // 260; if the last queued byte is due at 250 they get 250, 250 and 260. Negative times count
    // as zero.
    void Queue(VirtualDuration now, const uint8_t* data, size_t size, VirtualDuration delay,
               VirtualDuration perByte) {
        delay = std::max(delay, VirtualDuration::zero());
        perByte = std::max(perByte, VirtualDuration::zero());
        // The running lower bound for due times. It keeps the queue sorted, which Arrived needs
        // for its search.
        VirtualDuration floor = rx.empty() ? now : rx.back().due;
        for (size_t i = 0; i < size; ++i) {
            VirtualDuration due = now + delay + perByte * static_cast<int64_t>(i);
            floor = std::max(floor, due);
            rx.push_back({floor, data[i]});
        }
    }
};

namespace {

// The device as its model sees it during one callback, at one instant.
class DeviceLink final : public BridgeLink {
public:
    // Holds a reference to the device and a fixed instant. The bus makes it as a local for one
    // callback, so a model must not keep it beyond that.
    DeviceLink(VirtualBridgeBus::Device& device, VirtualDuration now)
        : device_(device), now_(now) {}

    void Send(const uint8_t* data, size_t size, VirtualDuration delay,
              VirtualDuration perByte) override {
        device_.Queue(now_, data, size, delay, perByte);
    }
    // The counterpart of DropArrived: what is due stays readable, and what is still under way is
    // cancelled.
    void DropPending() override {
        device_.rx.erase(device_.rx.begin() + static_cast<std::ptrdiff_t>(Arrived()),
                         device_.rx.end());
    }
    VirtualDuration Now() const override { return now_; }
    size_t Arrived() const override { return device_.Arrived(now_); }
    size_t Pending() const override { return device_.rx.size() - Arrived(); }
    // Never earlier than now, even when the last queued byte arrived long ago and is still unread,
    // so a delay counted from it does not start in the past.
    VirtualDuration LastByteDue() const override {
        return device_.rx.empty() ? now_ : std::max(now_, device_.rx.back().due);
    }
    const VirtualBridgeLinkSettings& Settings() const override { return device_.settings; }

private:
    VirtualBridgeBus::Device& device_;
    VirtualDuration now_;
};

// Caps instead of wrapping, so that a huge queue is not reported as a small one.
uint32_t Clamp32(size_t n) {
    return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

} // namespace

// virtualClock_ is null when the clock is of another kind; Now uses that to choose its time
// source. The clock is used by the bus throughout, so it must outlive it.
VirtualBridgeBus::VirtualBridgeBus(Clock& clock)
    : clock_(clock), virtualClock_(dynamic_cast<VirtualClock*>(&clock)) {}

VirtualBridgeBus::~VirtualBridgeBus() = default;

VirtualDuration VirtualBridgeBus::Now() const {
    if (virtualClock_)
        return virtualClock_->Now();
    // Any other clock: its high-resolution counter, which leaves the tick count alone.
    const int64_t frequency = clock_.CounterFrequency();
    // Whole seconds are split off first, because value times 1,000,000,000 would soon overflow 64
    // bits. At 10,000,000 counts a second, 25,000,001 gives 2 seconds and a rest of 5,000,001,
    // which is 500,000,100 ns.
    const int64_t value = clock_.CounterValue();
    const int64_t seconds = value / frequency;
    const int64_t rest = value % frequency;
    return std::chrono::seconds(seconds) + VirtualDuration(rest * 1'000'000'000 / frequency);
}

// Callers hold mutex_. A bad number throws, and their lock_guard releases the mutex on the way
// out.
VirtualBridgeBus::Device& VirtualBridgeBus::DeviceAt(int device) {
    if (device < 0 || static_cast<size_t>(device) >= devices_.size())
        throw std::out_of_range("no virtual bridge device " + std::to_string(device));
    return *devices_[static_cast<size_t>(device)];
}

const VirtualBridgeBus::Device& VirtualBridgeBus::DeviceAt(int device) const {
    // Casting const away is harmless here, as the other overload changes nothing.
    return const_cast<VirtualBridgeBus*>(this)->DeviceAt(device);
}

int VirtualBridgeBus::AddDevice(const VirtualBridgeIdentity& identity,
                                std::shared_ptr<BridgePlateModel> model) {
    // GetDeviceInfo copies these texts into fields of 16 and 64 bytes without a check of its own,
    // so the limit must hold here. A text of exactly the field's size is accepted.
    if (identity.serial.size() > kSerialField || identity.description.size() > kDescriptionField)
        throw std::invalid_argument("virtual bridge device text longer than its field");
    auto device = std::make_unique<Device>();
    device->identity = identity;
    device->model = std::move(model);
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back(std::move(device));
    // The device number used by the control methods. Devices are never removed, so it stays valid;
    // it differs from the index Open takes once a device before it is unplugged.
    return static_cast<int>(devices_.size() - 1);
}

// The new model gets no OnAttach or OnOpen for a state that already holds; it hears of the next
// event. A null model leaves a device that accepts writes and answers nothing by itself.
void VirtualBridgeBus::SetModel(int device, std::shared_ptr<BridgePlateModel> model) {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceAt(device).model = std::move(model);
}

// The caller holds mutex_. The model is not told. A second unplug does nothing, so the generation
// moves once for each attachment.
void VirtualBridgeBus::UnplugLocked(Device& device) {
    if (!device.attached)
        return;
    device.attached = false;
    device.open = false;
    // Makes old handles dead even after a replug: one opened at generation 0 no longer matches the
    // device's 1, and Resolve answers FT_IO_ERROR.
    ++device.generation;
    device.rx.clear();
    device.unplugArmed = false;
}

void VirtualBridgeBus::Unplug(int device) {
    std::lock_guard<std::mutex> lock(mutex_);
    UnplugLocked(DeviceAt(device));
}

void VirtualBridgeBus::Replug(int device) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device& d = DeviceAt(device);
    if (d.attached)
        return;
    // The device comes back closed, with an empty queue and default settings, and this is all set
    // before OnAttach, so what the model sends there is kept. The caller has to open it again for
    // a live handle.
    d.attached = true;
    d.rx.clear();
    d.settings = VirtualBridgeLinkSettings{};
    if (d.model) {
        DeviceLink link(d, Now());
        d.model->OnAttach(link);
    }
}

// The last counted call still completes and the unplug follows it: with 3, three calls run and the
// fourth on that handle gets FT_IO_ERROR. Zero unplugs at once, since the countdown could not
// start from it. A new call replaces an earlier countdown.
void VirtualBridgeBus::UnplugAfterCalls(int device, uint32_t calls) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device& d = DeviceAt(device);
    if (calls == 0) {
        UnplugLocked(d);
        return;
    }
    d.unplugArmed = true;
    d.callsBeforeUnplug = calls;
}

// Write then takes at most this many bytes and still returns FT_OK, so a caller must look at the
// count. With 0 it takes none.
void VirtualBridgeBus::LimitWrite(int device, uint32_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceAt(device).writeLimit = bytes;
}

void VirtualBridgeBus::LimitRead(int device, uint32_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceAt(device).readLimit = bytes;
}

// Faults queue up behind earlier ones: two for the same call are used in the order they were
// planned.
void VirtualBridgeBus::FailNext(int device, VirtualBridgeCall call, FtStatus status,
                                uint32_t times) {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceAt(device).faults.push_back({call, status, times, false});
}

// Kept apart from the device faults because listing belongs to no device. There is one slot, so a
// second call replaces a fault not yet used.
void VirtualBridgeBus::FailNextListDevices(FtStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    listFault_ = status;
}

void VirtualBridgeBus::RaiseNext(int device, VirtualBridgeCall call) {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceAt(device).faults.push_back({call, FT_OK, 1, true});
}

// Queues bytes without the model, also while the device is closed. Unplug and Replug both clear
// the queue, so bytes meant for after a replug have to be delivered after it.
void VirtualBridgeBus::Deliver(int device, const std::vector<uint8_t>& bytes, VirtualDuration delay,
                               VirtualDuration perByte) {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceAt(device).Queue(Now(), bytes.data(), bytes.size(), delay, perByte);
}

VirtualBridgeLinkSettings VirtualBridgeBus::Settings(int device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return DeviceAt(device).settings;
}

size_t VirtualBridgeBus::Arrived(int device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return DeviceAt(device).Arrived(Now());
}

size_t VirtualBridgeBus::Pending(int device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Device& d = DeviceAt(device);
    return d.rx.size() - d.Arrived(Now());
}

bool VirtualBridgeBus::IsOpen(int device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return DeviceAt(device).open;
}

bool VirtualBridgeBus::IsAttached(int device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return DeviceAt(device).attached;
}

std::vector<uint8_t> VirtualBridgeBus::Written(int device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return DeviceAt(device).written;
}

// Returns a copy, which stays unchanged while further calls are logged.
std::vector<VirtualBridgeCallRecord> VirtualBridgeBus::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {log_.begin(), log_.end()};
}

void VirtualBridgeBus::ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

// A smaller capacity drops the oldest records at once; 0 empties the log and turns logging off.
void VirtualBridgeBus::SetLogCapacity(size_t entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    logCapacity_ = entries;
    while (log_.size() > logCapacity_)
        log_.pop_front();
}

void VirtualBridgeBus::Log(VirtualBridgeCallRecord record) {
    if (logCapacity_ == 0)
        return;
    log_.push_back(std::move(record));
    while (log_.size() > logCapacity_)
        log_.pop_front();
}

// Tells an unknown handle from a dead one. A dead handle stays in handles_ until it is closed, so
// it keeps answering FT_IO_ERROR and not FT_INVALID_HANDLE. The device is null only for an unknown
// handle.
VirtualBridgeBus::Resolved VirtualBridgeBus::Resolve(FtHandle handle) {
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles_.end())
        return {FT_INVALID_HANDLE, nullptr, -1};
    Device& d = *devices_[static_cast<size_t>(it->second.device)];
    if (!d.attached || d.generation != it->second.generation)
        return {FT_IO_ERROR, &d, it->second.device};
    return {FT_OK, &d, it->second.device};
}

// Uses up one turn of the oldest fault planned for this call, or returns FT_OK when there is none.
// Faults for other calls stay where they are, even if they were planned earlier.
FtStatus VirtualBridgeBus::TakeFault(Device& device, VirtualBridgeCall call) {
    auto it = std::find_if(device.faults.begin(), device.faults.end(),
                           [call](const Device::Fault& f) { return f.call == call; });
    if (it == device.faults.end())
        return FT_OK;
    // Copied first, because the erase below invalidates the iterator.
    const Device::Fault fault = *it;
    if (--it->times == 0)
        device.faults.erase(it);
    if (fault.raise)
        throw VirtualBridgeFault(std::string(VirtualBridgeCallName(call)) + " raised");
    return fault.status;
}

// Runs after the call has been logged, as the unplug must not disturb the call that triggers it.
// Failed and raised calls count too once a device has been found for them.
void VirtualBridgeBus::CountCall(Device& device) {
    if (!device.unplugArmed)
        return;
    if (--device.callsBeforeUnplug == 0)
        UnplugLocked(device);
}

FtStatus VirtualBridgeBus::ListDevices(void* arg1, void* arg2, uint32_t flags) {
    (void)arg2;
    std::lock_guard<std::mutex> lock(mutex_);
    VirtualBridgeCallRecord record;
    record.call = VirtualBridgeCall::ListDevices;
    record.args = {flags};
    record.at = Now();
    FtStatus status = FT_OK;
    // A planned fault goes before the argument checks and is used up even if those would have
    // failed. Listing does not count towards UnplugAfterCalls.
    if (listFault_ != FT_OK) {
        status = listFault_;
        listFault_ = FT_OK;
    } else if (flags != FT_LIST_NUMBER_ONLY) {
        status = FT_NOT_SUPPORTED;
    } else if (arg1 == nullptr) {
        status = FT_INVALID_PARAMETER;
    } else {
        const auto attached = std::count_if(devices_.begin(), devices_.end(),
                                            [](const auto& d) { return d->attached; });
        record.count = static_cast<uint32_t>(attached);
        *static_cast<uint32_t*>(arg1) = record.count;
    }
    record.status = status;
    Log(std::move(record));
    return status;
}

FtStatus VirtualBridgeBus::Open(int index, FtHandle* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const VirtualDuration now = Now();
    VirtualBridgeCallRecord record;
    record.call = VirtualBridgeCall::Open;
    record.args = {static_cast<uint32_t>(index)};
    record.at = now;

    // Moves the record into the log, so it runs once on each path, after the record's other fields
    // are set.
    auto finish = [&](FtStatus status) {
        record.status = status;
        Log(std::move(record));
        return status;
    };

    if (handle == nullptr)
        return finish(FT_INVALID_PARAMETER);
    Device* target = nullptr;
    int position = 0;
    // The index counts attached devices only. With devices 0, 1 and 2 and device 1 unplugged,
    // index 1 opens device 2. A negative index matches none.
    for (size_t n = 0; n < devices_.size(); ++n) {
        if (!devices_[n]->attached)
            continue;
        if (position++ == index) {
            target = devices_[n].get();
            record.device = static_cast<int>(n);
            break;
        }
    }
    if (target == nullptr)
        return finish(FT_DEVICE_NOT_FOUND);

    FtStatus status;
    try {
        status = TakeFault(*target, VirtualBridgeCall::Open);
    } catch (...) {
        // A raised fault must still leave its record and be counted before it goes on to the
        // caller. The record has no meaningful status then, so `raised` marks it.
        record.raised = true;
        Log(record);
        CountCall(*target);
        throw;
    }
    // One handle at a time: a second open fails until the first is closed or the device is
    // unplugged.
    if (status == FT_OK && target->open)
        status = FT_DEVICE_NOT_OPENED;
    if (status == FT_OK) {
        // Values are not reused, so a closed handle stays unknown instead of reaching a later
        // opening.
        const uintptr_t value = nextHandle_;
        nextHandle_ += 0x10;
        handles_[value] = {record.device, target->generation};
        target->open = true;
        *handle = reinterpret_cast<FtHandle>(value);
        record.handle = *handle;
        if (target->model) {
            // The handle is registered and the device open before the model hears of it. Bytes
            // that it sends here with no delay can be read by the very next call.
            DeviceLink link(*target, now);
            target->model->OnOpen(link);
        }
    }
    finish(status);
    CountCall(*target);
    return status;
}

// Every call on a handle takes the same course: the handle is resolved (1 unknown, 4 unplugged),
// a pending fault is applied, then the call's own effect runs; the call is logged and counted
// for its device whatever the outcome.
template <typename Effect>
FtStatus VirtualBridgeBus::HandleCall(VirtualBridgeCall kind, FtHandle handle,
                                      std::vector<uint32_t> args, Effect&& effect) {
    std::lock_guard<std::mutex> lock(mutex_);
    VirtualBridgeCallRecord record;
    record.call = kind;
    record.handle = handle;
    record.args = std::move(args);
    // The effect uses this one instant throughout, so its queue, its link and its log record agree
    // even when a real clock moves on.
    record.at = Now();

    const Resolved resolved = Resolve(handle);
    record.device = resolved.number;
    FtStatus status = resolved.status;
    // This Close still returns FT_IO_ERROR; a second one finds no entry and returns
    // FT_INVALID_HANDLE.
    if (status == FT_IO_ERROR && kind == VirtualBridgeCall::Close)
        handles_.erase(reinterpret_cast<uintptr_t>(handle)); // the dead handle is released
    // A handle that did not resolve skips faults, effect and countdown: its call is only logged,
    // below.
    if (status == FT_OK) {
        Device& device = *resolved.device;
        try {
            status = TakeFault(device, kind);
        } catch (...) {
            record.raised = true;
            Log(record);
            CountCall(device);
            throw;
        }
        // An injected status replaces the effect entirely: the device does not change and the
        // caller's output arguments are left as they were.
        if (status == FT_OK)
            status = effect(device, record);
        record.status = status;
        Log(std::move(record));
        CountCall(device);
        return status;
    }
    record.status = status;
    Log(std::move(record));
    return status;
}

FtStatus VirtualBridgeBus::Close(FtHandle handle) {
    return HandleCall(VirtualBridgeCall::Close, handle, {},
                      [&](Device& d, VirtualBridgeCallRecord& record) {
                          handles_.erase(reinterpret_cast<uintptr_t>(handle));
                          d.open = false;
                          // Bytes still under way stay queued, and Open does not clear them, so a
                          // later opening may read them.
                          d.DropArrived(record.at);
                          if (d.model) {
                              DeviceLink link(d, record.at);
                              d.model->OnClose(link);
                          }
                          return FtStatus{FT_OK};
                      });
}

FtStatus VirtualBridgeBus::Read(FtHandle handle, void* buffer, uint32_t toRead,
                                uint32_t* returned) {
    return HandleCall(
        VirtualBridgeCall::Read, handle, {toRead}, [&](Device& d, VirtualBridgeCallRecord& record) {
            if (returned == nullptr || (buffer == nullptr && toRead > 0))
                return FtStatus{FT_INVALID_PARAMETER};
            DeviceLink link(d, record.at);
            // The model is polled before the bytes are counted, so what it sends now with no delay
            // is part of this same read.
            if (d.model)
                d.model->OnPoll(link);
            // Never waits: the smallest of request, limit and arrived bytes is taken. For 64
            // asked, a limit of 10 and 25 arrived, 10 are returned and 15 remain. With none
            // arrived the result is FT_OK and a count of 0.
            const size_t n = std::min<size_t>({toRead, d.readLimit, d.Arrived(record.at)});
            auto* out = static_cast<uint8_t*>(buffer);
            record.data.reserve(n);
            for (size_t i = 0; i < n; ++i) {
                out[i] = d.rx[i].value;
                record.data.push_back(d.rx[i].value);
            }
            d.rx.erase(d.rx.begin(), d.rx.begin() + static_cast<std::ptrdiff_t>(n));
            record.count = static_cast<uint32_t>(n);
            *returned = record.count;
            return FtStatus{FT_OK};
        });
}

FtStatus VirtualBridgeBus::Write(FtHandle handle, const void* buffer, uint32_t toWrite,
                                 uint32_t* written) {
    return HandleCall(VirtualBridgeCall::Write, handle, {toWrite},
                      [&](Device& d, VirtualBridgeCallRecord& record) {
                          if (written == nullptr || (buffer == nullptr && toWrite > 0))
                              return FtStatus{FT_INVALID_PARAMETER};
                          // The rest beyond the limit is not kept; sending it again is up to the
                          // caller.
                          const uint32_t n = std::min(toWrite, d.writeLimit);
                          const auto* in = static_cast<const uint8_t*>(buffer);
                          if (n > 0) {
                              record.data.assign(in, in + n);
                              d.written.insert(d.written.end(), in, in + n);
                          }
                          record.count = n;
                          *written = n;
                          // The model gets the accepted bytes alone and is not called for an empty
                          // write. Its reply is dated from the same instant as the write.
                          if (n > 0 && d.model) {
                              DeviceLink link(d, record.at);
                              d.model->OnWrite(in, n, link);
                          }
                          return FtStatus{FT_OK};
                      });
}

namespace {
// Called after the settings are stored, so the argument and the link's Settings show the model the
// same values.
void NotifySettings(VirtualBridgeBus::Device& d, VirtualDuration now) {
    if (d.model) {
        DeviceLink link(d, now);
        d.model->OnLinkSettings(d.settings, link);
    }
}
} // namespace

FtStatus VirtualBridgeBus::SetBaudRate(FtHandle handle, uint32_t baud) {
    return HandleCall(VirtualBridgeCall::SetBaudRate, handle, {baud},
                      [&](Device& d, VirtualBridgeCallRecord& record) {
                          // Refused before anything is stored, so the former rate stays and the
                          // model is not called.
                          if (baud == 0)
                              return FtStatus{FT_INVALID_BAUD_RATE};
                          d.settings.baudRate = baud;
                          NotifySettings(d, record.at);
                          return FtStatus{FT_OK};
                      });
}

FtStatus VirtualBridgeBus::SetDataCharacteristics(FtHandle handle, uint8_t wordLength,
                                                  uint8_t stopBits, uint8_t parity) {
    return HandleCall(VirtualBridgeCall::SetDataCharacteristics, handle,
                      {wordLength, stopBits, parity},
                      [&](Device& d, VirtualBridgeCallRecord& record) {
                          // The three values are checked together before the first is stored, so a
                          // refused call never leaves a mix of old and new settings.
                          if ((wordLength != 7 && wordLength != 8) ||
                              (stopBits != 0 && stopBits != 2) || parity > 4)
                              return FtStatus{FT_INVALID_PARAMETER};
                          d.settings.wordLength = wordLength;
                          d.settings.stopBits = stopBits;
                          d.settings.parity = parity;
                          NotifySettings(d, record.at);
                          return FtStatus{FT_OK};
                      });
}

FtStatus VirtualBridgeBus::SetFlowControl(FtHandle handle, uint16_t mode, uint8_t xon,
                                          uint8_t xoff) {
    return HandleCall(VirtualBridgeCall::SetFlowControl, handle, {mode, xon, xoff},
                      [&](Device& d, VirtualBridgeCallRecord& record) {
                          // One mode at a time: a combination such as 0x0300 is refused. The two
                          // characters are stored whatever the mode.
                          if (mode != 0 && mode != 0x0100 && mode != 0x0200 && mode != 0x0400)
                              return FtStatus{FT_INVALID_PARAMETER};
                          d.settings.flowControl = mode;
                          d.settings.xon = xon;
                          d.settings.xoff = xoff;
                          NotifySettings(d, record.at);
                          return FtStatus{FT_OK};
                      });
}

FtStatus VirtualBridgeBus::Purge(FtHandle handle, uint32_t mask) {
    return HandleCall(VirtualBridgeCall::Purge, handle, {mask},
                      [&](Device& d, VirtualBridgeCallRecord& record) {
                          // An empty mask or an unknown bit is refused before any byte is dropped.
                          if (mask == 0 || (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) != 0)
                              return FtStatus{FT_INVALID_PARAMETER};
                          // Bytes not yet due survive the purge and arrive afterwards, unless the
                          // model cancels them with DropPending in OnPurge.
                          if (mask & FT_PURGE_RX)
                              d.DropArrived(record.at);
                          // Writes reach the plate at once: no transmit queue to empty.
                          if (d.model) {
                              DeviceLink link(d, record.at);
                              d.model->OnPurge(mask, link);
                          }
                          return FtStatus{FT_OK};
                      });
}

FtStatus VirtualBridgeBus::GetQueueStatus(FtHandle handle, uint32_t* rxBytes) {
    return HandleCall(VirtualBridgeCall::GetQueueStatus, handle, {},
                      [&](Device& d, VirtualBridgeCallRecord& record) {
                          if (rxBytes == nullptr)
                              return FtStatus{FT_INVALID_PARAMETER};
                          // Polled as in Read, so a caller that waits for a count before it reads
                          // still drives its model.
                          if (d.model) {
                              DeviceLink link(d, record.at);
                              d.model->OnPoll(link);
                          }
                          // The read limit is left out: with 25 bytes arrived and a limit of 10
                          // this reports 25, and it takes several reads to fetch them.
                          record.count = Clamp32(d.Arrived(record.at));
                          *rxBytes = record.count;
                          return FtStatus{FT_OK};
                      });
}

FtStatus VirtualBridgeBus::GetDeviceInfo(FtHandle handle, uint32_t* type, uint32_t* id,
                                         char* serial, char* description, void* reserved) {
    (void)reserved;
    return HandleCall(
        VirtualBridgeCall::GetDeviceInfo, handle, {}, [&](Device& d, VirtualBridgeCallRecord&) {
            // Each output is optional, and a null pointer just skips that item.
            if (type)
                *type = d.identity.type;
            if (id)
                *id = d.identity.id;
            // A text that fills its field comes back without a terminator.
            auto copyText = [](char* field, size_t fieldSize, const std::string& text) {
                if (field == nullptr)
                    return;
                // Stays within the field because AddDevice refused longer texts. The caller's
                // buffers must have the full 16 and 64 bytes.
                std::memcpy(field, text.data(), text.size());
                if (text.size() < fieldSize)
                    field[text.size()] = '\0';
            };
            copyText(serial, kSerialField, d.identity.serial);
            copyText(description, kDescriptionField, d.identity.description);
            return FtStatus{FT_OK};
        });
}

} // namespace reflash
