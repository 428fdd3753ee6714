#include "virtual/VirtualDriverPlate.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace reflash {

namespace {

using Kind = VirtualDriverPlateCall::Kind;

// Length of a request record: three 32-bit words, namely request, value and index. The image info
// record has its own constant of the same size.
constexpr std::size_t kRecordBytes = 12;
constexpr uint32_t kVersions = 1;
constexpr uint32_t kStatus = 3;
constexpr uint32_t kEeprom = 4;
constexpr uint32_t kCounters = 5;
constexpr uint32_t kWriteEeprom = 130;
constexpr uint32_t kCommand = 132;

// Each byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted by 24
// as a plain int would reach the sign bit. The bytes 82 00 00 00 (hex) give 130, the EEPROM write.
uint32_t Word(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Appends the low `bytes` bytes of `value`, lowest first: 0x0102 with 2 bytes appends 02, then 01.
// A negative size cast to uint32_t keeps its two's complement bytes, so -1 goes out as four FF
// bytes.
void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int b = 0; b < bytes; ++b)
        out.push_back(static_cast<uint8_t>(value >> (8 * b)));
}

// The sizes must be compared first, since this form of std::equal reads as many characters of `b`
// as `a` has. The casts keep negative char values away from tolower, which is undefined for them.
bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Rounds up to whole block units: 12 gives 256, 256 stays 256, 257 gives 512, and 0 stays 0, so an
// empty block sends nothing by default.
std::size_t Padded(std::size_t size) {
    return (size + VirtualDriver::kBlockUnit - 1) / VirtualDriver::kBlockUnit *
           VirtualDriver::kBlockUnit;
}

} // namespace

// An explicit dataLength changes only the announced length. The cells that go into the data block
// stay as they are, which is how a record that disagrees with its data is made.
std::array<uint8_t, VirtualPlateImage::kRecordBytes> VirtualPlateImage::Record() const {
    const uint16_t length = dataLength.value_or(static_cast<uint16_t>(cells.size()));
    return {static_cast<uint8_t>(number),
            static_cast<uint8_t>(number >> 8),
            colMin,
            colMax,
            rowMin,
            rowMax,
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8),
            0,
            0,
            static_cast<uint8_t>(departImage),
            static_cast<uint8_t>(departImage >> 8)};
}

// Records and cells are appended in the same image order, with no gap between images; padding is
// added later, to the whole block, in Send. Two images of 10 and 20 cells give 24 info bytes and
// 30 data bytes.
VirtualPlateTransfer VirtualPlateTransfer::Of(const std::vector<VirtualPlateImage>& images) {
    VirtualPlateTransfer transfer;
    for (const VirtualPlateImage& image : images) {
        const auto record = image.Record();
        transfer.info.insert(transfer.info.end(), record.begin(), record.end());
        transfer.data.insert(transfer.data.end(), image.cells.begin(), image.cells.end());
    }
    return transfer;
}

VirtualDriverPlate VirtualDriverPlate::OfType(uint8_t typeCode) {
    VirtualDriverPlate plate;
    // The offsets count from the start of the EEPROM, so within the identity block at 8 these are
    // bytes 1, 2 and 5. The rest of the map stays zero.
    plate.eeprom[9] = 1;
    plate.eeprom[10] = typeCode;
    plate.eeprom[13] = 7;
    return plate;
}

VirtualDriverPlateHost::VirtualDriverPlateHost(const InterfaceGuid& cls) : class_(cls) {}

// The caller must hold the lock, and the reference is good only while it does, because AddPlate
// may reallocate the vector. A bad number throws; the callers' lock guards release the mutex as
// the exception passes.
VirtualDriverPlateHost::AttachedPlate& VirtualDriverPlateHost::At(int plate) {
    if (plate < 0 || static_cast<std::size_t>(plate) >= plates_.size())
        throw std::out_of_range("no virtual driver plate " + std::to_string(plate));
    return plates_[static_cast<std::size_t>(plate)];
}

