/*
 * Talks to a bridge plate in byte frames: a request is built in BridgeTxBuffer and sent by
 * SendFrame, WaitAnswer collects the answer in BridgeRxBuffer, and the caller checks it there. A
 * search opens, probes and closes devices one after another; StartPlate then opens the chosen
 * index, reads versions and matrix size, and creates the reader parked. CardType, left by the
 * search, steers the later link setup and stop frame. Buffers and queue counter are shared module
 * state, so exchanges cannot overlap and the reader must be parked during them. ClosePlate stops
 * the measurement, ends the reader, then closes the device.
 */
#include "bridge/zgen15.h"

#include "bridge/D2XXUnit.h"
#include "bridge/PlateProtocol.h"
#include "diagnostics/DebugMsg.h"
#include "platform/Ports.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace reflash {

// Neither pointer owns its object. ActiveConnection sets and clears the first; StartPlate sets the
// second, and it is cleared before the reader is freed.
TZGEN15* ActiveZgen15 = nullptr;
TFTDIThread* BridgeReaderThread = nullptr;

using namespace protocol;

namespace {

// Answer allowance of EEPROM reads and of everything after identification.
constexpr uint32_t kEepromAnswerTimeoutMs = 450;
// Pause between an EEPROM read frame and its answer wait.
constexpr uint32_t kEepromAnswerDelayMs = 200;
// A drain makes at most this many passes of 100 ms.
constexpr int kDrainPasses = 5;
constexpr uint32_t kDrainPauseMs = 100;

// Matrix-size bounds, both inclusive, and the size used outside them.
constexpr int kMinRows = 20, kMaxRows = 64;
constexpr int kMinColumns = 20, kMaxColumns = 75;
constexpr int kFallbackMatrix = 40;

Clock& TheClock() {
    return *CurrentPorts().clock;
}

void PumpMessages() {
    if (Shell* shell = CurrentPorts().shell)
        shell->ProcessMessages();
}

// Decides a log line in Identify and nothing else; a plate of an unlisted type is still started.
bool IsKnownType(int32_t cardType) {
    switch (cardType) {
    case 15:
    case 17:
    case 19:
    case 21:
    case kCardTypeK55:
    case kCardType89:
    case kCardTypeMultiPlate: return true;
    default: return false;
    }
}

// "a-b-c-": each byte in decimal followed by a dash.
std::string DashList(const uint8_t* bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += std::to_string(bytes[i]) + "-";
    return text;
}

// A bridge count as a 32-bit result.
int32_t AsCount(uint32_t n) {
    // Without the cap, a count above 2147483647 would turn negative and look like one of the error
    // results.
    return static_cast<int32_t>(std::min<uint32_t>(n, std::numeric_limits<int32_t>::max()));
}

// The device-information call as a test of the open device: false when it fails or raises.
bool DeviceAnswers(uint32_t& deviceType, uint32_t& deviceId) {
    // On success the serial number and description of the open device are also left in the
    // module's texts, which callers read right afterwards.
    try {
        return BridgeGetDeviceInfo(deviceType, deviceId, BridgeSerialNumber, BridgeDescription) ==
               0;
    } catch (...) {
        return false;
    }
}

bool DeviceAnswers(uint32_t& deviceType) {
    uint32_t deviceId = 0;
    return DeviceAnswers(deviceType, deviceId);
}

// BridgeClose, with an error raised by the library taken as a failed close.
int32_t CloseDevice() {
    try {
        return BridgeClose();
    } catch (...) {
        // Any non-zero status would do: ClosePlate turns it into -1, and the search and listing
        // ignore it.
        return static_cast<int32_t>(FT_IO_ERROR);
    }
}

} // namespace

// --- TMeasureStream -------------------------------------------------------------------------

void TMeasureStream::Write(const uint8_t* bytes, size_t length) {
    if (length == 0)
        return;
    // Bytes are overwritten from the position on and the stream grows only by what is lacking.
    // With 100 bytes stored and the position at 40, writing 80 gives size 120 and position 120.
    if (bytes_.size() < position_ + length)
        bytes_.resize(position_ + length);
    std::memcpy(bytes_.data() + position_, bytes, length);
    position_ += length;
}

