#include "virtual/VirtualBridgePlate.h"

#include <algorithm>
#include <utility>

namespace reflash {

namespace {

using Frame = VirtualBridgePlateFrame;
using Kind = VirtualPlateFaultKind;

bool KnownCommand(uint8_t code) {
    switch (code) {
    case kPlateReadEeprom:
    case kPlateWriteEeprom:
    case kPlateWriteRegister:
    case kPlateReadRegister:
    case kPlateStop:
    case kPlateShortStop: return true;
    default: return false;
    }
}

// The length of the frame that starts with frame[0], or 0 while not yet known (a write of
// EEPROM bytes tells its length in its third byte).
size_t FrameLength(const std::vector<uint8_t>& frame) {
    switch (frame[0]) {
    case kPlateReadEeprom: return 4;
    case kPlateWriteEeprom: return frame.size() < 3 ? 0 : 4 + size_t{frame[2]};
    case kPlateWriteRegister: return 5;
    case kPlateReadRegister: return 3;
    case kPlateStop: return 11;
    case kPlateShortStop: return 2;
    default: return 1;
    }
}

// The extra bytes of a Leading or Trailing fault.
std::vector<uint8_t> Pattern(const VirtualPlateAnswerFault& f) {
    // A count repeats or cuts the pattern: bytes 1 2 with count 5 give 1 2 1 2 1. Without a count
    // the bytes are taken once, and a count without bytes gives zeros.
    const size_t n =
        f.count != 0 ? std::min(f.count, VirtualPlateAnswerFault::kMaxCount) : f.bytes.size();
    std::vector<uint8_t> out(n, 0);
    if (!f.bytes.empty())
        for (size_t i = 0; i < n; ++i)
            out[i] = f.bytes[i % f.bytes.size()];
    return out;
}

uint8_t FaultByte(const VirtualPlateAnswerFault& f) {
    return f.bytes.empty() ? 0 : f.bytes[0];
}

// How many of the bytes due at start, start + step, ... come before `end`.
uint64_t BytesBefore(VirtualDuration start, VirtualDuration step, VirtualDuration end, uint64_t n) {
    if (end <= start)
        return 0;
    if (step <= VirtualDuration::zero())
        return n;
    const auto span = static_cast<uint64_t>((end - start).count());
    const auto each = static_cast<uint64_t>(step.count());
    // Rounds up, since the byte at `start` counts and one due exactly at `end` does not: with a
    // step of 10, a span of 25 gives (25 + 9) / 10 = 3 bytes (at 0, 10, 20) and a span of 20 gives
    // 2.
    return std::min(n, (span + each - 1) / each);
}

std::vector<uint8_t> Capped(const uint8_t* data, size_t size) {
    return {data, data + std::min(size, Frame::kMaxRecordedBytes)};
}

} // namespace

// The EEPROM and registers are copied from description_, not from the parameter, which has been
// moved from by then. This relies on description_ being declared before both in the class, as
// members are initialised in that order.
VirtualBridgePlate::VirtualBridgePlate(VirtualBridgePlateDescription description)
    : description_(std::move(description)), eeprom_(description_.eeprom),
      registers_(description_.registers) {
    for (const auto& f : description_.faults)
        faults_.push_back({f});
}

// --- What the plate holds ---------------------------------------------------------------------

VirtualBridgePlateDescription::Eeprom VirtualBridgePlate::Eeprom() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return eeprom_;
}

uint8_t VirtualBridgePlate::EepromByte(uint8_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return eeprom_[address];
}

uint16_t VirtualBridgePlate::Register(uint8_t number) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_[number];
}

VirtualBridgePlateDescription VirtualBridgePlate::Description() const {
    std::lock_guard<std::mutex> lock(mutex_);
    VirtualBridgePlateDescription d = description_;
    d.eeprom = eeprom_;
    return d;
}

bool VirtualBridgePlate::Streaming() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_.active;
}

std::vector<VirtualBridgePlateFrame> VirtualBridgePlate::Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {log_.begin(), log_.end()};
}

void VirtualBridgePlate::ClearFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

