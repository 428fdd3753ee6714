/*
 * Finds driver plates, opens their pipes and sends them short control requests through the
 * installed DriverPlateHost. Discovery counts the present interfaces, turns an index into a device
 * path and opens it with a pipe suffix; FindDriverPlate then tells plates apart by an identity
 * block read from their EEPROM. The requests all go through Control, which encodes the record and
 * settles the output buffer. With no host installed, the count is 0, paths are empty and requests
 * return false.
 */
#include "driverplate/DriverPlateDiscovery.h"

#include "diagnostics/DebugMsg.h"
#include "platform/Ports.h"

#include <string>

namespace reflash {

InterfaceGuid DriverPlateInterfaceGuid = kDriverPlateClass;
int32_t DriverPlateIndex = 0;

namespace {

// Pause before a pipe open is tried again.
constexpr uint32_t kReopenMs = 100;
// Pauses of OpenDriverPlatePipes: after both opens, and before the command.
constexpr uint32_t kPipesOpenedMs = 2000;
constexpr uint32_t kBeforeCommandMs = 500;
// Pause after each EEPROM byte written.
constexpr uint32_t kEepromWriteMs = 100;

// Identity block: EEPROM address, length, and the byte that holds the type code.
constexpr uint16_t kIdentityAddress = 8;
constexpr uint16_t kIdentityLength = 8;
// An offset within the block: the type code is at EEPROM address 8 + 2 = 10.
constexpr int kIdentityTypeByte = 2;

constexpr int32_t kTypeA = 'A';
constexpr int32_t kTypeC = 'C';

// With no clock installed the pause is left out.
void Pause(uint32_t ms) {
    if (Clock* clock = CurrentPorts().clock)
        clock->Sleep(ms);
}

DriverPlateHost* Host() {
    return CurrentPorts().driverPlates;
}

// One control call with the record as input. A request that only sends data passes the record
// itself as its output buffer, of length 0.
bool Control(DriverPlateHandle pipe, uint32_t code, const PlateRequest& request, void* output,
             uint32_t outputLength) {
    DriverPlateHost* host = Host();
    if (host == nullptr)
        return false;
    // The record must outlive the call as a local array, because a request without a reply uses it
    // as input and output at once.
    std::array<uint8_t, PlateRequest::kBytes> record = request.Encode();
    uint32_t returned = 0;
    if (output == nullptr) {
        output = record.data();
        outputLength = 0;
    }
    return host->Control(pipe, code, record.data(), static_cast<uint32_t>(record.size()), output,
                         outputLength, &returned);
}

} // namespace

std::array<uint8_t, PlateRequest::kBytes> PlateRequest::Encode() const {
    std::array<uint8_t, kBytes> bytes{};
    const uint32_t words[3] = {request, value, index};
    // Shifting gives little-endian bytes on any machine: the word 0x1234 becomes 34 12 00 00.
    for (std::size_t w = 0; w < 3; ++w)
        for (std::size_t b = 0; b < 4; ++b)
            bytes[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
    return bytes;
}

int32_t CountDriverPlates() {
    DriverPlateHost* host = Host();
    if (host == nullptr)
        return 0;
    const DriverPlateHost::DeviceSet set = host->OpenDeviceSet(DriverPlateInterfaceGuid);
    int32_t count = 0;
    // Every index is tried: a gap in the set does not end the count.
    for (int32_t i = 0; i < kMaxDriverPlates; ++i)
        if (host->DevicePresent(set, static_cast<uint32_t>(i)))
            ++count;
    host->CloseDeviceSet(set);
    return count;
}

std::string GetDriverPlatePath(const InterfaceGuid& guid, int32_t index) {
    DriverPlateHost* host = Host();
    // A negative index is refused before the cast below, which would turn -1 into 4294967295.
    if (host == nullptr || index < 0)
        return {};
    const DriverPlateHost::DeviceSet set = host->OpenDeviceSet(guid);
    std::string path = host->InterfacePath(set, guid, static_cast<uint32_t>(index));
    host->CloseDeviceSet(set);
    return path;
}

DriverPlateHandle OpenDriverPlatePipe(const std::string& suffix, int32_t index, uint32_t flags) {
    std::string path = GetDriverPlatePath(DriverPlateInterfaceGuid, index);
    // Checked before the suffix is added; otherwise the bare suffix would be opened as a path.
    if (path.empty())
        return DriverPlateHost::kInvalidHandle;
    path += suffix;
    // A path was found, so a host is installed.
    return Host()->OpenPath(path, flags == kPipeOverlapped);
}

int32_t FindDriverPlate(int32_t typeCode) {
    int32_t result = -1;
    const int32_t n = CountDriverPlates();
    for (int32_t i = 0; i < n && result < 0; ++i) {
        DriverPlateHandle h = OpenDriverPlatePipe(kPipe0Suffix, i, 0);
        if (h == DriverPlateHost::kInvalidHandle) {
            Pause(kReopenMs);
            h = OpenDriverPlatePipe(kPipe0Suffix, i, 0);
            if (h == DriverPlateHost::kInvalidHandle)
                continue;
        }
        // Gives the freshly opened pipe time to settle before the first request.
        Pause(DriverPlateSettleMs);

        uint8_t block[kIdentityLength] = {};
        if (DriverReadEeprom(h, kIdentityAddress, kIdentityLength, block)) {
            const int32_t type = block[kIdentityTypeByte];
            // The exception for 'A' works one way only: a search for 'C' passes over a plate of
            // type 'A'.
            if (type == typeCode) {
                DebugMsg("trouve dev numero: " + std::to_string(i));
                result = i;
            } else if (typeCode == kTypeA && type == kTypeC) {
                result = i;
            } else {
                DebugMsg("dev #" + std::to_string(i) + " " + std::to_string(typeCode) + "/" +
                         std::to_string(type));
            }
        }
        // Reached after a match, another type and a failed read alike. A candidate that did not
        // open has already left through continue, with nothing to close.
        Host()->Close(h);
    }
    return result;
}

int32_t OpenDriverPlatePipes(DriverPlateHandle& pipe0, DriverPlateHandle& pipe1) {
    int32_t result = -1;
    DebugMsg("Start init orvella");
    pipe0 = OpenDriverPlatePipe(kPipe0Suffix, DriverPlateIndex, 0);
    pipe1 = OpenDriverPlatePipe(kPipe1Suffix, DriverPlateIndex, 0);
    Pause(kPipesOpenedMs);
    // Counted for the debugger output only; the number does not affect the result.
    DebugMsg("CountPlateForm " + std::to_string(CountDriverPlates()));
    if (pipe1 != DriverPlateHost::kInvalidHandle) {
        uint8_t versions[8] = {};
        if (DriverReadVersions(pipe1, versions))
            result = 1;
        Pause(kBeforeCommandMs);
        DriverSendCommand(pipe0, 0, 0, 0); // sent whatever the version request gave
    }
    return result;
}

bool DriverReadVersions(DriverPlateHandle pipe, uint8_t* reply) {
    return Control(pipe, IOCTL_PLATE_GET, PlateRequest{kPlateReadVersions, 0, 0}, reply, 8);
}

bool DriverReadStatus(DriverPlateHandle pipe, uint8_t* reply) {
    return Control(pipe, IOCTL_PLATE_GET, PlateRequest{kPlateReadStatus, 0, 0}, reply, 4);
}

bool DriverReadEeprom(DriverPlateHandle pipe, uint16_t address, uint16_t length, uint8_t* buffer) {
    if (length == 0)
        buffer = nullptr; // no room to write to; Control then passes the record itself
    return Control(pipe, IOCTL_PLATE_GET, PlateRequest{kPlateReadEeprom, 0, address}, buffer,
                   length);
}

bool DriverReadCounters(DriverPlateHandle pipe, uint8_t* reply) {
    return Control(pipe, IOCTL_PLATE_GET, PlateRequest{kPlateReadCounters, 0, 0}, reply, 8);
}

bool DriverWriteEeprom(DriverPlateHandle pipe, uint16_t address, uint16_t count,
                       const uint8_t* data) {
    bool result = true;
    // Each byte is a request of its own, so a failure leaves a partial write: if the third of five
    // bytes is rejected, the first two have been accepted and the last two are never sent. With
    // the pause after each, 256 bytes take at least 25.6 seconds.
    for (uint32_t i = 0; i < count && result; ++i) {
        result =
            Control(pipe, IOCTL_PLATE_SET,
                    PlateRequest{kPlateWriteEeprom, data[i], uint32_t{address} + i}, nullptr, 0);
        Pause(kEepromWriteMs); // after a rejected byte too
    }
    return result;
}

// The two bytes share the index word: high 0x12 and low 0x34 are sent as 0x1234.
bool DriverSendCommand(DriverPlateHandle pipe, uint32_t value, uint8_t high, uint8_t low) {
    return Control(pipe, IOCTL_PLATE_SET,
                   PlateRequest{kPlateCommand, value, (uint32_t{high} << 8) + low}, nullptr, 0);
}

namespace DriverPlateDiscovery {

// Handles already given out stay open and remain their callers' to close.
void Start() {
    DriverPlateInterfaceGuid = kDriverPlateClass;
    DriverPlateIndex = 0;
}

} // namespace DriverPlateDiscovery

} // namespace reflash