void TMeasureStream::SetPosition(int64_t position) {
    // Keeping the position within 0 to Size means a later Write leaves no gap and FindFrameEnd
    // never looks past the stored bytes.
    position_ = static_cast<size_t>(std::clamp<int64_t>(position, 0, Size()));
}

void TMeasureStream::Clear() {
    // The swap gives the memory back, where a plain clear() would keep the capacity of a long
    // measurement.
    std::vector<uint8_t>().swap(bytes_);
    position_ = 0;
}

// --- Creation and destruction ---------------------------------------------------------------

TZGEN15::TZGEN15()
    : MeasureStream(std::make_unique<TMeasureStream>()),
      FrameEvent(std::make_shared<AutoResetEvent>("frame_event")) {}

// The reader ends first because its passes write to MeasureStream and signal FrameEvent. The final
// signal wakes a thread still waiting on its own shared reference to the event, which would
// otherwise wait for good.
TZGEN15::~TZGEN15() {
    ReleaseReader();
    if (MeasureStream) {
        MeasureStream->Clear();
        MeasureStream.reset();
    }
    if (FrameEvent) {
        FrameEvent->Signal();
        FrameEvent.reset();
    }
}

// Terminate must precede WaitFor: it wakes a parked reader, and without it the join would not
// return. The global pointer is cleared before the object is freed, and only if it still names
// this reader.
void TZGEN15::ReleaseReader() {
    if (!reader_)
        return;
    reader_->Terminate();
    reader_->WaitFor();
    if (BridgeReaderThread == reader_.get())
        BridgeReaderThread = nullptr;
    reader_.reset();
}

// --- Command frames -------------------------------------------------------------------------

int32_t TZGEN15::SendFrame(int32_t length) {
    return BridgeWrite(length);
}

// Polls the receive queue until ExpectedAnswerLength bytes are there or the count has stood still
// for longer than AnswerTimeoutMs. Returns the number of bytes queued at the last poll, which may
// be short of the expected length or above it, or -1 when the query fails. Callers therefore
// compare with "less than" and not with equality.
int32_t TZGEN15::WaitAnswer() {
    Clock& clock = TheClock();
    BridgeRxQueued = 0;
    uint32_t deadline = clock.TickCount() + AnswerTimeoutMs;
    uint32_t previous = 0;
    bool timedOut = false;
    const int64_t expected = ExpectedAnswerLength;
    do {
        // Window messages are handled in the middle of an exchange, so a handler reached from here
        // must not start another exchange or touch the shared buffers.
        PumpMessages();
        if (BridgeGetQueueStatus() != 0) {
            DebugMsg("usb dev no present");
            return -1;
        }
        if (BridgeRxQueued == previous) {
            // Past the deadline, counted so that a tick count wrapping at 2^32 does not end the
            // wait early nor keep it going for weeks.
            if (static_cast<int32_t>(clock.TickCount() - deadline) > 0)
                timedOut = true;
        } else {
            // Each change in the count restarts the allowance, so it limits the gap between bytes
            // and not the whole answer. With 450 ms, bytes arriving at 400 ms move the deadline to
            // 850 ms.
            deadline = clock.TickCount() + AnswerTimeoutMs;
        }
        previous = BridgeRxQueued;
    } while (!timedOut && static_cast<int64_t>(BridgeRxQueued) < expected);
    // Exactly the expected bytes; any further ones stay queued in the bridge.
    if (static_cast<int64_t>(BridgeRxQueued) >= expected)
        BridgeRead(ExpectedAnswerLength);
    // BridgeRxQueued is left as the last poll saw it, not reduced by the read; ReadEepromWhole
    // depends on that.
    return AsCount(BridgeRxQueued);
}

