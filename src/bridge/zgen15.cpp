#include "bridge/zgen15.h"

#include "bridge/D2XXUnit.h"
#include "bridge/FrameCodec.h"
#include "bridge/PlateFinder.h"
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
// The matrix-size reads: attempts, and the pause before the first and after each failed one.
constexpr int kMatrixAttempts = 3;
constexpr uint32_t kMatrixPauseMs = 200;
// Firmware 1.19 (in hundredths), whose registers 0 and 1 are nudged, and the pauses around it.
constexpr int32_t kFirmwareNudged = 119;
constexpr uint32_t kNudgePauseMs = 300;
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

int32_t TZGEN15::WaitAnswer() {
    Clock& clock = TheClock();
    BridgeRxQueued = 0;
    uint32_t deadline = clock.TickCount() + AnswerTimeoutMs;
    uint32_t previous = 0;
    bool timedOut = false;
    const int64_t expected = ExpectedAnswerLength;
    do {
        PumpMessages();
        if (BridgeGetQueueStatus() != 0) {
            DebugMsg("usb dev no present");
            KeepAnswer(0, -1);
            answerOwed_ = true;
            return -1;
        }
        if (BridgeRxQueued == previous) {
            // Past the deadline, counted so that a tick count wrapping at 2^32 does not end the
            // wait early nor keep it going for weeks.
            if (static_cast<int32_t>(clock.TickCount() - deadline) > 0)
                timedOut = true;
        } else {
            deadline = clock.TickCount() + AnswerTimeoutMs;
        }
        previous = BridgeRxQueued;
    } while (!timedOut && static_cast<int64_t>(BridgeRxQueued) < expected);
    // Exactly the expected bytes; any further ones stay queued in the bridge.
    int32_t read = 0;
    if (static_cast<int64_t>(BridgeRxQueued) >= expected)
        read = BridgeRead(ExpectedAnswerLength);
    const int32_t queued = AsCount(BridgeRxQueued);
    KeepAnswer(read, queued);
    if (static_cast<int64_t>(queued) != expected)
        answerOwed_ = true;
    return queued;
}

void TZGEN15::KeepAnswer(int32_t read, int32_t queued) {
    // The count is the library's: bounded by the copy's room before it is used.
    answerLength_ = std::min<size_t>(static_cast<size_t>(std::max(read, 0)), answer_.size());
    std::memcpy(answer_.data(), BridgeRxBuffer, answerLength_);
    answerQueued_ = queued;
}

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
    std::memset(BridgeRxBuffer, 0, sizeof(BridgeRxBuffer));
    answerOwed_ = false;
    return n;
}

int32_t TZGEN15::ReadEeprom(uint8_t address, int32_t count, std::span<uint8_t> destination) {
    DrainInput();
    const int32_t length = codec::BuildEepromRead(BridgeTxBuffer, address, count);
    ExpectedAnswerLength = codec::EepromReadAnswerLength(count);
    if (SendFrame(length) != length)
        return -1;
    TheClock().Sleep(kEepromAnswerDelayMs);

    const uint32_t kept = AnswerTimeoutMs;
    AnswerTimeoutMs = kEepromAnswerTimeoutMs;
    const int32_t n = WaitAnswer();
    AnswerTimeoutMs = kept;

    // In place: a late answer's three leading bytes are dropped in the buffer itself, so the
    // dump below shows what the test of the first byte saw.
    const codec::EepromReadAnswer answer =
        codec::ParseEepromReadAnswer(BridgeRxBuffer, n, count, destination);
    switch (answer.verdict) {
    case codec::Verdict::Short:
        DebugMsg("Read_Eeprom: err nb octet re\xE7u " + std::to_string(n) + "/" +
                 std::to_string(ExpectedAnswerLength));
        return codec::kAnswerShort;
    case codec::Verdict::Misframed: {
        const size_t shown = std::min<size_t>(static_cast<size_t>(n), BridgeBufferSize);
        DebugMsg("Read_Eeprom: err trame reponse.  " + DashList(BridgeRxBuffer, shown));
        return codec::kAnswerMisframed;
    }
    case codec::Verdict::Taken: break;
    }
    return count;
}

