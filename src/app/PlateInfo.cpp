#include "app/PlateInfo.h"

#include "bridge/PlateFinder.h"
#include "bridge/PlateProtocol.h"

#include <iterator>

namespace reflash {

bool IsPlateChip(const DeviceInfo& device) {
    return device.answered && IsPlateChip(device.chipType);
}

std::string ChipName(uint32_t chipType) {
    static const char* const names[] = {"FT232BM", "FT232AM", "FT100AX", "unknown", "FT2232C",
                                        "FT232R",  "FT2232H", "FT4232H", "FT232H",  "FT-X"};
    if (chipType < std::size(names))
        return names[chipType];
    return "type " + std::to_string(chipType);
}

bool IsOtherCardType(int32_t searchCode) {
    return searchCode == protocol::kOtherCardType;
}

} // namespace reflash