// Empties the input and returns how many bytes it read, which the stop loops use to decide whether
// to go on. The purges are made only with Opened set; otherwise queued bytes are just read away,
// at most 65536 in one call.
int32_t TZGEN15::DrainInput() {
    if (Opened) {
        BridgePurgeRx();
        BridgePurgeTx();
    }
    BridgeGetQueueStatus(); // the status is not looked at
    int32_t n = 0;
    if (BridgeRxQueued > 0)
        n = BridgeRead(static_cast<int32_t>(std::min<uint32_t>(BridgeRxQueued, BridgeBufferSize)));
    // Kept for the short stop's log line before the buffer is cleared.
    drainedHeadCount_ = std::clamp<int32_t>(n, 0, static_cast<int32_t>(sizeof(drainedHead_)));
    std::memset(drainedHead_, 0, sizeof(drainedHead_));
    std::memcpy(drainedHead_, BridgeRxBuffer, static_cast<size_t>(drainedHeadCount_));
    // Cleared so that bytes of an earlier exchange cannot pass for part of the next answer.
    std::memset(BridgeRxBuffer, 0, sizeof(BridgeRxBuffer));
    return n;
}

// Returns count on success, -1 when the frame was not sent whole, -2 when too few bytes came back
// and -3 when the answer does not begin with the read command. An answer is the command byte, the
// data and 255, so reading 8 bytes waits for 10. The drain comes first because queued leftovers
// would count towards that length.
int32_t TZGEN15::ReadEeprom(uint8_t address, int32_t count, std::span<uint8_t> destination) {
    DrainInput();
    BridgeTxBuffer[0] = kCmdReadEeprom;
    BridgeTxBuffer[1] = address;
    // The count travels as a single byte, so it has to lie within 0 to 255 to reach the plate
    // unchanged.
    BridgeTxBuffer[2] = static_cast<uint8_t>(count);
    BridgeTxBuffer[3] = kFrameEnd;
    ExpectedAnswerLength = static_cast<int32_t>(std::min<int64_t>(
        EepromReadAnswerLength(int64_t{count}), std::numeric_limits<int32_t>::max()));
    if (SendFrame(4) != 4)
        return -1;
    TheClock().Sleep(kEepromAnswerDelayMs);

    // The EEPROM allowance holds for this one wait; the value the connection had is put back
    // afterwards.
    const uint32_t kept = AnswerTimeoutMs;
    AnswerTimeoutMs = kEepromAnswerTimeoutMs;
    const int32_t n = WaitAnswer();
    AnswerTimeoutMs = kept;

    if (n < ExpectedAnswerLength) {
        DebugMsg("Read_Eeprom: err nb octet re\xE7u " + std::to_string(n) + "/" +
                 std::to_string(ExpectedAnswerLength));
        return -2;
    }
    // Offsets within the receive buffer that the moves and copies below may touch.
    const size_t touched =
        std::min<size_t>(static_cast<size_t>(std::max(count, 0)) + 1, BridgeBufferSize - 3);
    if (n == 13 && ExpectedAnswerLength != 13) {
        // Three leading bytes to drop, keyed on the reported length alone; but 13 bytes are
        // exactly the answer to an 11-byte read, which must not lose its head.
        for (size_t i = 0; i < touched; ++i)
            BridgeRxBuffer[i] = BridgeRxBuffer[i + 3];
    }
    // Only the leading command byte is tested here. The closing 255 and the exact length are left
    // to ReadEepromWhole.
    if (BridgeRxBuffer[0] != kCmdReadEeprom) {
        const size_t shown = std::min<size_t>(static_cast<size_t>(n), BridgeBufferSize);
        DebugMsg("Read_Eeprom: err trame reponse.  " + DashList(BridgeRxBuffer, shown));
        return -3;
    }
    // Data starts after the command byte, hence touched - 1. A destination shorter than count is
    // filled to its end and the rest dropped, yet the result is still count.
    const size_t copied = std::min(touched - 1, destination.size());
    std::memcpy(destination.data(), BridgeRxBuffer + 1, copied);
    return count;
}