int32_t TZGEN15::ReadEepromWhole(uint8_t address, int32_t count, std::span<uint8_t> destination) {
    const int32_t read = ReadEeprom(address, count, destination);
    if (read != count || count < 0)
        return read;
    // What the wait read and saw queued when it ended; ReadEeprom took only the first count + 2
    // bytes.
    if (!LastEepromAnswerWhole(count))
        return kAnswerMisaligned;
    return count;
}

bool TZGEN15::LastEepromAnswerWhole(int32_t count) const {
    return codec::IsWholeEepromAnswer(std::span<const uint8_t>(answer_.data(), answerLength_),
                                      answerQueued_, count);
}

int32_t TZGEN15::WriteEepromByte(uint8_t address, uint8_t value) {
    const int32_t length = codec::BuildEepromWrite(BridgeTxBuffer, address, value);
    ExpectedAnswerLength = kEepromWriteAnswerLength;
    if (SendFrame(length) != length)
        return -1;
    const codec::EepromWriteAnswer answer =
        codec::CheckEepromWriteAnswer(BridgeRxBuffer, WaitAnswer());
    if (answer.result == codec::kAnswerMisframed)
        DebugMsg("err write eeprom K55 code " + std::to_string(answer.status));
    return answer.result;
}

int32_t TZGEN15::ReadRegister(uint8_t reg) {
    BridgePurgeTx();
    const int32_t length = codec::BuildRegisterRead(BridgeTxBuffer, reg);
    ExpectedAnswerLength = kRegisterReadAnswerLength;
    if (SendFrame(length) != length)
        return -1;
    return codec::ParseRegisterReadAnswer(BridgeRxBuffer, WaitAnswer());
}

int32_t TZGEN15::ReadRegisterTold(uint8_t reg, bool& whole) {
    const bool owed = answerOwed_;
    const int32_t value = ReadRegister(reg);
    whole = !owed && value >= 0 && answerQueued_ == kRegisterReadAnswerLength;
    return value;
}

int32_t TZGEN15::WriteRegister(uint8_t reg, uint16_t value) {
    const int32_t length = codec::BuildRegisterWrite(BridgeTxBuffer, reg, value);
    ExpectedAnswerLength = kRegisterWriteAnswerLength;
    if (SendFrame(length) != length)
        return -1;
    return codec::CheckRegisterWriteAnswer(WaitAnswer());
}

// --- Stops and the marker test --------------------------------------------------------------

void TZGEN15::PauseReader() {
    // Returns after the reader has parked or ended, having handled window messages for at least 10
    // ms. Without a reader nothing happens.
    if (BridgeReaderThread)
        BridgeReaderThread->Stop_acquisition();
}

int32_t TZGEN15::StopMeasure() {
    if (!Opened)
        return -1;
    if (IsShortStopType(CardType))
        return StopMeasureShort();
    const int32_t sent = SendFrame(codec::BuildStop(BridgeTxBuffer));
    PauseReader();
    Measuring.store(false);
    int32_t drained = 0;
    int pass = 0;
    do {
        drained = DrainInput();
        PumpMessages();
        TheClock().Sleep(kDrainPauseMs);
    } while (++pass < kDrainPasses && drained > 0);
    DrainInput();
    return sent;
}

