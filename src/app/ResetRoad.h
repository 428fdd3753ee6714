#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace reflash {

class TZGEN15;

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

// What one run of the reset road is asked to do.
struct ResetRequest {
    // Written into cell 16 as one byte.
    int value = 3;
    // The bridge serial number of the plate to take; none: the first plate of card type 88.
    std::optional<std::string> serial;
    // Read cell 16 back after a confirmed write and before the close.
    bool verify = false;
};

// What the road reports as it goes. It only watches: nothing it does changes a byte, a pause or
// the outcome of the road. Every call has a default that does nothing.
class ResetRoadObserver {
public:
    virtual ~ResetRoadObserver() = default;
    // The search has ended: a device index (0 or more) or the search's negative code.
    virtual void Searched(int32_t result) { (void)result; }
    // StartPlate(index) has run; plate.Opened tells whether the plate identified itself.
    virtual void Started(const TZGEN15& plate, int32_t index) {
        (void)plate;
        (void)index;
    }
    // Just before cell 16 is written.
    virtual void Writing(uint8_t value) { (void)value; }
    // With verify: what cell 16 read back, none when it could not be read.
    virtual void ReadBack(std::optional<uint8_t> cell) { (void)cell; }
    // Before every ClosePlate of the road: the frames that follow only close the plate.
    virtual void Closing() {}
    // The road's reset_code, just before RunResetRoad returns it.
    virtual void Finished(int code) { (void)code; }
};

// The search the reset road starts with: OpenPlate(88), or with a serial number
// OpenPlateWithSerial(88, serial). A device index, or the search's negative code.
int32_t FindResetPlate(TZGEN15& plate, const std::optional<std::string>& serial);

// The reset command's road, from the connection's creation to its release: finds the plate
// (FindResetPlate), starts it, reads its identity block, writes the value into cell 16, with
// verify reads it back, and closes the plate. Returns a reset_code. ActiveZgen15 names the
// connection for as long as it exists. When a bridge call raises BridgeCallInterrupted
// (platform/InterruptibleD2xx.h), the plate is closed through ClosePlate and the exception
// goes on to the caller.
int RunResetRoad(const ResetRequest& request, ResetRoadObserver& observer);
// The same road with nobody watching.
int RunResetRoad(const ResetRequest& request);

} // namespace reflash