void VirtualBridgePlate::SetFrameObserver(std::function<void(const Frame&)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

void VirtualBridgePlate::SetAnswerFilter(
    std::function<void(const Frame& frame, std::vector<uint8_t>& answer)> filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    filter_ = std::move(filter);
}

// --- Changes while in use ---------------------------------------------------------------------

void VirtualBridgePlate::SetEepromByte(uint8_t address, uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    eeprom_[address] = value;
}

void VirtualBridgePlate::SetRegister(uint8_t number, uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    registers_[number] = value;
}

void VirtualBridgePlate::SetSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
    if (silent)
        stream_.active = false;
}

void VirtualBridgePlate::SetSilentFrom(std::optional<VirtualDuration> from) {
    std::lock_guard<std::mutex> lock(mutex_);
    description_.silentFrom = from;
}

// Kept twice: description_.faults is what Description() returns, faults_ adds the count of frames
// seen, which starts at 0. Both lists must change together.
void VirtualBridgePlate::AddFault(const VirtualPlateAnswerFault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    description_.faults.push_back(fault);
    faults_.push_back({fault});
}

void VirtualBridgePlate::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    description_.faults.clear();
    faults_.clear();
}

// No link is at hand here to tell the time, so startPending leaves it to the next Produce to set
// the start.
void VirtualBridgePlate::StartStreaming(VirtualBridgeStream stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = {};
    stream_.byteTime = stream.byteTime.value_or(description_.byteTime);
    stream_.request = std::move(stream);
    stream_.active = true;
    stream_.startPending = true;
}

void VirtualBridgePlate::StopStreaming() {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_.active = false;
}

// --- The line ---------------------------------------------------------------------------------

bool VirtualBridgePlate::SilentAt(VirtualDuration t) const {
    return silent_ || (description_.silentFrom && t >= *description_.silentFrom);
}

// A baud of 0 listens at every setting. Otherwise the line must have 8 data bits, and in the D2XX
// codes compared here stopBits 0 is one stop bit and parity 0 is none.
bool VirtualBridgePlate::Understands(const VirtualBridgeLinkSettings& s) const {
    const uint32_t baud = description_.EffectiveLinkBaud();
    return baud == 0 ||
           (s.baudRate == baud && s.wordLength == 8 && s.stopBits == 0 && s.parity == 0);
}

void VirtualBridgePlate::ResetParser() {
    frame_.clear();
    skipping_ = false;
    skipped_.clear();
}

void VirtualBridgePlate::OnWrite(const uint8_t* data, size_t size, BridgeLink& link) {
    std::unique_lock<std::mutex> lock(mutex_);
    // What the plate sent before this write comes ahead of any answer to it.
    CatchUp(link, false);
    if (!Understands(link.Settings())) {
        ResetParser();
        Frame frame;
        frame.at = link.Now();
        frame.bytes = Capped(data, size);
        frame.outcome = Frame::Outcome::Garbled;
        Record(std::move(frame));
    } else {
        for (size_t i = 0; i < size; ++i)
            Feed(data[i], link);
    }
    CatchUp(link, false); // answers due at once
    // The observer may call the plate's members, which take mutex_, so it runs on local copies
    // after the unlock; under the lock it would block itself. The exchange leaves toNotify_ empty
    // for the next write.
    auto observer = observer_;
    auto frames = std::exchange(toNotify_, {});
    lock.unlock();
    if (observer)
        for (const auto& frame : frames)
            observer(frame);
}

// Handles one byte in one of three states: skipping up to a 255, waiting for a command code, or
// collecting a frame. A frame's end is found by length and not by value, so a 255 among the data
// is kept: 11 5 1 255 255 stores 255 at address 5.
void VirtualBridgePlate::Feed(uint8_t byte, BridgeLink& link) {
    if (skipping_) {
        if (skipped_.size() < Frame::kMaxRecordedBytes)
            skipped_.push_back(byte);
        if (byte == kPlateFrameEnd)
            RecordIgnored(link.Now());
        return;
    }
    if (frame_.empty() && !KnownCommand(byte)) {
        // A lone 255 is an idle frame end; anything else is skipped up to the next 255.
        skipped_.assign(1, byte);
        if (byte == kPlateFrameEnd)
            RecordIgnored(link.Now());
        else
            skipping_ = true;
        return;
    }
    frame_.push_back(byte);
    const size_t length = FrameLength(frame_);
    if (length == 0 || frame_.size() < length)
        return;
    // A 255 met earlier inside the frame does not end the skip: after 10 0 255 8 the plate still
    // waits for the next 255. The frame's bytes move to skipped_ so that the log shows them ahead
    // of the ones skipped later.
    if (frame_.back() != kPlateFrameEnd) {
        skipping_ = true;
        skipped_ = std::exchange(frame_, {});
        return;
    }
    Execute(std::exchange(frame_, {}), link);
}