// Returns 1 once the plate confirms the write, -1 for an unsent frame, -2 for a short answer, -3
// for a refusal. There is no drain here, so the queue should be empty beforehand: leftovers would
// be counted among the three answer bytes.
int32_t TZGEN15::WriteEepromByte(uint8_t address, uint8_t value) {
    BridgeTxBuffer[0] = kCmdWriteEeprom;
    BridgeTxBuffer[1] = address;
    BridgeTxBuffer[2] = 1;
    BridgeTxBuffer[3] = value;
    BridgeTxBuffer[4] = kFrameEnd;
    ExpectedAnswerLength = kEepromWriteAnswerLength;
    if (SendFrame(5) != 5)
        return -1;
    if (WaitAnswer() < kEepromWriteAnswerLength)
        return -2;
    if (BridgeRxBuffer[1] != kWriteConfirmed || BridgeRxBuffer[2] != kFrameEnd) {
        DebugMsg("err write eeprom K55 code " + std::to_string(BridgeRxBuffer[1]));
        return -3;
    }
    return 1;
}

// Returns the 16-bit value, high byte first, so bytes 1 and 19 give 275. Failures are negative (-1
// not sent, -2 short, -3 malformed), which keeps them apart from a register that holds 0. On the
// wire register numbers are one higher: register 4 is asked for as 5.
int32_t TZGEN15::ReadRegister(uint8_t reg) {
    BridgePurgeTx();
    BridgeTxBuffer[0] = kCmdReadRegister;
    BridgeTxBuffer[1] = static_cast<uint8_t>(reg + 1);
    BridgeTxBuffer[2] = kFrameEnd;
    ExpectedAnswerLength = kRegisterReadAnswerLength;
    if (SendFrame(3) != 3)
        return -1;
    if (WaitAnswer() < kRegisterReadAnswerLength)
        return -2;
    if (BridgeRxBuffer[0] != kCmdReadRegister || BridgeRxBuffer[3] != kFrameEnd)
        return -3;
    return BridgeRxBuffer[1] * 256 + BridgeRxBuffer[2];
}

// A result of 1 means that three answer bytes arrived; their content is not examined. The value
// 275 is sent as 1, then 19.
int32_t TZGEN15::WriteRegister(uint8_t reg, uint16_t value) {
    BridgeTxBuffer[0] = kCmdWriteRegister;
    BridgeTxBuffer[1] = static_cast<uint8_t>(reg + 1);
    BridgeTxBuffer[2] = static_cast<uint8_t>(value >> 8);
    BridgeTxBuffer[3] = static_cast<uint8_t>(value & 0xFF);
    BridgeTxBuffer[4] = kFrameEnd;
    ExpectedAnswerLength = kRegisterWriteAnswerLength;
    if (SendFrame(5) != 5)
        return -1;
    if (WaitAnswer() < kRegisterWriteAnswerLength)
        return -2;
    return 1;
}

// --- Stops and the marker test --------------------------------------------------------------

void TZGEN15::PauseReader() {
    // Returns after the reader has parked or ended, having handled window messages for at least 10
    // ms. Without a reader nothing happens.
    if (BridgeReaderThread)
        BridgeReaderThread->Stop_acquisition();
}

// Returns the number of bytes sent, 11 for the long frame or 2 for the short one when all went
// out, or -1 with Opened false.
int32_t TZGEN15::StopMeasure() {
    if (!Opened)
        return -1;
    if (IsShortStopType(CardType))
        return StopMeasureShort();
    BridgeTxBuffer[0] = kCmdStop;
    std::memset(BridgeTxBuffer + 1, 0, 9);
    BridgeTxBuffer[10] = kFrameEnd;
    const int32_t sent = SendFrame(11);
    // The reader must be parked before the drains below, as both use BridgeRxBuffer and the queue
    // counter. The frame is sent before that, since writing uses the other buffer.
    PauseReader();
    // Changed only after the pause, so no reader pass sees the flag flip halfway.
    Measuring.store(false);
    int32_t drained = 0;
    int pass = 0;
    do {
        drained = DrainInput();
        PumpMessages();
        TheClock().Sleep(kDrainPauseMs);
    } while (++pass < kDrainPasses && drained > 0);
    // Takes what arrived during the last pause.
    DrainInput();
    return sent;
}

