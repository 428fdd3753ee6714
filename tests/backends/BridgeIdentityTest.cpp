// What the bridge library in use says of itself: the drop-in library of virtual plates by its
// own export, the maker's by FT_GetLibraryVersion (stand-ins built beside this test program,
// with it and without), libftdi1 by its own call.
#include "platform/BridgeBackend.h"
#include "platform/D2xxFunctions.h"
#include "platform/D2xxLibrary.h"
#include "platform/ExecutablePath.h"
#include "support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

namespace reflash {
namespace {

using test::TempFolder;
using ::testing::MatchesRegex;

// Each backend test points SelectFrom at one folder and asserts the backend kind before the
// identity fields, so a library that failed to load is not mistaken for one that tells a wrong
// version. The system search stays off, so a bridge library installed on the machine cannot take
// the place of the one under test. libftdi1 is left out unless asked for, so a failed load ends as
// Missing. The version formatting is checked directly, without any backend.
BridgeBackend SelectFrom(const std::string& folder, bool useLibFtdi = false) {
    BridgeBackendOptions options;
    options.folder = folder;
    options.searchSystemPath = false;
    options.useLibFtdi = useLibFtdi;
    return SelectBridgeBackend(options);
}

std::filesystem::path ProgramFolder() {
    return std::filesystem::path(FolderOf(ExecutablePath()));
}

TEST(BridgeIdentityTest, TheDropInLibraryIsVirtualAndTellsTheProjectsVersion) {
    TempFolder folder;
#if defined(_WIN32)
    const std::filesystem::path built = ProgramFolder() / D2xxLibrary::kFileName;
#else
    const std::filesystem::path built = REFLASH_DROPIN_LIBRARY;
#endif
    // The copy gets the file name the loader looks for, whatever the built file is called, in a
    // folder that holds nothing else.
    std::filesystem::copy_file(built, folder / D2xxLibrary::kFileName);
    const BridgeBackend backend = SelectFrom(folder.Folder());
    ASSERT_EQ(backend.kind, BridgeBackendKind::MakerLibrary) << backend.reasons;
    EXPECT_TRUE(backend.isVirtual);
    EXPECT_EQ(backend.version, REFLASH_PROJECT_VERSION);
    // The start-up line stays as it was.
    EXPECT_EQ(backend.notice, "using the bridge library " + backend.description);
}

struct MakerCase {
    const char* folder; // beside the test program
    const char* version;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MakerCase.
void PrintTo(const MakerCase& c, std::ostream* out) {
    *out << c.folder;
}

class MakerLibraryIdentityTest : public ::testing::TestWithParam<MakerCase> {};

TEST_P(MakerLibraryIdentityTest, IsNotVirtualAndTellsTheVersionAsTheMakerWritesIt) {
    const BridgeBackend backend = SelectFrom((ProgramFolder() / GetParam().folder).string());
    // FT_GetLibraryVersion is optional: a library without it still loads.
    ASSERT_EQ(backend.kind, BridgeBackendKind::MakerLibrary) << backend.reasons;
    EXPECT_FALSE(backend.isVirtual);
    EXPECT_EQ(backend.version, GetParam().version);
    EXPECT_EQ(backend.notice, "using the bridge library " + backend.description);
}

INSTANTIATE_TEST_SUITE_P(Versions, MakerLibraryIdentityTest,
                         ::testing::Values(MakerCase{"fake-maker", "3.02.15"},
                                           MakerCase{"fake-maker-unversioned", ""}),
                         [](const auto& info) {
                             // Test names may not hold hyphens: "fake-maker" becomes "fake_maker".
                             std::string name = info.param.folder;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Each byte is written by its hex digits, not its decimal value: 0x15 reads "15", not "21". The
// first pair drops a leading zero and the other two keep theirs, so 0x00010400 gives "1.04.00".
TEST(BridgeIdentityTest, TheMakersVersionNumberReadsAsThreeHexBytePairs) {
    const struct {
        uint32_t number;
        const char* text;
    } cases[] = {
        {0x00030215, "3.02.15"},
        {0x00010400, "1.04.00"},
        {0x00021228, "2.12.28"},
        {0xFF0A0B0C, "a.0b.0c"}, // the top byte is not part of it
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatD2xxLibraryVersion(c.number), c.text) << std::hex << c.number;
}

TEST(BridgeIdentityTest, NoLibraryTellsNoVersion) {
    TempFolder empty;
    const BridgeBackend backend = SelectFrom(empty.Folder());
    ASSERT_EQ(backend.kind, BridgeBackendKind::Missing);
    EXPECT_FALSE(backend.isVirtual);
    EXPECT_EQ(backend.version, "");
}

#if !defined(_WIN32)
TEST(BridgeIdentityTest, LibFtdiTellsItsOwnVersion) {
    // The folder must be empty, since a bridge library found in it would be chosen before
    // libftdi1.
    TempFolder empty;
    const BridgeBackend backend = SelectFrom(empty.Folder(), /*useLibFtdi=*/true);
    ASSERT_EQ(backend.kind, BridgeBackendKind::LibFtdi);
    EXPECT_FALSE(backend.isVirtual);
    // The number depends on the libftdi1 in use, so only its shape is checked. MatchesRegex
    // matches the whole string, hence the closing ".*".
    EXPECT_THAT(backend.version, MatchesRegex("[0-9]+\\.[0-9]+.*"));
}
#endif

} // namespace
} // namespace reflash