void VirtualBridgePlate::RecordIgnored(VirtualDuration at) {
    Frame frame;
    frame.at = at;
    frame.bytes = std::exchange(skipped_, {});
    frame.outcome = Frame::Outcome::Ignored;
    skipping_ = false;
    Record(std::move(frame));
}

std::vector<uint8_t> VirtualBridgePlate::PlainAnswer(const std::vector<uint8_t>& f,
                                                     int& target) const {
    std::vector<uint8_t> answer;
    switch (f[0]) {
    case kPlateReadEeprom:
        target = f[1];
        answer.reserve(size_t{f[2]} + 2);
        answer.push_back(kPlateReadEeprom);
        for (size_t i = 0; i < f[2]; ++i)
            answer.push_back(eeprom_[(f[1] + i) % plate_eeprom::kSize]);
        answer.push_back(kPlateFrameEnd);
        break;
    case kPlateWriteEeprom:
        target = f[1];
        answer = {kPlateWriteEeprom, 0, kPlateFrameEnd};
        break;
    case kPlateWriteRegister:
        target = static_cast<uint8_t>(f[1] - 1);
        answer = {kPlateWriteRegister, 0, kPlateFrameEnd};
        break;
    case kPlateReadRegister: {
        target = static_cast<uint8_t>(f[1] - 1);
        const uint16_t value = registers_[static_cast<size_t>(target)];
        answer = {kPlateReadRegister, static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value & 0xFF), kPlateFrameEnd};
        break;
    }
    case kPlateShortStop: answer = {kPlateShortStop, 0, kPlateFrameEnd}; break;
    default: break; // the standard stop: no answer
    }
    return answer;
}

std::vector<const VirtualPlateAnswerFault*> VirtualBridgePlate::MatchFaults(uint8_t command,
                                                                            int target) {
    std::vector<const VirtualPlateAnswerFault*> matched;
    for (auto& state : faults_) {
        const auto& fault = state.fault;
        if ((fault.command >= 0 && fault.command != command) ||
            (fault.target >= 0 && fault.target != target))
            continue;
        if (state.seen < UINT32_MAX)
            ++state.seen;
        if (state.seen > fault.skip && state.seen - fault.skip <= fault.times)
            matched.push_back(&fault);
    }
    return matched;
}

void VirtualBridgePlate::Store(const std::vector<uint8_t>& f, int target, bool refused) {
    switch (f[0]) {
    case kPlateWriteEeprom:
        if (!refused)
            for (size_t i = 0; i < f[2]; ++i)
                eeprom_[(f[1] + i) % plate_eeprom::kSize] = f[3 + i];
        break;
    case kPlateWriteRegister:
        if (!refused)
            registers_[static_cast<size_t>(target)] = static_cast<uint16_t>(f[2] << 8 | f[3]);
        break;
    case kPlateStop:
    case kPlateShortStop: stream_.active = false; break;
    default: break;
    }
}