int32_t TZGEN15::StopMeasureShort() {
    BridgeTxBuffer[0] = kCmdStopShort;
    BridgeTxBuffer[1] = kFrameEnd;
    const int32_t sent = SendFrame(2);
    // The answer wait below shares the receive buffer and queue counter with the reader, so a
    // reader that runs is paused before the wait rather than after it. One that has been told
    // to run counts as running even while it is still parked: it is about to poll.
    const bool readerRunning = BridgeReaderThread && BridgeReaderThread->Resumed();
    if (readerRunning)
        PauseReader();
    WaitAnswer(); // for ExpectedAnswerLength bytes, as the previous exchange left it
    // A reader that was not running is paused here instead, so each short stop goes through
    // PauseReader exactly once.
    if (!readerRunning)
        PauseReader();
    Measuring.store(false);
    int32_t drained = 0;
    int pass = 0;
    do {
        drained = DrainInput();
        DebugMsg("vidage de " + std::to_string(drained));
        // Three is the length of the short stop's own answer: 21, 0, 255 is logged as "21-0-255-".
        if (drained == 3)
            DebugMsg("stop mesure (recu " + std::to_string(drained) +
                     "): " + DashList(drainedHead_, static_cast<size_t>(drainedHeadCount_)));
        // An empty drain ends the loop, so there is no point in sleeping after it.
        if (drained > 0) {
            PumpMessages();
            TheClock().Sleep(kDrainPauseMs);
        }
    } while (++pass < kDrainPasses && drained > 0);
    return sent;
}

// Returns the stream position when the last three bytes stored are all 255, otherwise -1. It looks
// at the stream and not at one chunk, so a marker split over two reads is still found.
int32_t TZGEN15::FindFrameEnd() {
    if (!MeasureStream || MeasureStream->Position() < 3)
        return -1;
    const int64_t position = MeasureStream->Position();
    const uint8_t* end = MeasureStream->Bytes().data() + position;
    // Only the bytes just before the position count; a marker with further data behind it in the
    // stream is not reported.
    if (end[-1] != 255 || end[-2] != 255 || end[-3] != 255)
        return -1;
    DebugMsg("3x255 ms position " + std::to_string(position) + " - size " +
             std::to_string(MeasureStream->Size()));
    return static_cast<int32_t>(position);
}

// --- The connection -------------------------------------------------------------------------

int32_t TZGEN15::OpenPlate(int32_t wantedCardType) {
    // A null serial accepts a device with any serial number.
    return SearchPlate(wantedCardType, nullptr);
}

int32_t TZGEN15::OpenPlateWithSerial(int32_t wantedCardType, const std::string& serial) {
    return SearchPlate(wantedCardType, &serial);
}

// Returns the index of the first match, otherwise the latest negative probe result, or
// kSearchNoCandidate. A passed-over device, result 0, does not erase an earlier code: another card
// type at index 0 and a silent device at 1 give -10, while a match at index 2 would give 2.
int32_t TZGEN15::SearchPlate(int32_t wantedCardType, const std::string* serial,
                             std::vector<ProbedDevice>* seen, bool wholeBus) {
    int32_t result = kSearchNoCandidate;
    GetFTDeviceCount(); // the status is not looked at
    for (uint32_t i = 0; i < BridgeDeviceCount && (result < 0 || wholeBus); ++i) {
        ProbedDevice device;
        device.index = i;
        const int32_t probe = ProbeDevice(i, wantedCardType, serial, &device);
        if (seen)
            seen->push_back(device);
        // Later probes still rewrite CardType, so after a whole-bus search it may belong to a
        // device behind the match.
        if (result >= 0)
            continue; // past the first match: only looking
        if (probe == kProbeMatched)
            result = static_cast<int32_t>(i);
        else if (probe < 0)
            result = probe;
    }
    return result;
}

