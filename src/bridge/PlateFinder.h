#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace reflash {

class TZGEN15;

// What a probe (or the census) learnt of a device from the device-information call.
struct ProbedDevice {
    uint32_t index = 0;
    bool opened = false;    // the device opened
    int32_t openStatus = 0; // what the open answered (2, FT_DEVICE_NOT_FOUND: no such index now)
    bool answered = false;  // the information call succeeded; the fields below are set
    uint32_t deviceType = 0;
    uint32_t deviceId = 0;
    std::string serial;
    std::string description;
    // The identity block the check read, when its answer came whole.
    bool identityRead = false;
    std::array<uint8_t, 8> identity{};
};

// The chips taken for plates: FT232H and the FT-X series (device types 8 and 9).
bool IsPlateChip(uint32_t deviceType);
// A device that answered the information call and is a plate chip.
bool IsPlateChip(const ProbedDevice& device);

// The search for a plate among the attached bridge devices, through one connection's frames:
// each candidate opened, its device information read, and for a plate chip the link drained
// and set and the identity checked, then closed again. TZGEN15's OpenPlate, OpenPlateWithSerial,
// ProbeDevice and SearchPlate are this, on the connection itself; the calls, bytes and pauses
// are theirs.
class PlateFinder {
public:
    explicit PlateFinder(TZGEN15& plate) : plate_(plate) {}

    // One candidate, exactly as the search takes it. kProbeMatched, kProbePassedOver (not
    // opened, not answering, another chip or another serial) or the last identity check's code.
    // `seen`, when given, receives what the probe learnt of the device.
    int32_t Probe(uint32_t index, int32_t wantedCardType, const std::string* serial,
                  ProbedDevice* seen = nullptr);
    // The search: the devices in index order until the first match (with `wholeBus`, to the last
    // one; the result is still the first match's index). The index, kSearchNoCandidate or the
    // last identity check's code. What it saw of each device is appended to `seen`, when given.
    int32_t Search(int32_t wantedCardType, const std::string* serial,
                   std::vector<ProbedDevice>* seen = nullptr, bool wholeBus = false);

private:
    // Opens device `index`; a failed open is logged and closed again. The open's status (3 for
    // one that raised).
    int32_t Open(uint32_t index);
    // The link made ready for the identity check: stop, drain, and for an FT-X bridge the
    // link parameters (the card type taken for 88 beforehand).
    void PrepareLink(uint32_t deviceType);
    // Up to two identity checks, 100 ms after each failed one: kProbeMatched or the last code.
    int32_t CheckIdentityTwice(int32_t wantedCardType);

    TZGEN15& plate_;
};

// Every device on the bus as its device information tells it, without a frame: each one
// opened, asked and closed again; one that does not open has `opened` false and is not closed
// (there is no handle of it to close).
std::vector<ProbedDevice> ListBridgeDevices();

// The device-information call as a test that the open device still answers: false when it fails
// or raises. It fills BridgeSerialNumber and BridgeDescription.
bool OpenDeviceAnswers(uint32_t& deviceType, uint32_t& deviceId);
// BridgeClose, with an error raised by the library taken as a failed close.
int32_t CloseBridgeDevice();

} // namespace reflash