const VirtualDriverPlateHost::AttachedPlate& VirtualDriverPlateHost::At(int plate) const {
    // Dropping const is harmless here, as the other overload only checks the number and looks the
    // plate up.
    return const_cast<VirtualDriverPlateHost*>(this)->At(plate);
}

int VirtualDriverPlateHost::AddPlate(VirtualDriverPlate plate) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int number = static_cast<int>(plates_.size());
    if (plate.path.empty())
        plate.path = "\\\\?\\usb#vid_1234&pid_5678#plate" + std::to_string(number) +
                     "#{a1155b78-a32c-11d1-9aed-00a0c98ba608}";
    // The number is the index into plates_. Entries are never erased, not even by Unplug, so the
    // numbers held in sets and handles stay valid.
    plates_.push_back(AttachedPlate{std::move(plate), true, {}});
    return number;
}

void VirtualDriverPlateHost::Update(int plate,
                                    const std::function<void(VirtualDriverPlate&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    // `change` runs with the mutex held, so it must not call back into the host, which would lock
    // the same mutex again.
    change(At(plate).plate);
}

VirtualDriverPlate VirtualDriverPlateHost::Plate(int plate) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return At(plate).plate;
}

void VirtualDriverPlateHost::QueueTransfer(int plate, VirtualPlateTransfer transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    At(plate).plate.transfers.push_back(std::move(transfer));
}

void VirtualDriverPlateHost::Unplug(int plate) {
    std::lock_guard<std::mutex> lock(mutex_);
    AttachedPlate& p = At(plate);
    p.attached = false;
    for (auto& queue : p.pipes)
        queue.clear();
    // Handles are marked dead instead of erased, so that Close can still find them and a later
    // Replug, which sets only `attached`, does not revive them. Queued transfers and the rest of
    // the description survive the unplugging.
    for (auto& [handle, open] : handles_)
        if (open.plate == plate)
            open.dead = true;
}

void VirtualDriverPlateHost::Replug(int plate) {
    std::lock_guard<std::mutex> lock(mutex_);
    At(plate).attached = true;
}

std::vector<VirtualDriverPlateCall> VirtualDriverPlateHost::Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {calls_.begin(), calls_.end()};
}

std::vector<VirtualDriverPlateCall> VirtualDriverPlateHost::Calls(Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<VirtualDriverPlateCall> calls;
    for (const VirtualDriverPlateCall& call : calls_)
        if (call.kind == kind)
            calls.push_back(call);
    return calls;
}

void VirtualDriverPlateHost::ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

void VirtualDriverPlateHost::SetLogCapacity(std::size_t entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    logCapacity_ = entries;
    while (calls_.size() > logCapacity_)
        calls_.pop_front();
}

int VirtualDriverPlateHost::OpenHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(handles_.size());
}

int VirtualDriverPlateHost::OpenDeviceSets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(sets_.size());
}

std::size_t VirtualDriverPlateHost::Waiting(int plate, int pipe) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return At(plate).pipes.at(static_cast<std::size_t>(pipe)).size();
}

void VirtualDriverPlateHost::Log(VirtualDriverPlateCall call) {
    // A capacity of 0 turns logging off. Without this return, the size test below would hold for
    // an empty log and pop from an empty deque.
    if (logCapacity_ == 0)
        return;
    if (clock_ != nullptr)
        call.at = clock_->Now();
    if (calls_.size() >= logCapacity_)
        calls_.pop_front();
    calls_.push_back(std::move(call));
}

// ---------------------------------------------------------------------------------------------
// Enumeration

