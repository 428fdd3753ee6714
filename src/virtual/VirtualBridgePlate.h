#pragma once
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlateDescription.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace reflash {

// One frame as the plate received it, and what it did about it.
struct VirtualBridgePlateFrame {
    enum class Outcome {
        Answered, // a command carried out and answered (`answer` as sent, faults included)
        NoAnswer, // a command carried out that takes no answer (the standard stop frame)
        Silenced, // a command the plate did not carry out: silent plate or a Silent fault
        Ignored,  // not a command: an unknown code or a frame without its closing 255, with
                  // the bytes skipped up to and including the next 255
        Garbled,  // bytes written at a link setting the plate does not listen at
    };

    // Bus time at which the frame's last byte reached the plate.
    VirtualDuration at{};
    // The bytes received (for Ignored and Garbled at most kMaxRecordedBytes of them).
    std::vector<uint8_t> bytes;
    Outcome outcome = Outcome::Ignored;
    // The answer queued on the line, before a silence that cut it short.
    std::vector<uint8_t> answer;

    static constexpr size_t kMaxRecordedBytes = 4096;
};

// Measurement data that the plate sends until it is stopped, as a plate does while it
// measures: `data` then (with `endMarker`) the end marker 255, 255, 255, `frames` times
// (0: until a stop frame), one byte every `byteTime` (unset: the plate's byte time; 0: each
// frame at once).
struct VirtualBridgeStream {
    std::vector<uint8_t> data;
    bool endMarker = true;
    uint32_t frames = 1;
    std::optional<VirtualDuration> byteTime;
};

// A bridge plate behind a virtual bridge chip, answering frame by frame as a real plate does.
//
// Frames. Each starts with its command code and ends with 255; bytes of a frame may come over
// several writes and several frames in one write. The plate knows each frame's length from its
// code (10: 4, 11: 4 + the byte count in its third byte, 12: 5, 13: 3, 14: 11, 21: 2); a frame
// is carried out once its last byte has come and that byte is 255.
// - 10 address count 255: answers 10, the `count` EEPROM bytes from `address`, 255.
// - 11 address n v1..vn 255: stores the n bytes from `address`, answers 11, 0, 255.
// - 12 r+1 high low 255: stores register r, answers 12, 0, 255.
// - 13 r+1 255: answers 13, high byte, low byte of register r, 255.
// - 14 and nine bytes, 255: stops the measurement stream; no answer.
// - 21 255: stops the measurement stream, answers 21, 0, 255.
// EEPROM addresses wrap within the 256 bytes, as the plate's 8-bit address counter does.
// Resynchronisation: a byte 255 where a command code is due is an idle frame end and is
// skipped; any other unknown code, and a frame whose last byte is not 255, make the plate skip
// every byte up to and including the next 255, after which it expects a command code again.
// A change of the link settings and a power-up (replug) drop a frame half received.
//
// Link. Bytes written while the host's settings differ from the plate's link (see
// VirtualBridgePlateDescription::linkBaud) are garbage to the plate: recorded as Garbled and
// answered by nothing; a frame half received is dropped.
//
// Timing. An answer starts `answerDelay` after the frame's last byte came, or one byte time
// after the bytes still going out, whichever is later, then one byte per `byteTime`. The
// plate keeps what it is sending on its own side of the line and hands each byte to the bus
// once it is due, whenever the host looks at the queue (GetQueueStatus, Read), writes, sets
// the link, purges or opens: so the bus's own Arrived()/Pending() count a byte only from the
// host's next such call, while everything the host can see is exact. That is also what lets a
// silence cut what is on its way: bytes not handed over when the plate falls silent never
// come.
//
// Streaming. The bytes of a stream are produced by virtual time the same way and share the
// line with answers in the order the plate hands them over. Bytes the host throws away (a
// receive purge, a close) are lost, as are bytes the plate produced while the device was
// closed and bytes beyond kQueueLimit waiting to be read or sent (the chip's buffer overruns);
// the same bound holds for answers.
//
// Thread safety: the plate has its own lock; every member function may be called from any
// thread, also while the bus calls the plate from another.
class VirtualBridgePlate final : public BridgePlateModel {
public:
    static constexpr size_t kQueueLimit = size_t{1} << 20;
    static constexpr size_t kFrameLogCapacity = 65'536;

    explicit VirtualBridgePlate(VirtualBridgePlateDescription description = {});

    // --- What the plate holds -----------------------------------------------------------------
    VirtualBridgePlateDescription::Eeprom Eeprom() const;
    uint8_t EepromByte(uint8_t address) const;
    uint16_t Register(uint8_t number) const;
    // The description with the EEPROM as it stands now (what a write changed stays; registers
    // as described, since they are not kept across a power-up) and the faults as now set.
    VirtualBridgePlateDescription Description() const;
    bool Streaming() const;

    // Every frame received, oldest first; only the newest kFrameLogCapacity are kept.
    std::vector<VirtualBridgePlateFrame> Frames() const;
    void ClearFrames();
    // Called after each frame is dealt with, with the bus's lock held and the plate's released:
    // it may call the plate's members but not the bus.
    void SetFrameObserver(std::function<void(const VirtualBridgePlateFrame&)> observer);
    // Called with each answer before it is queued, after the faults; it may change the answer
    // (a fuzzer answers with its own bytes). It runs with the plate's lock held: it must call
    // neither the plate nor the bus.
    void SetAnswerFilter(
        std::function<void(const VirtualBridgePlateFrame& frame, std::vector<uint8_t>& answer)>
            filter);

    // --- Changes while the plate is in use ----------------------------------------------------
    void SetEepromByte(uint8_t address, uint8_t value);
    void SetRegister(uint8_t number, uint16_t value);
    // A silent plate is dead: it carries out nothing and answers nothing, what it had not handed
    // to the bus by its last contact never arrives, and its stream stops. SetSilent(false)
    // brings it back.
    void SetSilent(bool silent);
    // Silent from the bus time `from` on (see VirtualBridgePlateDescription::silentFrom).
    void SetSilentFrom(std::optional<VirtualDuration> from);
    void AddFault(const VirtualPlateAnswerFault& fault);
    void ClearFaults();
    // Starts the stream at the plate's next contact with the bus (the host's next look at the
    // queue or write); replaces a stream under way.
    void StartStreaming(VirtualBridgeStream stream);
    void StopStreaming();

    // --- BridgePlateModel ---------------------------------------------------------------------
    void OnWrite(const uint8_t* data, size_t size, BridgeLink& link) override;
    void OnPoll(BridgeLink& link) override;
    void OnLinkSettings(const VirtualBridgeLinkSettings& settings, BridgeLink& link) override;
    void OnPurge(uint32_t mask, BridgeLink& link) override;
    void OnOpen(BridgeLink& link) override;
    void OnAttach(BridgeLink& link) override;

private:
    struct FaultState {
        VirtualPlateAnswerFault fault;
        uint32_t seen = 0; // matching frames so far
    };
    struct StreamState {
        VirtualBridgeStream request;
        bool active = false;
        bool startPending = false;
        VirtualDuration start{};
        VirtualDuration byteTime{};
        uint64_t produced = 0; // bytes produced so far, queued or lost
    };

    bool SilentAt(VirtualDuration t) const;
    bool Understands(const VirtualBridgeLinkSettings& settings) const;
    void ResetParser();
    void Feed(uint8_t byte, BridgeLink& link);
    void Execute(std::vector<uint8_t> frame, BridgeLink& link);
    // Execute's steps: the answer of a plate without faults (`target`: the frame's EEPROM
    // address or register), the faults that take the frame (counting it), and the write kept.
    std::vector<uint8_t> PlainAnswer(const std::vector<uint8_t>& frame, int& target) const;
    std::vector<const VirtualPlateAnswerFault*> MatchFaults(uint8_t command, int target);
    void Store(const std::vector<uint8_t>& frame, int target, bool refused);
    // Puts the answer on the plate's side of the line, each byte with the time it is due.
    void Answer(const std::vector<uint8_t>& answer, BridgeLink& link);
    // Hands the bus what is due by link.Now() (with `lose`, throws it away, as a receive purge
    // or a closed device does), minus what a silence cuts, then the stream.
    void CatchUp(BridgeLink& link, bool lose);
    void Record(VirtualBridgePlateFrame frame);
    void RecordIgnored(VirtualDuration at);
    // Produces the stream up to link.Now(): queues it, or with `lose` only counts it as lost.
    void Produce(BridgeLink& link, bool lose);
    void NotifyObserver();

    mutable std::mutex mutex_;
    VirtualBridgePlateDescription description_;
    VirtualBridgePlateDescription::Eeprom eeprom_;
    VirtualBridgePlateDescription::Registers registers_;
    std::vector<FaultState> faults_;
    bool silent_ = false;
    StreamState stream_;
    struct OutByte {
        VirtualDuration due;
        uint8_t value;
    };
    std::deque<OutByte> outgoing_; // due times never decrease from front to back

    // Parser: the frame being received, or the bytes being skipped up to the next 255.
    std::vector<uint8_t> frame_;
    bool skipping_ = false;
    std::vector<uint8_t> skipped_;

    std::deque<VirtualBridgePlateFrame> log_;
    std::vector<VirtualBridgePlateFrame> toNotify_;
    std::function<void(const VirtualBridgePlateFrame&)> observer_;
    std::function<void(const VirtualBridgePlateFrame&, std::vector<uint8_t>&)> filter_;
};

// Adds a device with the description's chip identity and a plate playing the description;
// hands the description's unplugAfterCalls to the bus.
struct AttachedVirtualBridgePlate {
    int device = -1;
    std::shared_ptr<VirtualBridgePlate> plate;
};
AttachedVirtualBridgePlate AttachVirtualBridgePlate(VirtualBridgeBus& bus,
                                                    const VirtualBridgePlateDescription& plate);

} // namespace reflash
