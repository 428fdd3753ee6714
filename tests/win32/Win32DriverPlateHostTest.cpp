#include "platform/win32/Win32DriverPlateHost.h"

#include "driverplate/DriverPlateDiscovery.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "virtual/VirtualClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace reflash {
namespace {

using Lines = std::vector<std::string>;
constexpr DriverPlateHandle kInvalid = DriverPlateHost::kInvalidHandle;

// The real system's SetupAPI and file calls, on the virtual clock.
class Win32DriverPlateHostTest : public ::testing::Test {
protected:
    Win32DriverPlateHostTest() { DriverPlateDiscovery::Start(); }
    ~Win32DriverPlateHostTest() override { DriverPlateDiscovery::Start(); }

    VirtualClock clock;
    RecordingShell shell;
    Win32DriverPlateHost host;
    ScopedPorts ports{Ports{.clock = &clock, .shell = &shell, .driverPlates = &host}};
};

// No machine that runs these tests has the plate maker's driver, nor a plate.
TEST_F(Win32DriverPlateHostTest, DiscoveryFindsNoDriverPlateOnThisSystem) {
    EXPECT_EQ(CountDriverPlates(), 0);
    EXPECT_EQ(GetDriverPlatePath(DriverPlateInterfaceGuid, 0), "");
    EXPECT_EQ(OpenDriverPlatePipe("\\PIPE0", 0, 0), kInvalid);
    EXPECT_EQ(FindDriverPlate(84), -1);
    DriverPlateHandle pipe0 = 0;
    DriverPlateHandle pipe1 = 0;
    EXPECT_EQ(OpenDriverPlatePipes(pipe0, pipe1), -1);
    EXPECT_EQ(pipe0, kInvalid);
    EXPECT_EQ(pipe1, kInvalid);
    EXPECT_EQ(shell.DebugLines(), (Lines{"Start init orvella", "CountPlateForm 0"}));
    EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>{2000});
}

// The records that SetupAPI takes must carry this system's own sizes; with the sizes of 32-bit
// Windows every call fails on x64. The HID class has interfaces on any Windows (and wine's own
// virtual mouse and keyboard): discovery run over it must see what SetupAPI itself lists.
TEST_F(Win32DriverPlateHostTest, DiscoverySeesTheInterfacesThatSetupApiLists) {
    const GUID hid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    std::vector<std::string> listed;
    const HDEVINFO set =
        SetupDiGetClassDevsA(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &data))
            break;
        std::vector<char> storage(4096);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
        detail->cbSize = sizeof *detail;
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, 4096, nullptr, nullptr));
        listed.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    if (listed.empty())
        GTEST_SKIP() << "this system lists no HID interface";

    InterfaceGuid hidClass{hid.Data1, hid.Data2, hid.Data3, {}};
    std::memcpy(hidClass.data4, hid.Data4, sizeof hid.Data4);
    DriverPlateInterfaceGuid = hidClass;
    EXPECT_GT(CountDriverPlates(), 0);
    for (std::size_t i = 0; i < listed.size() && i < 17; ++i)
        EXPECT_EQ(GetDriverPlatePath(hidClass, static_cast<int32_t>(i)), listed[i]);
    EXPECT_EQ(GetDriverPlatePath(hidClass, static_cast<int32_t>(listed.size())), "");
    // A HID device has no plate pipes (nor answers a plate's request): skipped silently.
    EXPECT_EQ(FindDriverPlate(84), -1);
    EXPECT_TRUE(shell.DebugLines().empty());
}

TEST(Win32DriverPlatePathTest, TheDetailRecordHasTheSizeThatTheSystemAsksFor) {
    constexpr DWORD kOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    const std::string longPath = "\\\\?\\usb#" + std::string(990, 'p');
    struct Case {
        const char* name;
        DWORD required;
        bool answers;      // the second query succeeds
        std::string write; // what the system writes into the path field
        bool terminate;    // and a terminating zero after it
        std::string path;
        int queries;
    };
    const Case cases[] = {
        {"no interface", 0, true, "", true, "", 1},
        {"a size too small for a path", kOffset, true, "", true, "", 1},
        {"a short path", kOffset + 10, true, "\\\\?\\usb#1", true, "\\\\?\\usb#1", 2},
        {"a path beyond 256 characters", kOffset + 999, true, longPath, true, longPath, 2},
        {"no terminating zero", kOffset + 9, true, "\\\\?\\usb#12", false, "\\\\?\\usb#1", 2},
        {"a size beyond any path", Win32DriverPlateHost::kMaxDetailBytes + 1, true, "", true, "",
         1},
        {"the second query fails", kOffset + 9, false, "\\\\?\\usb#1", true, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int queries = 0;
        const std::string path = ReadInterfacePath(
            [&](SP_DEVICE_INTERFACE_DETAIL_DATA_A* record, DWORD size, DWORD* required) {
                ++queries;
                *required = c.required;
                if (record == nullptr) {
                    EXPECT_EQ(size, 0u);
                    SetLastError(ERROR_INSUFFICIENT_BUFFER);
                    return false;
                }
                EXPECT_EQ(record->cbSize, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
                EXPECT_EQ(size, c.required);
                // The system writes up to the size it was given, never beyond.
                const std::size_t room = size - kOffset;
                const std::size_t n = std::min(c.write.size(), room);
                std::memcpy(record->DevicePath, c.write.data(), n);
                if (c.terminate && n < room)
                    record->DevicePath[n] = '\0';
                return c.answers;
            });
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(queries, c.queries);
    }
}

TEST_F(Win32DriverPlateHostTest, FilesOpenReadAndCloseButInvalidHandlesNeverReachTheSystem) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "reflash-pipe.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out << "0123456789";
    }
    const DriverPlateHandle handle = host.OpenPath(file.string(), false);
    ASSERT_NE(handle, kInvalid);
    char buffer[16] = {};
    uint32_t got = 99;
    EXPECT_TRUE(host.Read(handle, buffer, 4, &got));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(buffer, got), "0123");
    // A file is no plate: the driver's request is refused.
    const auto record = PlateRequest{1, 0, 0}.Encode();
    uint8_t reply[8] = {};
    uint32_t returned = 99;
    EXPECT_FALSE(host.Control(handle, IOCTL_PLATE_GET, record.data(), 12, reply, 8, &returned));
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(host.Close(handle));
    std::filesystem::remove(file);

    EXPECT_EQ(host.OpenPath(file.string() + "\\PIPE0", false), kInvalid);
    // -1 is also the process's own pseudo-handle, which CloseHandle would accept.
    for (DriverPlateHandle none : {kInvalid, DriverPlateHandle{0}}) {
        SCOPED_TRACE(none);
        returned = 99;
        got = 99;
        EXPECT_FALSE(host.Control(none, IOCTL_PLATE_GET, record.data(), 12, reply, 8, &returned));
        EXPECT_EQ(returned, 0u);
        EXPECT_FALSE(host.Read(none, buffer, 4, &got));
        EXPECT_EQ(got, 0u);
        EXPECT_FALSE(host.Close(none));
    }
}

} // namespace
} // namespace reflash
