// No bridge library at all: zero devices, and one error box naming the missing library and the
// driver that provides it, shown through the bridge layer while its dialogs are on.
#include "platform/MissingBridgeLibrary.h"
#include "bridge/D2XXUnit.h"
#include "bridge/MissingBridgeLibraryBox.h"
#include "platform/D2xxLibrary.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"

#include <gtest/gtest.h>

namespace reflash {
namespace {

// The box, word for word, for this system's library: the bridge layer's line, then what to do.
#if defined(_WIN32)
constexpr const char* kMissingText =
    "FTD2XX.DLL - Driver library not found...\n\nInstall FTDI's D2XX driver (FTDI makes the "
    "plates' USB serial-bridge chip; its driver provides FTD2XX.DLL), then start the program "
    "again.";
#else
constexpr const char* kMissingText =
    "libftd2xx.so - Driver library not found...\n\nInstall FTDI's D2XX driver (FTDI makes the "
    "plates' USB serial-bridge chip; its driver provides libftd2xx.so), then start the program "
    "again.";
#endif

class MissingBridgeLibraryTest : public ::testing::Test {
protected:
    MissingBridgeLibraryTest() { D2XXUnit::Start(); }
    ~MissingBridgeLibraryTest() override { D2XXUnit::Start(); }

    size_t MissingBoxes() const {
        size_t n = 0;
        for (const auto& box : shell_.ErrorBoxes()) {
            if (box.text == kMissingText) {
                EXPECT_EQ(box.caption, "Erreur");
                ++n;
            }
        }
        return n;
    }

    RecordingShell shell_;
    MissingBridgeLibrary library_{D2xxLibrary::kFileName, ShowMissingBridgeLibraryBox};
    ScopedPorts ports_{Ports{nullptr, &shell_, &library_, nullptr}};
};

TEST_F(MissingBridgeLibraryTest, TheFirstCountShowsTheBoxOnceAndFindsNoDevice) {
    BridgeDeviceCount = 5;
    EXPECT_EQ(GetFTDeviceCount(), 0);
    EXPECT_EQ(BridgeDeviceCount, 0u);
    EXPECT_EQ(MissingBoxes(), 1u);

    EXPECT_EQ(GetFTDeviceCount(), 0);
    EXPECT_EQ(BridgeOpen(0), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(MissingBoxes(), 1u);
    // Only the bridge layer's own box for the failed open came after it.
    ASSERT_EQ(shell_.ErrorBoxes().size(), 2u);
    EXPECT_EQ(shell_.ErrorBoxes()[1].text, "FT_Open - Device not found...");
}

TEST_F(MissingBridgeLibraryTest, WhileDialogsAreOffNoBoxShowsAndTheNoticeWaits) {
    BridgeErrorDialogs = false;
    EXPECT_EQ(GetFTDeviceCount(), 0);
    EXPECT_EQ(BridgeOpen(0), FT_DEVICE_NOT_FOUND);
    EXPECT_TRUE(shell_.ErrorBoxes().empty());

    BridgeErrorDialogs = true;
    EXPECT_EQ(GetFTDeviceCount(), 0);
    EXPECT_EQ(GetFTDeviceCount(), 0);
    EXPECT_EQ(MissingBoxes(), 1u);
}

TEST_F(MissingBridgeLibraryTest, NoHandleIsEverValid) {
    FtHandle handle = nullptr;
    EXPECT_EQ(library_.Open(0, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(handle, nullptr);
    uint32_t n = 0;
    uint8_t byte = 0;
    EXPECT_EQ(library_.Close(handle), FT_INVALID_HANDLE);
    EXPECT_EQ(library_.Read(handle, &byte, 1, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(library_.Write(handle, &byte, 1, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(library_.GetQueueStatus(handle, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(library_.GetDeviceInfo(handle, &n, &n, nullptr, nullptr, nullptr), FT_INVALID_HANDLE);
}

} // namespace
} // namespace reflash