// Opens one device, filters it by chip and serial number, then tries to read its identity. Each
// return comes after CloseDevice, so the next index, or StartPlate, finds the device free.
int32_t TZGEN15::ProbeDevice(uint32_t index, int32_t wantedCardType, const std::string* serial,
                             ProbedDevice* seen) {
    Clock& clock = TheClock();
    int32_t status;
    try {
        status = BridgeOpen(static_cast<int32_t>(index));
    } catch (...) {
        DebugMsg("**** open device exception");
        status = 3;
    }
    if (status != 0) {
        DebugMsg("Open Usb Device : ret code " + std::to_string(status) + " ");
        CloseDevice();
        return kProbePassedOver;
    }
    if (seen)
        seen->opened = true;
    uint32_t deviceType = 0;
    uint32_t deviceId = 0;
    const bool answers = DeviceAnswers(deviceType, deviceId);
    // Recorded before the filter below, so the caller's list also describes devices that get
    // passed over.
    if (seen && answers) {
        seen->answered = true;
        seen->deviceType = deviceType;
        seen->deviceId = deviceId;
        seen->serial = BridgeSerialNumber;
        seen->description = BridgeDescription;
    }
    // The serial is compared only after the device has answered; before that, BridgeSerialNumber
    // may still hold the previous device's text.
    if (!answers || (deviceType != FT_DEVICE_232H && deviceType != FT_DEVICE_X_SERIES) ||
        (serial && *serial != BridgeSerialNumber)) {
        CloseDevice();
        return kProbePassedOver;
    }
    StopMeasure();
    DrainInput();
    clock.Sleep(200);
    // The link has to be set before the EEPROM can be read, so the type is assumed here for this
    // chip. CheckIdentity replaces it with the type stored in the plate.
    if (deviceType == FT_DEVICE_X_SERIES) {
        CardType = kCardTypeK55;
        DebugMsg("set param K55 ");
        SetLinkParameters();
        clock.Sleep(400);
    }
    int32_t result = 0;
    identityChecked_ = false;
    // An unreadable block and a different card type both get a second try, and the last try
    // decides: -24 followed by a match counts as a match.
    for (int attempt = 0; attempt < 2 && result <= 0; ++attempt) {
        const int32_t check = CheckIdentity(wantedCardType);
        if (check > 0) {
            result = kProbeMatched;
        } else {
            clock.Sleep(100);
            result = check;
        }
    }
    if (seen && identityChecked_) {
        seen->identityRead = true;
        seen->identity = checkedIdentity_;
    }
    CloseDevice();
    return result;
}

int32_t TZGEN15::CheckIdentity(int32_t wantedCardType) {
    uint8_t block[kIdentityLength] = {};
    if (ReadEeprom(kIdentityAddress, kIdentityLength, block) <= 0)
        return kIdentityUnreadable;
    // Kept before the type comparison, so the search can report the identity of a plate of another
    // type as well.
    std::copy(std::begin(block), std::end(block), checkedIdentity_.begin());
    identityChecked_ = true;
    CardType = block[kIdentityCardTypeByte];
    if (wantedCardType != kAnyCardType && wantedCardType != CardType)
        return kOtherCardType;
    // Re-framing being off is only logged; the plate is still accepted.
    if (block[kIdentityReframingByte] != 1)
        DebugMsg(" mode recadrage OFF");
    return 1;
}

// Returns the card type, -1 for an index outside the current device count, -2 when opening raised
// an error, or Identify's -3. A negative search result passed straight in, such as -10, ends as
// -1.
int32_t TZGEN15::StartPlate(int32_t index) {
    // A reader of an earlier StartPlate on this connection ends first: it reads BridgeHandle,
    // the module state and the link in every pass, and the open below rewrites them.
    ReleaseReader();
    BridgeErrorDialogs = false; // for the rest of the run
    GetFTDeviceCount();
    if (index < 0 || static_cast<uint32_t>(index) >= BridgeDeviceCount)
        return -1;
    try {
        BridgeOpen(index); // a failed open shows in the exchanges that follow
    } catch (...) {
        return -2;
    }
    // CardType must already be known, normally from a search on this same object. A multi-plate is
    // not included, although it takes the short stop.
    if (CardType == kCardTypeK55 || CardType == kCardType89)
        SetLinkParameters();
    const int32_t identified = Identify();
    // Has the last word over the flag set inside Identify: a failed identification or a card type
    // of 0 leaves the connection marked as not opened.
    Opened = identified > 0;
    // Created even when identification failed. The constructor returns with the reader parked, so
    // it cannot disturb the exchanges that follow.
    reader_ = std::make_unique<TFTDIThread>(FrameEvent);
    BridgeReaderThread = reader_.get();
    return identified;
}

