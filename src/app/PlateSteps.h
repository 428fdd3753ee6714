#pragma once
// The steps the roads share, on the bridge-plate connection; for the roads' own files only
// (their callers see app/PlateInfo.h's values).
#include "app/PlateInfo.h"
#include "bridge/zgen15.h"

#include <optional>
#include <string>

namespace reflash {

DeviceInfo ToDeviceInfo(const TZGEN15::ProbedDevice& device);

// The road's search: without a serial number exactly OpenPlate(88). With one, the whole bus is
// looked at (OpenPlateWithSerial's steps, going on after the first match), so that two devices
// carrying the serial are both named and neither is taken.
PlateSearch FindResetPlate(TZGEN15& plate, const std::optional<std::string>& serial);

// The plate StartPlate(index) left, with the texts the probe read of that device (none when it
// read none). Versions and matrix size only as far as their answers came whole.
PlateInfo DescribeStarted(const TZGEN15& plate, int32_t index, const DeviceInfo* probed);

// A searched plate started: StartPlate, described by what the search read of that device. The
// window's road.
struct StartedPlate {
    PlateInfo info;
};
StartedPlate StartSearchedPlate(TZGEN15& plate, const PlateSearch& search);

// What a road asked for a serial number is told while it takes its plate.
class TakeObserver {
public:
    virtual ~TakeObserver() = default;
    virtual void Searched(const PlateSearch& search) { (void)search; }
    virtual void Retrying(int search) { (void)search; }
    // Around the close of a device that turned out not to be the plate asked for.
    virtual void Closing() {}
    virtual void Closed() {}
};

// The plate asked for by its serial number, searched and started. Between the open and the
// identification the device opened is asked for its serial (FT_GetDeviceInfo on the handle):
// when the bus changed since the search (the index now names no device or another one; or,
// with no plate found, a device went or came during the search), what was opened is closed,
// before any frame, and the search starts again, at most kTakeSearches searches in all.
// A search that took no plate while a device that may carry the serial did not open, held by
// another program (FT_DEVICE_NOT_OPENED), is made again after kHeldPlatePauseMs, up to
// kHeldPlateSearches more times, outside that count: with one program per plate on one bus,
// another program's search opens each device for a moment. A device whose serial an earlier
// search of the road read, and not the one asked for, is not waited for.
constexpr int kTakeSearches = 3;
constexpr int kHeldPlateSearches = 10;
constexpr uint32_t kHeldPlatePauseMs = 100;
struct TakenPlate {
    enum class End {
        Started,    // the plate carries the serial and StartPlate's rest ran (see info.identified)
        NotFound,   // the last search took no plate (see search)
        BusChanged, // the bus changed under each of the searches
    };
    End end = End::NotFound;
    PlateSearch search; // the last search
    PlateInfo info;     // Started: the plate, its texts as its own device reported them
    // The serial the last device opened reported, empty when none was opened or it could not
    // be read.
    std::string found;
    // A device the road opened went away under its handle (device not found, I/O error), and
    // no later start found the plate again.
    bool gone = false;
};
TakenPlate TakeAskedPlate(TZGEN15& plate, const std::string& serial, TakeObserver& observer);

} // namespace reflash
