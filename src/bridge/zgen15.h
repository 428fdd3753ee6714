#pragma once
#include "bridge/FTDIThread.h"
#include "bridge/FrameCodec.h"
#include "bridge/PlateFinder.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace reflash {

// The measurement data of a connection: bytes written at the position, which moves past them;
// the stream grows as needed. The position never passes the end.
class TMeasureStream {
public:
    void Write(const uint8_t* bytes, size_t length);
    // Moves the position, kept within 0 and the size.
    void SetPosition(int64_t position);
    // Empties the stream and gives its memory back.
    void Clear();

    int64_t Position() const { return static_cast<int64_t>(position_); }
    int64_t Size() const { return static_cast<int64_t>(bytes_.size()); }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t position_ = 0;
};

// A bridge plate behind the USB serial bridge, from the moment it is found until it is closed:
// the command frames, the stops, finding, opening, identifying and closing the plate. It is the
// facade the roads use: the frames' bytes and the answers' checks are FrameCodec's, the search
// is PlateFinder's; here are the exchanges themselves, with their waits, pauses and log lines.
//
// Every operation runs on the window thread and blocks until it is done; each answer wait and
// each drain processes the window's pending messages while it waits, so the caller must not
// start another exchange from a window event. Every time and pause goes through
// CurrentPorts().clock. There is one exchange at a time per process: frames are built at the
// start of BridgeTxBuffer and answers are read to the start of BridgeRxBuffer.
//
// The reader thread that StartPlate creates belongs to this connection: ClosePlate, a later
// StartPlate and the destructor end and join it, so it never outlives the connection.
class TZGEN15 {
public:
    TZGEN15();
    // Empties and frees MeasureStream; signals FrameEvent once more and lets go of it. Ends and
    // joins a reader that this connection created and that no ClosePlate has ended yet (and
    // clears BridgeReaderThread when it names that reader). Does not close the device: the owner
    // calls ClosePlate first.
    virtual ~TZGEN15();
    TZGEN15(const TZGEN15&) = delete;
    TZGEN15& operator=(const TZGEN15&) = delete;

    // How long the answer wait lets the link stay silent, in ms. Identify sets 450.
    uint32_t AnswerTimeoutMs = 150;
    // Answer bytes the current command waits for.
    int32_t ExpectedAnswerLength = 0;
    // True once StartPlate has identified a plate; false again after ClosePlate.
    bool Opened = false;
    // While set, the reader stores what it reads in MeasureStream. Both stops clear it.
    std::atomic<bool> Measuring{false};
    // RowCount x ColumnCount, set by identification.
    int32_t CellCount = 2304;
    // The measurement data as received, in order. Written by the reader while it runs.
    std::unique_ptr<TMeasureStream> MeasureStream;
    // Byte 2 of the identity block; 88 beforehand for an FT-X bridge.
    int32_t CardType = 0;
    // Sensor columns (times the number of matrices of a multi-plate) and rows.
    int32_t ColumnCount = 48;
    int32_t RowCount = 48;
    // What Identify read from registers 4 and 3 (high byte major, low byte minor; the
    // firmware's low byte in hundredths), -1 when unread or unreadable.
    int32_t FpgaVersion = -1;
    int32_t FirmwareVersion = -1;
    // Whether the last identification read each value from an answer that came whole: exactly
    // the bytes of its frame, framed right, nothing more queued, and no earlier answer still
    // owed on the link (a late answer could be taken for the next one's). The values above are
    // set as they always were; these tell a caller which of them it may report.
    bool FpgaVersionWhole = false;
    bool FirmwareVersionWhole = false;
    // RowCount and ColumnCount as the plate's record gave them (not the fallback size), the
    // multi-plate's matrix count included.
    bool MatrixSizeWhole = false;
    // The data ends with the end marker, or the plate has been silent for more than 500 ms.
    std::atomic<bool> FrameComplete{false};
    // Tick count of the last pass in which the reader received bytes.
    std::atomic<uint32_t> LastDataTick{0};
    // Auto-reset event "frame_event", signalled per stored chunk of measurement data.
    std::shared_ptr<AutoResetEvent> FrameEvent;

    // --- Command frames ---

