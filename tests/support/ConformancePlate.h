#pragma once
// The virtual plate that plays a conformance chip: the chip's identity, and its identity block
// in the plate's EEPROM, from which the plate answers the suite's request.
#include "support/D2xxConformance.h"
#include "virtual/VirtualBridgePlateDescription.h"

#include <algorithm>

namespace reflash::test {

inline VirtualBridgePlateDescription PlateFor(const ConformanceChip& chip) {
    VirtualBridgePlateDescription plate;
    plate.chipType = chip.type;
    plate.usbId = chip.UsbId();
    plate.serial = chip.serial;
    plate.description = chip.description;
    std::copy(chip.identity.begin(), chip.identity.end(),
              plate.eeprom.begin() + plate_eeprom::kIdentityBlock);
    return plate;
}

} // namespace reflash::test
