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

// After StartPlate on a plate asked for by its serial number: whether the device opened is still
// the one with that serial (the bus may have changed since the search closed it). `found`
// receives the serial read, empty when it could not be read.
bool OpenedPlateHasSerial(const std::string& serial, std::string& found);

// The plate StartPlate(index) left, with the texts the probe read of that device (none when it
// read none).
PlateInfo DescribeStarted(const TZGEN15& plate, int32_t index, const DeviceInfo* probed);

// A searched plate started: StartPlate, and with a serial asked for the check that the device
// opened still carries it.
struct StartedPlate {
    PlateInfo info;
    bool sameSerial = true;
    std::string found; // the serial read by the check, empty when unreadable
};
StartedPlate StartSearchedPlate(TZGEN15& plate, const PlateSearch& search,
                                const std::optional<std::string>& serial);

} // namespace reflash