    // BridgeWrite(length): the number of bytes the bridge accepted.
    int32_t SendFrame(int32_t length);
    // Waits for ExpectedAnswerLength bytes, with a silence allowance of AnswerTimeoutMs that
    // starts again with every byte received; reads exactly that many into BridgeRxBuffer when
    // they have come. Returns the bytes queued when the wait ended (more or fewer than
    // expected), or -1 when the bridge no longer answers a queue query ("usb dev no present").
    int32_t WaitAnswer();
    // Throws away what the link holds (purging both queues first while Opened) and clears
    // BridgeRxBuffer. Returns the number of bytes it read and threw away; the first three of them
    // stay readable through DrainedHead().
    int32_t DrainInput();
    // Reads `count` (0 to 255) EEPROM bytes from `address` into `destination`: frame 10,
    // address, count, 255, then a 200 ms pause and a wait with a 450 ms allowance. Returns
    // count, -1 (frame not accepted), -2 (answer short) or -3 (answer not starting with 10).
    // Never writes more than the destination holds.
    int32_t ReadEeprom(uint8_t address, int32_t count, std::span<uint8_t> destination);
    // ReadEeprom for a caller that must not take a misaligned answer for data: `count` only
    // when the answer was exactly 10, the bytes asked for and 255, with nothing more queued when
    // the wait ended; kAnswerMisaligned (PlateProtocol.h) when the bytes came but not framed so (a
    // count above 255, which the frame cannot carry, never gets a whole answer); ReadEeprom's own
    // code otherwise. The exchange is ReadEeprom's, call for call.
    int32_t ReadEepromWhole(uint8_t address, int32_t count, std::span<uint8_t> destination);
    // Whether the last answer wait read exactly the answer of a `count`-byte EEPROM read (10,
    // the bytes, 255) with nothing more queued: what ReadEepromWhole checks, for a caller that
    // used ReadEeprom.
    bool LastEepromAnswerWhole(int32_t count) const;
    // Frame 11, address, 1, value, 255; the answer must carry status 0 and end with 255.
    // Returns 1, -1 (not accepted), -2 (answer short) or -3 (refused).
    int32_t WriteEepromByte(uint8_t address, uint8_t value);
    // Frame 13, register + 1, 255. Returns the value (0 to 65,535), -1 (not accepted), -2
    // (answer short) or -3 (answer not 13 ... 255).
    int32_t ReadRegister(uint8_t reg);
    // Frame 12, register + 1, value high, value low, 255. Returns 1, -1 or -2.
    int32_t WriteRegister(uint8_t reg, uint16_t value);

    // --- Stops and the marker test ---

    // Ends a measurement: the stop frame (the short one for card types 88, 89, 99), the reader
    // paused, Measuring cleared and the link drained. -1 when not Opened (nothing done);
    // otherwise the bytes of the stop frame that the bridge accepted.
    int32_t StopMeasure();
    // The stop of card types 88, 89 and 99 (frame 21, 255, then an answer wait).
    int32_t StopMeasureShort();
    // The position of MeasureStream when the data so far ends with 255, 255, 255; -1 otherwise.
    int32_t FindFrameEnd();

    // --- The connection ---

    // Finds the first attached bridge device (FT232H or FT-X) whose plate has the wanted card
    // type (kAnyCardType: any), each candidate opened, checked and closed again. Returns its
    // index, kSearchNoCandidate when no device got as far as an identity check, or the last
    // check's code (kIdentityUnreadable, kOtherCardType); the codes are in PlateProtocol.h.
    int32_t OpenPlate(int32_t wantedCardType);
    // OpenPlate, taking only the device whose bridge serial number is `serial`: the others are
    // closed again as soon as their serial is known, as chips of another type are.
    int32_t OpenPlateWithSerial(int32_t wantedCardType, const std::string& serial);

    // What ProbeDevice learnt of a device (PlateFinder.h).
    using ProbedDevice = reflash::ProbedDevice;
    // One candidate of OpenPlate's search, exactly as the search takes it: device `index`
    // opened, its device information read, and for an FT232H or FT-X (of serial `serial` when
    // given) the link drained and set and the identity checked, then closed again. Returns
    // kProbeMatched (a plate of the wanted card type), kProbePassedOver (not opened, not
    // answering, another chip or another serial) or the last identity check's code.
    int32_t ProbeDevice(uint32_t index, int32_t wantedCardType, const std::string* serial,
                        ProbedDevice* seen = nullptr);
    // OpenPlate's search (PlateFinder's), call for call, with what it saw of each device it tried
    // appended to `seen` when given. With `wholeBus` it goes on after the first match, to the last
    // device (the result is still the first match's index).
    int32_t SearchPlate(int32_t wantedCardType, const std::string* serial,
                        std::vector<ProbedDevice>* seen = nullptr, bool wholeBus = false);