DriverPlateHost::DeviceSet VirtualDriverPlateHost::OpenDeviceSet(const InterfaceGuid& cls) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The set is a snapshot of plate numbers. Plates attached or unplugged later do not change it,
    // so DevicePresent can still report a plate that has since gone. A foreign class also gets a
    // set number, which has to be closed like any other.
    std::vector<int> members;
    if (cls == class_)
        for (std::size_t i = 0; i < plates_.size(); ++i)
            if (plates_[i].attached)
                members.push_back(static_cast<int>(i));
    const DeviceSet set = nextSet_++;
    sets_.emplace(set, std::move(members));
    VirtualDriverPlateCall call;
    call.kind = Kind::OpenDeviceSet;
    call.handle = set;
    call.cls = cls;
    call.ok = true;
    Log(std::move(call));
    return set;
}

bool VirtualDriverPlateHost::DevicePresent(DeviceSet set, uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    VirtualDriverPlateCall call;
    call.kind = Kind::DevicePresent;
    call.handle = set;
    call.memberIndex = index;
    const auto found = sets_.find(set);
    if (found != sets_.end() && index < found->second.size()) {
        call.plate = found->second[index];
        call.ok = true;
    }
    const bool ok = call.ok;
    Log(std::move(call));
    return ok;
}

std::string VirtualDriverPlateHost::InterfacePath(DeviceSet set, const InterfaceGuid& cls,
                                                  uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    VirtualDriverPlateCall call;
    call.kind = Kind::InterfacePath;
    call.handle = set;
    call.cls = cls;
    call.memberIndex = index;
    const auto found = sets_.find(set);
    if (found != sets_.end() && cls == class_ && index < found->second.size()) {
        call.plate = found->second[index];
        call.path = plates_[static_cast<std::size_t>(call.plate)].plate.path;
        call.ok = true;
    }
    // Copied before the record is moved into the log, because a moved-from string has no specified
    // content. On failure the path is still empty.
    std::string path = call.path;
    Log(std::move(call));
    return path;
}

void VirtualDriverPlateHost::CloseDeviceSet(DeviceSet set) {
    std::lock_guard<std::mutex> lock(mutex_);
    VirtualDriverPlateCall call;
    call.kind = Kind::CloseDeviceSet;
    call.handle = set;
    call.ok = sets_.erase(set) > 0;
    Log(std::move(call));
}

// ---------------------------------------------------------------------------------------------
// Pipes

DriverPlateHost::Handle VirtualDriverPlateHost::OpenPath(const std::string& path, bool overlapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    VirtualDriverPlateCall call;
    call.kind = Kind::Open;
    call.path = path;
    call.overlapped = overlapped;
    call.handle = kInvalidHandle;
    static const char* const kSuffixes[2] = {"\\PIPE0", "\\PIPE1"};
    // The first plate whose path matches wins: the break leaves the inner loop and the plate test
    // ends the outer one. Unplugged plates match as well, so the log shows which plate a failed
    // open was meant for.
    for (std::size_t i = 0; i < plates_.size() && call.plate < 0; ++i)
        for (int pipe = 0; pipe < 2; ++pipe)
            if (SameText(path, plates_[i].plate.path + kSuffixes[pipe])) {
                call.plate = static_cast<int>(i);
                call.pipe = pipe;
                break;
            }
    if (call.plate >= 0) {
        AttachedPlate& p = plates_[static_cast<std::size_t>(call.plate)];
        int& failures = p.plate.openFailures[static_cast<std::size_t>(call.pipe)];
        // The handle stays invalid and the failure count is untouched: an open of an unplugged
        // plate uses up none of the planned failures, and a negative count never runs out. With a
        // count of 2 on an attached plate, two opens fail and the third succeeds.
        if (!p.attached || failures < 0) {
        } else if (failures > 0) {
            --failures;
        } else {
            call.handle = nextHandle_;
            nextHandle_ += 4;
            handles_.emplace(call.handle, OpenPipe{call.plate, call.pipe, false});
            call.ok = true;
        }
    }
    const Handle handle = call.handle;
    Log(std::move(call));
    return handle;
}

