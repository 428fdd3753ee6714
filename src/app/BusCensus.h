#pragma once
#include "app/PlateInfo.h"

#include <vector>

namespace reflash {

// Every device on the bus as its device-information call tells it, without a frame: each one
// opened, asked and closed again; one that does not open has `opened` false. With `errorBoxes`
// false the bridge layer shows no error box during the census (a device another program holds
// would show one at every look), and shows them afterwards as it did before.
std::vector<DeviceInfo> TakeCensus(bool errorBoxes = true);

} // namespace reflash
