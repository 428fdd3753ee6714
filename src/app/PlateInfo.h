#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the roads tell of the devices and plates they met, as plain values captured when they
// were read: the callers (the window, reflash-cli) see these types, never the bridge module's
// state. Texts are as the plate spells them (Windows-1252).
namespace reflash {

using IdentityBlock = std::array<uint8_t, 8>;

// A bridge device as its device-information call described it.
struct DeviceInfo {
    uint32_t index = 0;
    bool opened = false;    // the device opened
    int32_t openStatus = 0; // the open's status (2: no device at that index any more)
    bool answered = false;  // the information call succeeded: the fields below are set
    uint32_t chipType = 0;  // the D2XX device type (8 FT232H, 9 FT-X)
    uint32_t usbId = 0;     // vendor << 16 | product
    std::string serial;
    std::string description;
    // The identity block the search's check read, when its answer came whole.
    std::optional<IdentityBlock> identity;
};

// A plate after its start (open and identification). What was not read, or whose answer did not
// come whole, is empty.
struct PlateInfo {
    int32_t index = -1;
    std::optional<std::string> serial;
    std::optional<std::string> description;
    std::optional<IdentityBlock> identity;
    int32_t cardType = 0;
    bool identified = false;
    std::optional<int32_t> rows;
    std::optional<int32_t> columns;
    std::optional<std::string> fpga;     // "2.3"
    std::optional<std::string> firmware; // "1.20"
};

// FT232H or FT-X: the only chips the roads take plates behind.
bool IsPlateChip(const DeviceInfo& device);

// The name of a D2XX device type ("FT-X", "FT232H", ...; "type <n>" for an unknown one).
std::string ChipName(uint32_t chipType);

// What the search found, for the roads and their callers.
struct PlateSearch {
    // The device index of the plate taken, or the search's negative code.
    int32_t result = -1;
    // What the search saw of each device it tried, in index order.
    std::vector<DeviceInfo> seen;
    // With a serial number asked for: the devices that carry it, when more than one does (the
    // search then takes none of them).
    std::vector<DeviceInfo> sameSerial;

    bool Found() const { return result >= 0; }
};

// The search's code for "the last device checked is a plate of another card type".
bool IsOtherCardType(int32_t searchCode);

// What every road reports as it goes. It only watches: nothing it does changes a byte, a pause
// or an outcome. Every call has a default that does nothing.
class PlateObserver {
public:
    virtual ~PlateObserver() = default;
    // The plate has been started: `plate.identified` tells whether it identified itself.
    virtual void Started(const PlateInfo& plate) { (void)plate; }
    // Before every close of a plate: the frames that follow only close it.
    virtual void Closing() {}
    // After a close from which the road goes on to another device (the list's).
    virtual void Closed() {}
};

} // namespace reflash