std::optional<std::vector<uint8_t>> VirtualDriverPlateHost::Answer(AttachedPlate& p,
                                                                   uint32_t request, uint32_t index,
                                                                   uint32_t outputLength) {
    std::vector<uint8_t> reply;
    switch (request) {
    case kVersions: reply.assign(p.plate.versions.begin(), p.plate.versions.end()); break;
    case kStatus:
        PutLe(reply, p.plate.state, 2);
        PutLe(reply, p.plate.imagesWaiting, 2);
        break;
    case kEeprom: {
        const std::size_t size = p.plate.eeprom.size();
        // Subtracting from the size avoids the wrap that index + outputLength could have in 32
        // bits. In a 256-byte map, index 250 with length 6 passes and length 7 is rejected.
        if (index > size || outputLength > size - index)
            return std::nullopt;
        reply.assign(p.plate.eeprom.begin() + index, p.plate.eeprom.begin() + index + outputLength);
        break;
    }
    case kCounters: {
        // Checked before the queue is touched, so a request with too small a buffer does not use
        // up a transfer.
        if (outputLength < 8)
            return std::nullopt;
        int32_t sizeInfo = p.plate.idleSizeInfo;
        int32_t sizeData = p.plate.idleSizeData;
        if (!p.plate.transfers.empty()) {
            VirtualPlateTransfer transfer = std::move(p.plate.transfers.front());
            p.plate.transfers.pop_front();
            // The announced sizes are unpadded. By default, one image record announces 12 bytes
            // while 256 arrive on the pipe.
            sizeInfo = transfer.sizeInfo.value_or(static_cast<int32_t>(transfer.info.size()));
            sizeData = transfer.sizeData.value_or(static_cast<int32_t>(transfer.data.size()));
            Send(p, VirtualDriver::kPipe1, transfer.info, transfer.infoArrives);
            Send(p, VirtualDriver::kPipe0, transfer.data, transfer.dataArrives);
        }
        PutLe(reply, static_cast<uint32_t>(sizeInfo), 4);
        PutLe(reply, static_cast<uint32_t>(sizeData), 4);
        break;
    }
    default: return std::nullopt;
    }
    // This matters for the versions (8 bytes) and the status (4 bytes); the other replies have
    // been checked against outputLength above. A larger buffer is accepted and only the reply's
    // own length is reported.
    if (reply.size() > outputLength)
        return std::nullopt; // the driver's buffer-too-small
    return reply;
}

void VirtualDriverPlateHost::Send(AttachedPlate& p, int pipe, const std::vector<uint8_t>& block,
                                  std::optional<std::size_t> arrives) {
    const std::size_t total = arrives.value_or(Padded(block.size()));
    std::deque<uint8_t>& queue = p.pipes[static_cast<std::size_t>(pipe)];
    const std::size_t fromBlock = std::min(total, block.size());
    queue.insert(queue.end(), block.begin(),
                 block.begin() + static_cast<std::ptrdiff_t>(fromBlock));
    queue.insert(queue.end(), total - fromBlock, 0);
}

VirtualDriverPlateHost::AttachedPlate*
VirtualDriverPlateHost::Reached(Handle handle, VirtualDriverPlateCall& call) {
    const auto open = handles_.find(handle);
    if (open == handles_.end())
        return nullptr;
    call.plate = open->second.plate;
    call.pipe = open->second.pipe;
    if (open->second.dead)
        return nullptr;
    AttachedPlate& reached = plates_[static_cast<std::size_t>(open->second.plate)];
    return reached.attached ? &reached : nullptr;
}

void VirtualDriverPlateHost::Perform(AttachedPlate& p, uint32_t code, void* output,
                                     uint32_t outputLength, VirtualDriverPlateCall& call) {
    if (code == VirtualDriver::kGet) {
        const auto reply = Answer(p, call.request, call.index, outputLength);
        if (reply) {
            if (!reply->empty())
                std::memcpy(output, reply->data(), reply->size());
            call.returned = static_cast<uint32_t>(reply->size());
            call.ok = true;
        }
    } else if (code == VirtualDriver::kSet) {
        if (call.request == kWriteEeprom && call.index < p.plate.eeprom.size()) {
            p.plate.eeprom[call.index] = static_cast<uint8_t>(call.value);
            call.ok = true;
        } else if (call.request == kCommand) {
            call.ok = true;
        }
    }
}

