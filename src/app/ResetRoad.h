#pragma once
#include "bridge/PlateProtocol.h"
#include "bridge/zgen15.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// What one run of the reset road is asked to do.
struct ResetRequest {
    // Written into cell 16 as one byte.
    int value = 3;
    // The bridge serial number of the plate to take; none: the first plate of card type 88.
    std::optional<std::string> serial;
    // Read cell 16 back after the write (also after a refused one) and before the close.
    bool verify = false;
};

// What the search found, for the road and for the commands that look for a plate as it does.
struct PlateSearch {
    // The device index of the plate taken, or the search's negative code.
    int32_t result = protocol::kSearchNoCandidate;
    // What the search saw of each device it tried, in index order.
    std::vector<TZGEN15::ProbedDevice> seen;
    // With a serial number asked for: the devices that carry it, when more than one does (the
    // search then takes none of them).
    std::vector<TZGEN15::ProbedDevice> sameSerial;
};

// The road's search: without a serial number exactly OpenPlate(88). With one, the whole bus is
// looked at (OpenPlateWithSerial's steps, going on after the first match), so that two devices
// carrying the serial are both named and neither is taken.
PlateSearch FindResetPlate(TZGEN15& plate, const std::optional<std::string>& serial);

// After StartPlate on a plate asked for by its serial number: whether the device opened is still
// the one with that serial (the bus may have changed since the search closed it). `found`
// receives the serial read, empty when it could not be read.
bool OpenedPlateHasSerial(const std::string& serial, std::string& found);

// What the road reports as it goes. It only watches: nothing it does changes a byte, a pause or
// the outcome of the road. Every call has a default that does nothing.
class ResetRoadObserver {
public:
    virtual ~ResetRoadObserver() = default;
    // The search has ended (search.result: a device index, or the search's negative code).
    virtual void Searched(const PlateSearch& search) { (void)search; }
    // StartPlate(index) has run; plate.Opened tells whether the plate identified itself.
    virtual void Started(const TZGEN15& plate, int32_t index) {
        (void)plate;
        (void)index;
    }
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
    // Before every ClosePlate of the road: the frames that follow only close the plate.
    virtual void Closing() {}
    // The road's reset_code, just before RunResetRoad returns it.
    virtual void Finished(int code) { (void)code; }
};

// The reset command's road, from the connection's creation to its release: finds the plate
// (FindResetPlate), starts it, reads its identity block, writes the value into cell 16, with
// verify reads it back, and closes the plate. Returns a reset_code. ActiveZgen15 names the
// connection for as long as it exists. When a bridge call raises BridgeCallInterrupted
// (platform/InterruptibleD2xx.h), the plate is closed through ClosePlate and the exception
// goes on to the caller. Without a serial and verify (the window's request) the road is the
// window's, frame for frame and pause for pause.
int RunResetRoad(const ResetRequest& request, ResetRoadObserver& observer);
// The same road with nobody watching.
int RunResetRoad(const ResetRequest& request);

} // namespace reflash