void VirtualBridgePlate::Execute(std::vector<uint8_t> bytes, BridgeLink& link) {
    Frame frame;
    frame.at = link.Now();
    frame.bytes = std::move(bytes);
    const std::vector<uint8_t>& f = frame.bytes;
    if (SilentAt(frame.at)) {
        frame.outcome = Frame::Outcome::Silenced;
        Record(std::move(frame));
        return;
    }

    const uint8_t command = f[0];
    int target = -1;
    std::vector<uint8_t> answer = PlainAnswer(f, target);

    // The faults that take this frame, each counting the frames it matched.
    const std::vector<const VirtualPlateAnswerFault*> matched = MatchFaults(command, target);
    auto each = [&](Kind kind, auto&& apply) {
        for (const auto* fault : matched)
            if (fault->kind == kind)
                apply(*fault);
    };
    bool silenced = false;
    each(Kind::Silent, [&](const auto&) { silenced = true; });
    if (silenced) {
        frame.outcome = Frame::Outcome::Silenced;
        Record(std::move(frame));
        return;
    }
    bool refused = false;
    each(Kind::Status, [&](const auto& fault) {
        if (answer.size() > 1)
            answer[1] = FaultByte(fault);
        if ((command == kPlateWriteEeprom || command == kPlateWriteRegister) &&
            FaultByte(fault) != 0)
            refused = true;
    });

    // A forgetful plate confirms the write as usual and keeps nothing.
    each(Kind::Forget, [&](const auto&) { refused = true; });

    Store(f, target, refused);

    each(Kind::FirstByte, [&](const auto& fault) {
        if (!answer.empty())
            answer.front() = FaultByte(fault);
    });
    each(Kind::LastByte, [&](const auto& fault) {
        if (!answer.empty())
            answer.back() = FaultByte(fault);
    });
    each(Kind::Truncate,
         [&](const auto& fault) { answer.resize(std::min<size_t>(answer.size(), fault.count)); });
    each(Kind::Leading, [&](const auto& fault) {
        const auto extra = Pattern(fault);
        answer.insert(answer.begin(), extra.begin(), extra.end());
    });
    each(Kind::Trailing, [&](const auto& fault) {
        const auto extra = Pattern(fault);
        answer.insert(answer.end(), extra.begin(), extra.end());
    });
    if (filter_)
        filter_(frame, answer);

    frame.outcome = command == kPlateStop && answer.empty() ? Frame::Outcome::NoAnswer
                                                            : Frame::Outcome::Answered;
    Answer(answer, link);
    frame.answer = std::move(answer);
    Record(std::move(frame));
}

// With a byte time of 5 and a delay of 100, a three-byte answer made at time 1000 is due at 1100,
// 1105 and 1110; a second one made at the same moment starts at 1115. Starting after the last
// queued byte keeps outgoing_ sorted, which the loop in CatchUp relies on to stop early.
void VirtualBridgePlate::Answer(const std::vector<uint8_t>& answer, BridgeLink& link) {
    const VirtualDuration step = description_.byteTime;
    VirtualDuration start = link.Now() + description_.answerDelay;
    // The line is busy until its last byte is out.
    if (!outgoing_.empty())
        start = std::max(start, outgoing_.back().due + step);
    // Beyond the bound the chip's buffer overruns: the rest is lost.
    const size_t room = outgoing_.size() < kQueueLimit ? kQueueLimit - outgoing_.size() : 0;
    for (size_t i = 0; i < std::min(answer.size(), room); ++i)
        outgoing_.push_back({start + step * static_cast<int64_t>(i), answer[i]});
}

void VirtualBridgePlate::Record(Frame frame) {
    if (observer_)
        toNotify_.push_back(frame);
    log_.push_back(std::move(frame));
    while (log_.size() > kFrameLogCapacity)
        log_.pop_front();
}

// --- The line --------------------------------------------------------------------------------

void VirtualBridgePlate::CatchUp(BridgeLink& link, bool lose) {
    const VirtualDuration now = link.Now();
    std::vector<uint8_t> bytes;
    while (!outgoing_.empty() && outgoing_.front().due <= now) {
        // The silence is compared with the byte's own due time, not with now: for bytes due at 10,
        // 20 and 30, a silence from 25 and a look at 40, the first two still arrive and the third
        // is dropped.
        const bool cut = silent_ || (description_.silentFrom &&
                                     outgoing_.front().due >= *description_.silentFrom);
        if (!cut && !lose)
            bytes.push_back(outgoing_.front().value);
        outgoing_.pop_front();
    }
    // A dead plate sends nothing more: what is due later never comes.
    if (SilentAt(now))
        outgoing_.clear();
    if (!bytes.empty())
        link.Send(bytes);
    Produce(link, lose);
}