bool VirtualDriverPlateHost::Control(Handle handle, uint32_t code, const void* input,
                                     uint32_t inputLength, void* output, uint32_t outputLength,
                                     uint32_t* returned) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (returned != nullptr)
        *returned = 0;
    VirtualDriverPlateCall call;
    call.kind = Kind::Control;
    call.handle = handle;
    call.code = code;
    call.outputLength = outputLength;
    call.outputIsInput = output != nullptr && output == input;
    if (input != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(input);
        call.input.assign(bytes, bytes + inputLength);
    }
    if (call.input.size() == kRecordBytes) {
        call.request = Word(call.input.data());
        call.value = Word(call.input.data() + 4);
        call.index = Word(call.input.data() + 8);
    }

    AttachedPlate* p = Reached(handle, call);
    const bool rejected =
        p == nullptr || call.input.size() != kRecordBytes ||
        (outputLength > 0 && output == nullptr) ||
        p->plate.rejectedRequests.count(call.request) > 0 ||
        (p->plate.rejectIf && p->plate.rejectIf(call.request, call.value, call.index));
    if (!rejected)
        Perform(*p, code, output, outputLength, call);
    if (returned != nullptr)
        *returned = call.returned;
    const bool ok = call.ok;
    Log(std::move(call));
    return ok;
}

bool VirtualDriverPlateHost::Read(Handle handle, void* buffer, uint32_t length, uint32_t* got) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (got != nullptr)
        *got = 0;
    VirtualDriverPlateCall call;
    call.kind = Kind::Read;
    call.handle = handle;
    call.length = length;
    const auto open = handles_.find(handle);
    if (open != handles_.end()) {
        call.plate = open->second.plate;
        call.pipe = open->second.pipe;
        AttachedPlate& p = plates_[static_cast<std::size_t>(open->second.plate)];
        if (!open->second.dead && p.attached) {
            const std::size_t pipe = static_cast<std::size_t>(open->second.pipe);
            std::deque<uint32_t>& sizes = p.plate.readSizes[pipe];
            uint32_t cap = p.plate.readLimit[pipe] == 0 ? length : p.plate.readLimit[pipe];
            // A planned cap replaces the plate's limit for this one read and is used up even if
            // the pipe is empty. With 256 bytes waiting, a limit of 64 and a planned cap of 10,
            // two reads of 512 deliver 10 and then 64 bytes.
            if (!sizes.empty()) {
                cap = sizes.front();
                sizes.pop_front();
            }
            std::deque<uint8_t>& queue = p.pipes[pipe];
            const std::size_t n = std::min<std::size_t>({length, cap, queue.size()});
            // Bytes leave the pipe only when they are copied out. With a null buffer they stay
            // queued and the read counts as an empty one.
            if (n > 0 && buffer != nullptr) {
                std::copy_n(queue.begin(), n, static_cast<uint8_t*>(buffer));
                queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
                call.returned = static_cast<uint32_t>(n);
            }
            call.ok = call.returned > 0 || !p.plate.emptyReadFails;
        }
    }
    if (got != nullptr)
        *got = call.returned;
    const bool ok = call.ok;
    Log(std::move(call));
    return ok;
}

bool VirtualDriverPlateHost::Close(Handle handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    VirtualDriverPlateCall call;
    call.kind = Kind::Close;
    call.handle = handle;
    const auto open = handles_.find(handle);
    // Neither `dead` nor `attached` is looked at, so handles of an unplugged plate can still be
    // released. Closing the same handle twice fails the second time, since its entry is gone.
    if (open != handles_.end()) {
        call.plate = open->second.plate;
        call.pipe = open->second.pipe;
        handles_.erase(open);
        call.ok = true;
    }
    const bool ok = call.ok;
    Log(std::move(call));
    return ok;
}

} // namespace reflash
