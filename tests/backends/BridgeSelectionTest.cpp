// The program's choice of bridge backend, on the real loaders: the drop-in D2XX library stands
// in for the maker's, found where the program looks for it.
#include "platform/BridgeBackend.h"
#include "platform/ExecutablePath.h"
#include "support/DropInFolder.h"
#include "support/PlateExchange.h"
#include "support/TempFolder.h"
#include "virtual/dropin/DropInPlates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <ftdi.h>
#endif

namespace reflash {
namespace {

using test::Bytes;
using test::TempFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The drop-in plate answers on the system clock within a few milliseconds.
void LetTimePass() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Through a loaded library: its one default plate is listed, identifies as an FT-X plate of
// card type 88, and takes an EEPROM write, which the library keeps in `platesFile`.
void TalkToTheDefaultPlate(D2xx& d2xx, const std::filesystem::path& platesFile) {
    uint32_t count = 0;
    ASSERT_EQ(d2xx.ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    ASSERT_EQ(count, 1u);
    FtHandle handle = nullptr;
    ASSERT_EQ(d2xx.Open(0, &handle), FT_OK);
    uint32_t type = 0, id = 0;
    char serial[16] = {}, description[64] = {};
    ASSERT_EQ(d2xx.GetDeviceInfo(handle, &type, &id, serial, description, nullptr), FT_OK);
    EXPECT_EQ(type, FT_DEVICE_X_SERIES);
    EXPECT_EQ(id, 0x04036015u);
    test::SetPlateLink(d2xx, handle);

    const Bytes identity = test::ReadIdentity(d2xx, handle, LetTimePass);
    ASSERT_EQ(identity.size(), 10u);
    EXPECT_EQ(identity[1 + 2], 88);
    EXPECT_THAT(test::WriteEepromByte(d2xx, handle, 16, 6, LetTimePass), ElementsAre(11, 0, 255));
    EXPECT_EQ(d2xx.Close(handle), FT_OK);
    EXPECT_EQ(d2xx.Close(handle), FT_INVALID_HANDLE);

    EXPECT_THAT(test::Cells16(platesFile), ElementsAre(6));
}

#if defined(_WIN32)

// The build puts FTD2XX.DLL beside this test program, as beside reflash.exe for the demo. Only
// the first test talks to its plate, so only it touches the plates file beside it (tests run in
// parallel).
class BridgeSelectionTest : public ::testing::Test {
protected:
    static std::string ProgramFolder() { return FolderOf(ExecutablePath()); }
};

TEST_F(BridgeSelectionTest, LoadsFtd2xxDllFromTheProgramFolderAndReachesItsPlate) {
    const std::filesystem::path platesFile =
        std::filesystem::path(ProgramFolder()) / DropInPlates::kFileName;
    struct Removed {
        std::filesystem::path file;
        explicit Removed(std::filesystem::path f) : file(std::move(f)) {
            std::filesystem::remove(file);
        }
        ~Removed() { std::filesystem::remove(file); }
    } absent(platesFile); // the default plate, and nothing left behind

    BridgeBackendOptions options;
    options.folder = ProgramFolder();
    options.searchSystemPath = false;
    BridgeBackend backend = SelectBridgeBackend(options);
    ASSERT_EQ(backend.kind, BridgeBackendKind::MakerLibrary) << backend.description;
    EXPECT_EQ(backend.notice, "using the bridge library " + backend.description);
    EXPECT_THAT(backend.description, HasSubstr("FTD2XX.DLL"));
    TalkToTheDefaultPlate(*backend.d2xx, platesFile);
}

TEST_F(BridgeSelectionTest, TheSystemSearchLooksInTheProgramFolderToo) {
    TempFolder empty;
    BridgeBackendOptions options;
    options.folder = empty.Folder();
    BridgeBackend backend = SelectBridgeBackend(options);
    EXPECT_EQ(backend.kind, BridgeBackendKind::MakerLibrary) << backend.description;
}

TEST_F(BridgeSelectionTest, WithNoLibraryTheMissingLibraryStandsIn) {
    TempFolder empty;
    BridgeBackendOptions options;
    options.folder = empty.Folder();
    options.searchSystemPath = false;
    std::string told;
    options.missingLibraryNotice = [&](const std::string& text) {
        told = text;
        return true;
    };
    BridgeBackend backend = SelectBridgeBackend(options);
    ASSERT_EQ(backend.kind, BridgeBackendKind::Missing);
    EXPECT_EQ(backend.description, "FTD2XX.DLL");
    // The debugger output says what is missing, where it was looked for, and what that means.
    EXPECT_THAT(backend.notice, ::testing::StartsWith("FTD2XX.DLL not loaded ("));
    EXPECT_THAT(backend.notice, HasSubstr(empty.Folder()));
    EXPECT_THAT(backend.notice, ::testing::EndsWith("), no bridge device can be reached"));
    uint32_t count = 9;
    EXPECT_EQ(backend.d2xx->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 0u);
    // The first ask for devices tells the user which library is missing and whose driver brings it.
    EXPECT_EQ(told, MissingBridgeLibraryText("FTD2XX.DLL"));
    EXPECT_THAT(told, HasSubstr("Install FTDI's D2XX driver"));
}

#else

// Each test takes a copy of the built drop-in library into a folder of its own, so that its
// plates file starts absent.
class BridgeSelectionTest : public ::testing::Test {
protected:
    void PutLibrary(const std::filesystem::path& from) {
        std::filesystem::copy_file(from, folder_ / "libftd2xx.so");
    }
    BridgeBackend Select(bool useLibFtdi = true) {
        BridgeBackendOptions options;
        options.folder = folder_.Folder();
        options.searchSystemPath = false;
        options.useLibFtdi = useLibFtdi;
        options.missingLibraryNotice = [this](const std::string& text) {
            told_.push_back(text);
            return true;
        };
        return SelectBridgeBackend(options);
    }

    TempFolder folder_;
    std::vector<std::string> told_; // the missing-library notices, in order
};

TEST_F(BridgeSelectionTest, LoadsTheDropInLibraryFromTheProgramFolderAndReachesItsPlate) {
    PutLibrary(REFLASH_DROPIN_LIBRARY);
    BridgeBackend backend = Select();
    ASSERT_EQ(backend.kind, BridgeBackendKind::MakerLibrary);
    EXPECT_EQ(backend.description, (folder_ / "libftd2xx.so").string());
    EXPECT_EQ(backend.notice, "using the bridge library " + (folder_ / "libftd2xx.so").string());
    TalkToTheDefaultPlate(*backend.d2xx, folder_ / DropInPlates::kFileName);
}

TEST_F(BridgeSelectionTest, WithNoLibraryLibFtdiFindsNoDeviceWithoutUsb) {
    BridgeBackend backend = Select();
    ASSERT_EQ(backend.kind, BridgeBackendKind::LibFtdi);
    EXPECT_THAT(backend.notice, ::testing::StartsWith("libftd2xx.so not loaded ("));
    EXPECT_THAT(backend.notice, HasSubstr((folder_ / "libftd2xx.so").string()));
    EXPECT_THAT(backend.notice, HasSubstr("No such file"));
    EXPECT_THAT(backend.notice, ::testing::EndsWith("), using libftdi1"));
    uint32_t count = 9;
    EXPECT_EQ(backend.d2xx->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 0u);
    FtHandle handle = nullptr;
    EXPECT_EQ(backend.d2xx->Open(0, &handle), FT_DEVICE_NOT_FOUND);
}

TEST_F(BridgeSelectionTest, ALibraryWithoutTheEntryPointsIsPassedOver) {
    // libftdi1's own shared object under the maker's name: it loads, but has no FT_Open.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&ftdi_new), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    PutLibrary(info.dli_fname);
    const BridgeBackend backend = Select();
    EXPECT_EQ(backend.kind, BridgeBackendKind::LibFtdi);
    EXPECT_THAT(backend.reasons, HasSubstr("no FT_ListDevices"));
    EXPECT_THAT(backend.notice, HasSubstr("no FT_ListDevices"));
}

TEST_F(BridgeSelectionTest, WithoutLibFtdiNothingIsLeftButTheMissingLibrary) {
    BridgeBackend backend = Select(/*useLibFtdi=*/false);
    ASSERT_EQ(backend.kind, BridgeBackendKind::Missing);
    EXPECT_EQ(backend.description, "libftd2xx.so");
    EXPECT_THAT(backend.notice, ::testing::StartsWith("libftd2xx.so not loaded ("));
    EXPECT_THAT(backend.notice, ::testing::EndsWith("), no bridge device can be reached"));
    // Only here, with libftdi1 left out, does the user hear of the maker's driver, once.
    EXPECT_THAT(told_, ::testing::IsEmpty());
    uint32_t count = 9;
    EXPECT_EQ(backend.d2xx->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(backend.d2xx->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_THAT(told_, ElementsAre(MissingBridgeLibraryText("libftd2xx.so")));
    EXPECT_THAT(told_[0], HasSubstr("Install FTDI's D2XX driver"));
}

#endif

} // namespace
} // namespace reflash