int32_t TZGEN15::StopMeasureShort() {
    const int32_t sent = SendFrame(codec::BuildShortStop(BridgeTxBuffer));
    // The answer wait below shares the receive buffer and queue counter with the reader, so a
    // reader that runs is paused before the wait rather than after it. One that has been told
    // to run counts as running even while it is still parked: it is about to poll.
    const bool readerRunning = BridgeReaderThread && BridgeReaderThread->Resumed();
    if (readerRunning)
        PauseReader();
    WaitAnswer(); // for ExpectedAnswerLength bytes, as the previous exchange left it
    if (!readerRunning)
        PauseReader();
    Measuring.store(false);
    int32_t drained = 0;
    int pass = 0;
    do {
        drained = DrainInput();
        DebugMsg("vidage de " + std::to_string(drained));
        if (drained == 3)
            DebugMsg("stop mesure (recu " + std::to_string(drained) +
                     "): " + DashList(drainedHead_, static_cast<size_t>(drainedHeadCount_)));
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

int32_t TZGEN15::SearchPlate(int32_t wantedCardType, const std::string* serial,
                             std::vector<ProbedDevice>* seen, bool wholeBus) {
    return PlateFinder(*this).Search(wantedCardType, serial, seen, wholeBus);
}

int32_t TZGEN15::ProbeDevice(uint32_t index, int32_t wantedCardType, const std::string* serial,
                             ProbedDevice* seen) {
    return PlateFinder(*this).Probe(index, wantedCardType, serial, seen);
}

int32_t TZGEN15::CheckIdentity(int32_t wantedCardType) {
    uint8_t block[kIdentityLength] = {};
    if (ReadEeprom(kIdentityAddress, kIdentityLength, block) <= 0)
        return kIdentityUnreadable;
    std::copy(std::begin(block), std::end(block), checkedIdentity_.begin());
    identityChecked_ = true;
    identityWhole_ = LastEepromAnswerWhole(kIdentityLength);
    CardType = block[kIdentityCardTypeByte];
    if (wantedCardType != kAnyCardType && wantedCardType != CardType)
        return kOtherCardType;
    if (block[kIdentityReframingByte] != 1)
        DebugMsg(" mode recadrage OFF");
    return 1;
}

int32_t TZGEN15::StartPlate(int32_t index) {
    const int32_t opened = OpenForStart(index);
    if (opened < 0)
        return opened;
    return IdentifyOpened(); // a failed open shows in the exchanges that follow
}

int32_t TZGEN15::OpenForStart(int32_t index) {
    // A reader of an earlier StartPlate on this connection ends first: it reads BridgeHandle,
    // the module state and the link in every pass, and the open below rewrites them.
    ReleaseReader();
    BridgeErrorDialogs = false; // for the rest of the run
    GetFTDeviceCount();
    if (index < 0 || static_cast<uint32_t>(index) >= BridgeDeviceCount)
        return -1;
    try {
        return BridgeOpen(index);
    } catch (...) {
        return -2;
    }
}

int32_t TZGEN15::IdentifyOpened() {
    // Another device's answers owe nothing to this one.
    answerOwed_ = false;
    if (CardType == kCardTypeK55 || CardType == kCardType89)
        SetLinkParameters();
    const int32_t identified = Identify();
    Opened = identified > 0;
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

int32_t TZGEN15::Identify() {
    IdentifyVersions();
    if (!ReadMatrixSize()) {
        DebugMsg("Eeprom read err");
        return -3; // RowCount and ColumnCount stay 32, CellCount keeps its value
    }
    if (CardType == kCardTypeMultiPlate)
        ReadMatrixCount();
    CellCount = ColumnCount * RowCount;
    if (!IsKnownType(CardType))
        DebugMsg("Type de carte non reconnue");
    Opened = true;
    return CardType;
}

void TZGEN15::IdentifyVersions() {
    const int32_t fpga = ReadRegisterTold(kRegisterFpga, FpgaVersionWhole);
    FpgaVersion = fpga > 0 ? fpga : -1;
    FpgaVersionWhole = FpgaVersionWhole && fpga > 0;
    FirmwareVersion = -1;
    std::string text = fpga > 0 ? "Fpga " + codec::FpgaVersionText(fpga) : "Fpga err";

    const int32_t version = ReadRegisterTold(kRegisterFirmware, FirmwareVersionWhole);
    FirmwareVersionWhole = FirmwareVersionWhole && version > 0;
    if (version <= 0) {
        text = "Firmware err";
    } else {
        FirmwareVersion = version;
        if (!IsShortStopType(CardType) && codec::FirmwareHundredths(version) == kFirmwareNudged)
            RewriteRegistersOf119();
        text += " - Firmware " + codec::FirmwareVersionText(version);
    }
    DebugMsg(text);
}

void TZGEN15::RewriteRegistersOf119() {
    NudgeRegister(0);
    TheClock().Sleep(kNudgePauseMs);
    NudgeRegister(1);
}

void TZGEN15::NudgeRegister(uint8_t reg) {
    // Values are 16-bit: the nudge of 65,535 wraps to 0. The writes' results are not looked at.
    const int32_t value = ReadRegister(reg);
    if (value <= 0)
        return;
    WriteRegister(reg, static_cast<uint16_t>(value + 1));
    TheClock().Sleep(kNudgePauseMs);
    WriteRegister(reg, static_cast<uint16_t>(value));
}

bool TZGEN15::ReadMatrixSize() {
    const uint8_t address =
        IsShortStopType(CardType) ? kMatrixRecordAddress : kMatrixRecordAddressOther;
    RowCount = 32;
    ColumnCount = 32;
    MatrixSizeWhole = false;
    AnswerTimeoutMs = kEepromAnswerTimeoutMs;
    TheClock().Sleep(kMatrixPauseMs);
    uint8_t record[kMatrixRecordLength] = {};
    int32_t read = -1;
    for (int attempt = 0; attempt < kMatrixAttempts; ++attempt) {
        read = ReadEeprom(address, kMatrixRecordLength, record);
        if (read >= 0)
            break;
        TheClock().Sleep(kMatrixPauseMs);
    }
    if (read < 0)
        return false;
    const bool whole = LastEepromAnswerWhole(kMatrixRecordLength);
    const int rows = record[0];
    const int columns = record[1];
    if (rows >= kMinRows && rows <= kMaxRows && columns >= kMinColumns && columns <= kMaxColumns) {
        RowCount = rows;
        ColumnCount = columns;
        MatrixSizeWhole = whole;
    } else {
        DebugMsg("Matrix not recognized " + std::to_string(rows) + "x" + std::to_string(columns));
        RowCount = kFallbackMatrix;
        ColumnCount = kFallbackMatrix;
    }
    return true;
}

void TZGEN15::ReadMatrixCount() {
    uint8_t record[kMatrixRecordLength] = {};
    if (ReadEeprom(kMatricesAddress, kMatrixRecordLength, record) <= 0) {
        DebugMsg("Erreur read nb matrice Multiplat");
        MatrixSizeWhole = false;
        return; // the column count stays that of one matrix
    }
    MatrixSizeWhole = MatrixSizeWhole && LastEepromAnswerWhole(kMatrixRecordLength);
    ColumnCount *= record[0];
    DebugMsg("Multiplat : " + std::to_string(record[0]) + " matrices");
}

int32_t TZGEN15::ClosePlate() {
    if (BridgeHandle == nullptr)
        return -2; // no device was ever opened in this run
    uint32_t deviceType = 0;
    uint32_t deviceId = 0;
    if (!OpenDeviceAnswers(deviceType, deviceId))
        return -3;
    StopMeasure();
    TheClock().Sleep(100);
    if (BridgeReaderThread) {
        BridgeReaderThread->Terminate();
        BridgeReaderThread = nullptr;
    }
    // The reader ends here, before the device closes and before the connection can be freed.
    ReleaseReader();
    const int32_t status = CloseBridgeDevice();
    Opened = false;
    return status == 0 ? 1 : -1;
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
