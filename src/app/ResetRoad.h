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
};

// What the reset road reports as it goes, besides the start and the closes.
class ResetRoadObserver : public PlateObserver {
public:
    // The search has ended (search.result: a device index, or the search's negative code).
    virtual void Searched(const PlateSearch& search) { (void)search; }
    // With a serial number asked for: the device opened carries another one (`found`, empty when
    // unreadable); the road closes it and ends with kNoPlateFound.
    virtual void SerialChanged(const std::string& found) { (void)found; }
    // The identity block the road read before the write (8 bytes).
    virtual void IdentityRead(std::span<const uint8_t> block) { (void)block; }
    // Just before cell 16 is written.
    virtual void Writing(uint8_t value) { (void)value; }
    // With verify: what cell 16 read back, none when it could not be read or the answer was not
    // framed as it must be.
    virtual void ReadBack(std::optional<uint8_t> cell) { (void)cell; }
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
int RunResetRoad(const ResetRequest& request, ResetRoadObserver& observer);
// The same road with nobody watching.
int RunResetRoad(const ResetRequest& request);

} // namespace reflash