void VirtualBridgePlate::Produce(BridgeLink& link, bool lose) {
    StreamState& s = stream_;
    if (!s.active)
        return;
    const VirtualDuration now = link.Now();
    if (s.startPending) {
        s.startPending = false;
        s.start = now;
        s.produced = 0;
    }
    const uint64_t frameLength = s.request.data.size() + (s.request.endMarker ? 3 : 0);
    // An empty request has nothing to send and would make the remainder by frameLength below a
    // division by zero.
    if (frameLength == 0) {
        s.active = false;
        return;
    }
    const bool endless = s.request.frames == 0;
    const uint64_t total = endless ? UINT64_MAX : frameLength * s.request.frames;
    const size_t queued = link.Arrived() + link.Pending() + outgoing_.size();
    const uint64_t room = queued < kQueueLimit ? kQueueLimit - queued : 0;

    // Bytes due by now: byte j comes at start + j * byteTime.
    uint64_t due = total;
    // Byte 0 is due at the start itself, hence the + 1: with a byte time of 10 and 25 elapsed, 25
    // / 10 + 1 = 3 bytes are due.
    if (s.byteTime > VirtualDuration::zero())
        due = static_cast<uint64_t>((now - s.start).count()) /
                  static_cast<uint64_t>(s.byteTime.count()) +
              1;
    else if (endless)
        due = s.produced + room; // an endless flood keeps the queue full
    if (description_.silentFrom)
        due = std::min(due, BytesBefore(s.start, s.byteTime, *description_.silentFrom, total));
    due = std::min(due, total);

    if (due > s.produced && !lose) {
        // Only what fits is sent. produced still moves on to due below, so the bytes cut off are
        // skipped rather than sent later, and those after them keep their place in the pattern.
        const uint64_t count = std::min(due - s.produced, room);
        std::vector<uint8_t> bytes(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; ++i) {
            // The position within one frame; from data.size() on it is an end marker byte. Two
            // data bytes and the marker make a frame of 5, so byte 7 is at position 2 and gives
            // 255.
            const uint64_t at = (s.produced + i) % frameLength;
            bytes[static_cast<size_t>(i)] = at < s.request.data.size()
                                                ? s.request.data[static_cast<size_t>(at)]
                                                : uint8_t{0xFF};
        }
        link.Send(bytes);
    }
    // What found no room in the queue is lost.
    s.produced = std::max(s.produced, due);
    if (s.produced >= total)
        s.active = false;
}

void VirtualBridgePlate::OnPoll(BridgeLink& link) {
    std::lock_guard<std::mutex> lock(mutex_);
    CatchUp(link, false);
}

// Bytes due before the change are handed over first. The new settings are not stored, as
// Understands is given the link's own at each write.
void VirtualBridgePlate::OnLinkSettings(const VirtualBridgeLinkSettings&, BridgeLink& link) {
    std::lock_guard<std::mutex> lock(mutex_);
    CatchUp(link, false);
    ResetParser();
}

void VirtualBridgePlate::OnPurge(uint32_t mask, BridgeLink& link) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bus has emptied what had arrived: what the plate sent by now went with it.
    if (mask & FT_PURGE_RX)
        CatchUp(link, true);
}

void VirtualBridgePlate::OnOpen(BridgeLink& link) {
    std::lock_guard<std::mutex> lock(mutex_);
    // What the plate sent while the device was closed reached no queue.
    CatchUp(link, true);
}

// Fault counters, silent_, the log and the callbacks stay as they are. CatchUp is not called, so
// bytes still queued vanish even if they were due.
void VirtualBridgePlate::OnAttach(BridgeLink&) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Power-up: a new start for everything but the EEPROM.
    ResetParser();
    outgoing_.clear();
    stream_ = {};
    registers_ = description_.registers;
}

// The plate has to exist before AddDevice, and UnplugAfterCalls needs the device number that
// AddDevice returns. The caller gets the same plate object that the device was given.
AttachedVirtualBridgePlate AttachVirtualBridgePlate(VirtualBridgeBus& bus,
                                                    const VirtualBridgePlateDescription& plate) {
    AttachedVirtualBridgePlate attached;
    attached.plate = std::make_shared<VirtualBridgePlate>(plate);
    attached.device = bus.AddDevice({plate.chipType, plate.usbId, plate.serial, plate.description},
                                    attached.plate);
    if (plate.unplugAfterCalls)
        bus.UnplugAfterCalls(attached.device, *plate.unplugAfterCalls);
    return attached;
}

} // namespace reflash