// Stores 2000000 baud, 8 data bits, one stop bit (0 in the library's encoding), no parity and no
// flow control, then applies them. The purge comes last to drop bytes received under the earlier
// settings. Statuses are ignored and the result is 1 in every case.
int32_t TZGEN15::SetLinkParameters() {
    BridgeBaudRate = 2000000;
    BridgeParity = 0;
    BridgeWordLength = 8;
    BridgeStopBits = 0;
    BridgeFlowControl = 0;
    BridgeSetBaudRate();
    BridgeSetDataCharacteristics();
    BridgeSetFlowControl();
    BridgePurgeRx();
    return 1;
}

// Reads the FPGA and firmware versions, then the matrix size, and returns CardType. Unreadable
// versions are only logged and stored as -1; the one failure that ends it is a matrix record still
// unread after three tries, which gives -3.
int32_t TZGEN15::Identify() {
    Clock& clock = TheClock();
    std::string text;
    const int32_t fpga = ReadRegister(kRegisterFpga);
    FpgaVersion = fpga > 0 ? fpga : -1;
    FirmwareVersion = -1;
    if (fpga > 0)
        text = "Fpga " + std::to_string(fpga / 256) + "." + std::to_string(fpga % 256);
    else
        text = "Fpga err";

    const int32_t version = ReadRegister(kRegisterFirmware);
    if (version <= 0) {
        text = "Firmware err";
    } else {
        // The low byte is hundredths, so a register value of 275, bytes 1 and 19, becomes 119.
        const int32_t firmware = (version / 256) * 100 + version % 256;
        FirmwareVersion = version;
        if (!IsShortStopType(CardType) && firmware == 119) {
            // Firmware 1.19: registers 0 and 1 are nudged and put back.
            const int32_t r0 = ReadRegister(0);
            // A failed read is negative and skips the rewrite, so an error code is never written
            // into the register. A register holding 0 is left alone too.
            if (r0 > 0) {
                WriteRegister(0, static_cast<uint16_t>(r0 + 1));
                clock.Sleep(300);
                WriteRegister(0, static_cast<uint16_t>(r0));
            }
            clock.Sleep(300);
            const int32_t r1 = ReadRegister(1);
            if (r1 > 0) {
                WriteRegister(1, static_cast<uint16_t>(r1 + 1));
                clock.Sleep(300);
                WriteRegister(1, static_cast<uint16_t>(r1));
            }
        }
        // The version in hundredths, shown with two decimals and a point whatever the locale.
        const int32_t hundredths = firmware % 100;
        text += " - Firmware " + std::to_string(firmware / 100) + "." +
                (hundredths < 10 ? "0" : "") + std::to_string(hundredths);
    }
    DebugMsg(text);

    const uint8_t address =
        IsShortStopType(CardType) ? kMatrixRecordAddress : kMatrixRecordAddressOther;
    // These sizes stay in place when the record cannot be read.
    RowCount = 32;
    ColumnCount = 32;
    AnswerTimeoutMs = kEepromAnswerTimeoutMs;
    clock.Sleep(200);
    uint8_t record[kMatrixRecordLength] = {};
    int32_t read = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        read = ReadEeprom(address, kMatrixRecordLength, record);
        if (read >= 0)
            break;
        clock.Sleep(200);
    }
    if (read < 0) {
        DebugMsg("Eeprom read err");
        return -3;
    }
    // Rows and columns are accepted or replaced together: 64x80 becomes 40x40, although 64 rows
    // alone would fit.
    if (record[0] >= kMinRows && record[0] <= kMaxRows && record[1] >= kMinColumns &&
        record[1] <= kMaxColumns) {
        RowCount = record[0];
        ColumnCount = record[1];
    } else {
        DebugMsg("Matrix not recognized " + std::to_string(record[0]) + "x" +
                 std::to_string(record[1]));
        RowCount = kFallbackMatrix;
        ColumnCount = kFallbackMatrix;
    }
    // The record is reused for a second read, whose first byte multiplies the columns: 3 matrices
    // of 32 columns give 96. If that read fails, the size of a single matrix stands.
    if (CardType == kCardTypeMultiPlate) {
        if (ReadEeprom(kMatricesAddress, kMatrixRecordLength, record) <= 0) {
            DebugMsg("Erreur read nb matrice Multiplat");
        } else {
            ColumnCount *= record[0];
            DebugMsg("Multiplat : " + std::to_string(record[0]) + " matrices");
        }
    }
    CellCount = ColumnCount * RowCount;
    if (!IsKnownType(CardType))
        DebugMsg("Type de carte non reconnue");
    Opened = true;
    return CardType;
}

