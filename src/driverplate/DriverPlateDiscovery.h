#pragma once
#include "platform/DriverPlateHost.h"

#include <array>
#include <cstdint>
#include <string>

namespace reflash {

// Discovery and control channel of the driver plates, over CurrentPorts().driverPlates.
//
// A driver plate is a device interface of one class; it is opened as two pipes, its device path
// with "\PIPE0" or "\PIPE1" appended. Short requests travel as device control calls whose input
// is a 12-byte request record; bulk image data is read from the same pipes with plain reads.
//
// The module keeps no handles: every handle it returns belongs to the caller, who closes it.
// Its only state is the interface class and the selected plate's index. Every pause goes
// through CurrentPorts().clock; with no driver-plate host installed no plate is ever present.
// Window thread, but for the status and counter reads of the acquisition path; no lock.

using DriverPlateHandle = DriverPlateHost::Handle;

// The device-interface class of the driver plates: {A1155B78-A32C-11D1-9AED-00A0C98BA608}.
constexpr InterfaceGuid kDriverPlateClass = {
    0xA1155B78, 0xA32C, 0x11D1, {0x9A, 0xED, 0x00, 0xA0, 0xC9, 0x8B, 0xA6, 0x08}};

// The interface class searched; set by the module's start step.
extern InterfaceGuid DriverPlateInterfaceGuid;
// Interface index of the selected plate; OpenDriverPlatePipes opens that one.
extern int32_t DriverPlateIndex;

// Pause before talking to a freshly opened pipe.
constexpr uint32_t DriverPlateSettleMs = 100;

// Interface indices that discovery looks at: 0 to kMaxDriverPlates - 1.
constexpr int32_t kMaxDriverPlates = 17;

// Control codes of the driver: device type 0x22, buffered transfer, any access.
constexpr uint32_t DriverPlateControlCode(uint32_t function) {
    return (0x22u << 16) | (0u << 14) | (function << 2) | 0u;
}
// Requests that return data in the output buffer.
constexpr uint32_t IOCTL_PLATE_GET = DriverPlateControlCode(0x806);
// Requests that only send data; the output buffer is the request record, of length 0.
constexpr uint32_t IOCTL_PLATE_SET = DriverPlateControlCode(0x805);
static_assert(IOCTL_PLATE_GET == 0x222018 && IOCTL_PLATE_SET == 0x222014);

// Request numbers.
constexpr uint32_t kPlateReadVersions = 1;
constexpr uint32_t kPlateReadStatus = 3;
constexpr uint32_t kPlateReadEeprom = 4;
constexpr uint32_t kPlateReadCounters = 5;
constexpr uint32_t kPlateWriteEeprom = 130;
constexpr uint32_t kPlateCommand = 132;

// The input of every control call: three 32-bit words, little-endian on the wire.
struct PlateRequest {
    uint32_t request = 0;
    uint32_t value = 0;
    uint32_t index = 0; // an EEPROM address, or a 16-bit data word

    static constexpr std::size_t kBytes = 12;
    std::array<uint8_t, kBytes> Encode() const;
};

// Pipe suffixes.
constexpr const char* kPipe0Suffix = "\\PIPE0";
constexpr const char* kPipe1Suffix = "\\PIPE1";
// The one flag value of OpenDriverPlatePipe that is not ignored: overlapped I/O.
constexpr uint32_t kPipeOverlapped = 0x40000000;

// Discovery ------------------------------------------------------------------------------------

// Present devices of DriverPlateInterfaceGuid among member indices 0 to 16: 0 to 17.
int32_t CountDriverPlates();

// The device path of interface number `index` of class `guid`, or "" when there is none.
std::string GetDriverPlatePath(const InterfaceGuid& guid, int32_t index);

// Opens the path of interface `index` of DriverPlateInterfaceGuid with `suffix` appended; the
// handle, or kInvalidHandle (nothing is opened when the plate has no path). Overlapped I/O only
// when `flags` is exactly kPipeOverlapped.
DriverPlateHandle OpenDriverPlatePipe(const std::string& suffix, int32_t index, uint32_t flags);

// Interface index of the first plate (below CountDriverPlates()) whose identity block carries
// `typeCode` at byte 2, or -1; 'A' (65) also accepts 'C' (67). Every candidate's "\PIPE0" is
// opened (once more after 100 ms when that fails), settled, read and closed again. Writes
// "trouve dev numero: %d" for a match and "dev #%d %d/%d" for a plate of another type to the
// debugger output; a plate that cannot be opened or read is skipped silently.
int32_t FindDriverPlate(int32_t typeCode);

// Opens "\PIPE0" and "\PIPE1" of plate DriverPlateIndex into the caller's variables, waits
// 2,000 ms, reads the versions on pipe 1 and, when pipe 1 opened, sends command 0 on pipe 0
// 500 ms later. 1 when pipe 1 opened and answered the version request, else -1. Both handles
// belong to the caller in every case, valid or not.
int32_t OpenDriverPlatePipes(DriverPlateHandle& pipe0, DriverPlateHandle& pipe1);

// Control requests -----------------------------------------------------------------------------
// Each sends one request on `pipe` and returns whether the driver accepted it; the byte count
// that the driver reports is not looked at. Nothing is written to the debugger output.

// Request 1: the 8-byte version reply (USB interface major, minor; FPGA minor, major; software
// minor, major; 2 bytes not interpreted) into `reply`.
bool DriverReadVersions(DriverPlateHandle pipe, uint8_t* reply);
// Request 3: the 4-byte status (state word, images waiting; 16-bit little-endian each).
bool DriverReadStatus(DriverPlateHandle pipe, uint8_t* reply);
// Request 4: `length` EEPROM bytes from `address` on into `buffer`.
bool DriverReadEeprom(DriverPlateHandle pipe, uint16_t address, uint16_t length, uint8_t* buffer);
// Request 5: the 8-byte counter reply (info block size, data block size; 32-bit each).
bool DriverReadCounters(DriverPlateHandle pipe, uint8_t* reply);
// Request 130 for each of `count` bytes of `data` in turn, at address + i, 100 ms after each;
// stops after the first byte that the driver rejects (false). True when count is 0.
bool DriverWriteEeprom(DriverPlateHandle pipe, uint16_t address, uint16_t count,
                       const uint8_t* data);
// Request 132 with `value` and the data word (high << 8) + low.
bool DriverSendCommand(DriverPlateHandle pipe, uint32_t value, uint8_t high, uint8_t low);

namespace DriverPlateDiscovery {
// Module start step: the driver plates' interface class, index 0. Also puts the module back to
// its start-up state for a test.
void Start();
} // namespace DriverPlateDiscovery

} // namespace reflash