    // Reads the identity block and compares its card type. 1, kOtherCardType (-10) or
    // kIdentityUnreadable (-24).
    int32_t CheckIdentity(int32_t wantedCardType);
    // Ends and joins the reader of an earlier StartPlate, then opens device `index`, sets the
    // link for card types 88 and 89, identifies the plate and creates the paused reader.
    // Returns Identify's result, -1 (index outside the devices) or -2 (the open raised). Opened
    // tells whether the plate is usable.
    int32_t StartPlate(int32_t index);
    // StartPlate in two halves, with nothing between them but what the caller does: the reader
    // of an earlier start ended, the device count read and device `index` opened (0 opened, -1
    // index outside the devices, -2 the open raised, otherwise the open's failing status);
    // then, on the device opened, the rest of StartPlate with its result. StartPlate is the one
    // followed by the other, call for call; a caller that checks the device in between uses the
    // halves.
    int32_t OpenForStart(int32_t index);
    int32_t IdentifyOpened();
    // 2,000,000 baud, 8 data bits, one stop bit, no parity, no flow control; always 1.
    int32_t SetLinkParameters();
    // Versions, matrix size, number of matrices. CardType, or -3 (matrix size unreadable).
    int32_t Identify();
    // Stops measuring, ends the reader, closes the device. 1 closed, -1 the close failed, -2 no
    // device was ever opened, -3 the device no longer answers (nothing done).
    int32_t ClosePlate();

    // The first bytes (at most three) that the last DrainInput took in, and their number.
    const uint8_t* DrainedHead() const { return drainedHead_; }
    int32_t DrainedHeadCount() const { return drainedHeadCount_; }

private:
    friend class PlateFinder;

    // Parts of Identify: the versions' log line (and the firmware 1.19 rewrite), the matrix
    // size, and the number of matrices of a multi-plate.
    void IdentifyVersions();
    void RewriteRegistersOf119();
    void NudgeRegister(uint8_t reg);
    bool ReadMatrixSize();
    void ReadMatrixCount();
    // The bytes a wait read and the count it saw queued, kept for ReadEepromWhole.
    void KeepAnswer(int32_t read, int32_t queued);
    // ReadRegister, telling in `whole` whether its answer came whole (see FpgaVersionWhole).
    int32_t ReadRegisterTold(uint8_t reg, bool& whole);

    // Ends and joins the reader this connection created, if any.
    void ReleaseReader();
    // Stop_acquisition on the reader named by BridgeReaderThread, if any.
    void PauseReader();

    std::unique_ptr<TFTDIThread> reader_;
    // The block of the last CheckIdentity that read one, for ProbeDevice's caller.
    std::array<uint8_t, 8> checkedIdentity_{};
    bool identityChecked_ = false;
    uint8_t drainedHead_[3] = {};
    int32_t drainedHeadCount_ = 0;
    // What the last answer wait read (at most the longest answer) and the count it returned.
    std::array<uint8_t, codec::kLongestAnswerLength> answer_{};
    size_t answerLength_ = 0;
    int32_t answerQueued_ = 0;
    // An answer wait ended with other than the bytes it expected since the last drain: bytes
    // of that exchange may still come and be read as the next one's.
    bool answerOwed_ = false;
    // The block of the last CheckIdentity came whole.
    bool identityWhole_ = false;
};

// The connection in use; the reader works on it. Written by the command that creates and frees
// the connection, only while no reader runs.
extern TZGEN15* ActiveZgen15;
// The reader of the open plate; StartPlate sets it, ClosePlate clears it.
extern TFTDIThread* BridgeReaderThread;

namespace zgen15 {
// Module start step: both references empty. Tests use it to start afresh.
void Start();
// Module stop step: nothing to do; each command frees its own connection.
void Stop();
} // namespace zgen15

} // namespace reflash