// Returns 1 when closed, -1 when the close failed, -2 without a handle and -3 when the device no
// longer answers. The last two return early and leave the reader and Opened untouched; the reader
// then ends in a later StartPlate or the destructor.
int32_t TZGEN15::ClosePlate() {
    if (BridgeHandle == nullptr)
        return -2; // no device was ever opened in this run
    uint32_t deviceType = 0;
    if (!DeviceAnswers(deviceType))
        return -3;
    // Done while the reader still exists, since the stop has to park it before draining.
    StopMeasure();
    TheClock().Sleep(100);
    if (BridgeReaderThread) {
        BridgeReaderThread->Terminate();
        BridgeReaderThread = nullptr;
    }
    // The reader ends here, before the device closes and before the connection can be freed.
    ReleaseReader();
    const int32_t status = CloseDevice();
    // Cleared even after a failed close, so later stops send nothing.
    Opened = false;
    return status == 0 ? 1 : -1;
}

// A stricter ReadEeprom: beyond its checks, exactly count + 2 bytes must have been queued and the
// closing 255 must be in its place. Otherwise the result is kAnswerMisaligned, and the destination
// has already been written.
int32_t ReadEepromWhole(TZGEN15& plate, uint8_t address, int32_t count,
                        std::span<uint8_t> destination) {
    const int32_t read = plate.ReadEeprom(address, count, destination);
    // The sign test matters because a count of -1 would equal the error result -1 and then index
    // the buffer with a negative offset.
    if (read != count || count < 0)
        return read;
    // ReadEeprom took the first count + 2 bytes queued; the wait's last look says how many
    // there were.
    const auto expected = static_cast<uint32_t>(EepromReadAnswerLength(count));
    // For 8 bytes this wants 10 queued, 10 at offset 0 and 255 at offset 9. An answer of 13 bytes
    // that ReadEeprom let through by shifting it fails here.
    if (BridgeRxQueued != expected || BridgeRxBuffer[0] != kCmdReadEeprom ||
        BridgeRxBuffer[static_cast<size_t>(count) + 1] != kFrameEnd)
        return kAnswerMisaligned;
    return count;
}

// Opens each device just long enough to read its description; no frame is sent to a plate. It
// overwrites BridgeHandle and closes what it opens, so it must not run while a plate is in use.
std::vector<TZGEN15::ProbedDevice> ListBridgeDevices() {
    std::vector<TZGEN15::ProbedDevice> devices;
    GetFTDeviceCount();
    for (uint32_t i = 0; i < BridgeDeviceCount; ++i) {
        TZGEN15::ProbedDevice device;
        device.index = i;
        int32_t status;
        try {
            status = BridgeOpen(static_cast<int32_t>(i));
        } catch (...) {
            status = FT_DEVICE_NOT_OPENED;
        }
        if (status == 0) {
            device.opened = true;
            device.answered = DeviceAnswers(device.deviceType, device.deviceId);
            if (device.answered) {
                device.serial = BridgeSerialNumber;
                device.description = BridgeDescription;
            }
        }
        CloseDevice();
        devices.push_back(device);
    }
    return devices;
}

// Asks the device behind BridgeHandle; on failure the caller's string keeps its value.
bool ReadOpenDeviceSerial(std::string& serial) {
    uint32_t deviceType = 0;
    if (!DeviceAnswers(deviceType))
        return false;
    serial = BridgeSerialNumber;
    return true;
}

namespace zgen15 {

// Clears the pointers without freeing anything, so connections and readers must be gone by then.
void Start() {
    ActiveZgen15 = nullptr;
    BridgeReaderThread = nullptr;
}

void Stop() {}

} // namespace zgen15

} // namespace reflash
