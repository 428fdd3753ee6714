#pragma once
#include "app/PlateInfo.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace reflash {

// Result codes of the reset command, as the memo shows them after "ret code ".
namespace reset_code {
constexpr int kWritten = 1;        // the value is in cell 16
constexpr int kNotIdentified = -1; // a plate of card type 88 started but did not identify
constexpr int kIdentityReadFailed = -2;
constexpr int kNoPlateFound = -3; // no bridge plate of card type 88 answered
constexpr int kWriteFailed = -4;
// Only on a road asked to verify: the cell read back differs from the value written, or could
// not be read. The window never asks, so it never gives it.
constexpr int kReadBackFailed = -5;
} // namespace reset_code

// The EEPROM cell the road writes (16).
extern const uint8_t kResetCellAddress;

// What one run of the reset road is asked to do.
struct ResetRequest {
    // Written into cell 16 as one byte.
    int value = 3;
    // The bridge serial number of the plate to take; none: the first plate of card type 88.
    std::optional<std::string> serial;
    // Read cell 16 back after the write (also after a refused one) and before the close.
    bool verify = false;
    // Read cell 16 before the write, with the read that takes only a whole answer: what the
    // plate held (ValueBefore). The window never asks.
    bool readBefore = false;
};

// Why a road failed, finer than its reset_code: what the caller tells the user. Each goes with
// one reset_code (in brackets).
enum class RoadFailure {
    NotFound,           // (kNoPlateFound) no plate of card type 88, of the serial asked for,
                        // answered the search
    OtherCardType,      // (kNoPlateFound) the last device the search checked carries a plate of
                        // another card type
    DuplicateSerial,    // (kNoPlateFound) two or more devices carry the serial asked for; the
                        // search took none (PlateSearch::sameSerial names them)
    BusChanged,         // (kNoPlateFound) with a serial asked for: the bus changed under each of
                        // the road's searches, before anything was written
    Unplugged,          // (any code) a device the road opened for its plate went away under its
                        // handle (a bridge call answered device not found or I/O error) and no
                        // later search found the plate again
    NotIdentified,      // (kNotIdentified) the plate started but did not identify itself
    IdentityUnreadable, // (kIdentityReadFailed) the identity block read before the write failed
    WriteRefused,       // (kWriteFailed) the write was not accepted, answered short or refused
    ReadBackDiffers,    // (kReadBackFailed) the cell read back whole holds another value
    Misaligned,         // (kReadBackFailed) the read-back's answer came but not framed as it must
                        // be (kAnswerMisaligned, or not starting with the read command)
    NoAnswer,           // (kReadBackFailed) the read-back frame was not accepted or its answer did
                        // not come
};

// What the reset road reports as it goes, besides the start and the closes.
class ResetRoadObserver : public PlateObserver {
public:
    // A search has ended (search.result: a device index, or the search's negative code). With a
    // serial asked for there may be up to kTakeSearches (PlateSteps.h), one after each Retrying,
    // and besides them up to kHeldPlateSearches made again, without a Retrying, while a device
    // that may be the plate is held by another program.
    virtual void Searched(const PlateSearch& search) { (void)search; }
    // With a serial asked for: the bus changed before anything was written (the index the
    // search gave names no device now or another one, or a device went or came during a search
    // that found nothing); what was opened is closed (Closing, Closed) and search number
    // `search` (2 or 3) starts.
    virtual void Retrying(int search) { (void)search; }
    // With a serial asked for, when the retries ran out: the serial the last device opened
    // reported (`found`, empty when none opened or it was unreadable). The road ends with
    // kNoPlateFound (RoadFailure::BusChanged, or Unplugged).
    virtual void SerialChanged(const std::string& found) { (void)found; }
    // The identity block the road read before the write (8 bytes), when its answer came whole.
    virtual void IdentityRead(std::span<const uint8_t> block) { (void)block; }
    // With readBefore: what cell 16 held before the write, none when its answer did not come
    // whole.
    virtual void ValueBefore(std::optional<uint8_t> cell) { (void)cell; }
    // Just before cell 16 is written.
    virtual void Writing(uint8_t value) { (void)value; }
    // With verify: what cell 16 read back, none when it could not be read or the answer was not
    // framed as it must be.
    virtual void ReadBack(std::optional<uint8_t> cell) { (void)cell; }
    // Why the road failed, for every code but kWritten, just before Finished.
    virtual void Failed(RoadFailure why) { (void)why; }
    // The road's reset_code, just before RunResetRoad returns it.
    virtual void Finished(int code) { (void)code; }
};

// The reset command's road, from the connection's creation to its release: finds the plate
// (the first of card type 88, or the one of the serial asked for), starts it, reads its
// identity block, writes the value into cell 16, with verify reads it back, and closes the
// plate. Returns a reset_code. ActiveZgen15 names the connection for as long as it exists.
// When a bridge call raises BridgeCallInterrupted (platform/InterruptibleD2xx.h), the plate is
// closed through ClosePlate and the exception goes on to the caller. Without a serial and
// verify (the window's request) the road is the window's, frame for frame and pause for pause.
// With a serial: the plate is taken by TakeAskedPlate (app/PlateSteps.h), its serial checked
// right after the open, and the road searches again when the bus changed under it.
int RunResetRoad(const ResetRequest& request, ResetRoadObserver& observer);
// The same road with nobody watching.
int RunResetRoad(const ResetRequest& request);

} // namespace reflash
