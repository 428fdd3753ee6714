// The drop-in library's plates file read again at each device search: a [plate] added plugs a
// plate in, one removed unplugs it, one changed is plugged in anew; the rest stay as they are.
// In-process on the virtual clock, and once through the built library.
#include "platform/D2xxLibrary.h"
#include "support/ChildProcess.h"
#include "support/DropInFolder.h"
#include "support/PlateExchange.h"
#include "support/TempFolder.h"
#include "virtual/VirtualBridgePlateDescription.h"
#include "virtual/VirtualClock.h"
#include "virtual/dropin/DropInPlates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace reflash {
namespace {

using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string Plate(const std::string& serial, const std::string& lines = "") {
    return "[plate]\nserial = " + serial + "\n" + lines;
}

std::string Plates(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += Plate(std::string("P").append(std::to_string(i)));
    return text;
}

std::string SerialOf(D2xx& d2xx, FtHandle handle) {
    uint32_t type = 0, id = 0;
    char serial[17] = {}, description[65] = {};
    EXPECT_EQ(d2xx.GetDeviceInfo(handle, &type, &id, serial, description, nullptr), FT_OK);
    return serial;
}

FtStatus Touch(D2xx& d2xx, FtHandle handle) {
    uint32_t queued = 0;
    return d2xx.GetQueueStatus(handle, &queued);
}

class DropInReplugTest : public ::testing::Test {
protected:
    std::string PlatesPath() const { return (folder_ / DropInPlates::kFileName).string(); }
    void WritePlates(const std::string& text) const {
        WriteBytes(folder_ / DropInPlates::kFileName, text);
    }
    std::vector<VirtualBridgePlateDescription> FilePlates() const {
        return ParseVirtualBridgePlates(ReadBytes(folder_ / DropInPlates::kFileName));
    }

    std::unique_ptr<DropInPlates> Load() {
        return std::make_unique<DropInPlates>(
            PlatesPath(), clock_, [this](const std::string& line) { reported_.push_back(line); });
    }

    // A device search as the library makes it: the file taken up, then the devices counted.
    uint32_t Search(DropInPlates& plates) {
        plates.BeforeSearch();
        uint32_t count = 99;
        EXPECT_EQ(plates.Bus().ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
        return count;
    }

    // Opens as FT_Open does (holding the plate's lock), with the plate's link set.
    FtHandle Open(DropInPlates& plates, int index) {
        FtHandle handle = nullptr;
        EXPECT_EQ(plates.Open(index, &handle), FT_OK);
        if (handle)
            test::SetPlateLink(plates.Bus(), handle);
        return handle;
    }

    test::Bytes WriteCell16(DropInPlates& plates, FtHandle handle, uint8_t value) {
        return test::WriteEepromByte(plates.Bus(), handle, plate_eeprom::kResetCell, value, Wait());
    }

    std::function<void()> Wait() {
        return [this] { clock_.Advance(std::chrono::milliseconds(1)); };
    }

    TempFolder folder_;
    VirtualClock clock_;
    std::vector<std::string> reported_;
};

TEST_F(DropInReplugTest, APlateAddedComesAfterTheOthersWhichStayAsTheyAre) {
    // The fault answers the first identity read only: a plate plugged in anew would miss again.
    WritePlates(Plate("A", "fault = silent cmd=10 at=8 times=1\n"));
    auto plates = Load();
    ASSERT_EQ(Search(*plates), 1u);
    const FtHandle a = Open(*plates, 0);
    EXPECT_THAT(test::Exchange(plates->Bus(), a, {10, 8, 8, 255}, 10, Wait(), 20), ElementsAre());
    EXPECT_THAT(WriteCell16(*plates, a, 7), ElementsAre(11, 0, 255));

    // Put first in the file, but listed last.
    WritePlates(Plate("B") + ReadBytes(PlatesPath()));
    ASSERT_EQ(Search(*plates), 2u);
    EXPECT_EQ(SerialOf(plates->Bus(), a), "A");
    EXPECT_EQ(test::ReadIdentity(plates->Bus(), a, Wait()).size(), 10u);
    EXPECT_EQ(plates->Plates()[0]->EepromByte(plate_eeprom::kResetCell), 7);
    const FtHandle b = Open(*plates, 1);
    EXPECT_EQ(SerialOf(plates->Bus(), b), "B");

    // The write-back writes both, in the file's order.
    EXPECT_THAT(WriteCell16(*plates, b, 9), ElementsAre(11, 0, 255));
    const auto written = FilePlates();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].serial, "B");
    EXPECT_EQ(written[0].eeprom[plate_eeprom::kResetCell], 9);
    EXPECT_EQ(written[1].serial, "A");
    EXPECT_EQ(written[1].eeprom[plate_eeprom::kResetCell], 7);
    EXPECT_THAT(reported_, ElementsAre());
}

TEST_F(DropInReplugTest, APlateRemovedWhileOpenFailsItsCallsUntilClosedAndItsLockGoesWithIt) {
    WritePlates(Plate("A") + Plate("B"));
    auto plates = Load();
    const FtHandle a = Open(*plates, 0);
    const FtHandle b = Open(*plates, 1);

    WritePlates(Plate("A"));
    ASSERT_EQ(Search(*plates), 1u);
    EXPECT_EQ(Touch(plates->Bus(), b), FT_IO_ERROR);
    EXPECT_EQ(Touch(plates->Bus(), a), FT_OK);
    FtHandle none = nullptr;
    EXPECT_EQ(plates->Open(1, &none), FT_DEVICE_NOT_FOUND);

    // Back in the file: a new plate. Another program sees it held until the dead handle closes.
    WritePlates(Plate("A") + Plate("B"));
    ASSERT_EQ(Search(*plates), 2u);
    auto other = Load();
    FtHandle theirs = nullptr;
    EXPECT_EQ(other->Open(1, &theirs), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(plates->Close(b), FT_IO_ERROR);
    EXPECT_EQ(plates->Close(b), FT_INVALID_HANDLE);
    ASSERT_EQ(other->Open(1, &theirs), FT_OK);
    EXPECT_EQ(SerialOf(other->Bus(), theirs), "B");
    EXPECT_EQ(other->Close(theirs), FT_OK);
    EXPECT_EQ(plates->Close(a), FT_OK);
}

TEST_F(DropInReplugTest, APlateChangedIsPluggedInAnewAfterTheOthers) {
    WritePlates(Plate("A") + Plate("B", "fault = silent cmd=10 at=8 times=1\n"));
    auto plates = Load();
    const FtHandle a = Open(*plates, 0);
    EXPECT_THAT(WriteCell16(*plates, a, 7), ElementsAre(11, 0, 255)); // written back
    const FtHandle b = Open(*plates, 1);
    EXPECT_THAT(test::Exchange(plates->Bus(), b, {10, 8, 8, 255}, 10, Wait(), 20), ElementsAre());

    // A's section rewritten (its EEPROM back to the default too); B's as before.
    WritePlates(Plate("A", "firmware = 1.19\n") +
                Plate("B", "fault = silent cmd=10 at=8 times=1\n"));
    ASSERT_EQ(Search(*plates), 2u);
    EXPECT_EQ(Touch(plates->Bus(), a), FT_IO_ERROR);
    EXPECT_EQ(SerialOf(plates->Bus(), b), "B"); // now index 0
    EXPECT_EQ(test::ReadIdentity(plates->Bus(), b, Wait()).size(), 10u);

    // The new A opens here although the old one's dead handle still holds A's lock.
    const FtHandle newA = Open(*plates, 1);
    ASSERT_NE(newA, nullptr);
    EXPECT_EQ(SerialOf(plates->Bus(), newA), "A");
    const auto now = plates->Plates();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[1]->Register(plate_register::kFirmware), 0x0113);
    EXPECT_EQ(now[1]->EepromByte(plate_eeprom::kResetCell), 0);
    EXPECT_EQ(plates->Close(a), FT_IO_ERROR);
    EXPECT_EQ(plates->Close(newA), FT_OK);
}

TEST_F(DropInReplugTest, TheLibrarysOwnWriteBackIsNoChangeButAnEditBesideItIs) {
    WritePlates(Plate("A") + Plate("B"));
    auto plates = Load();
    const FtHandle a = Open(*plates, 0);
    const auto before = plates->Plates();
    EXPECT_THAT(WriteCell16(*plates, a, 7), ElementsAre(11, 0, 255));
    ASSERT_EQ(Search(*plates), 2u);
    EXPECT_EQ(Touch(plates->Bus(), a), FT_OK);
    EXPECT_EQ(plates->Plates(), before);

    // An edit of the written file elsewhere keeps A, with what was written into it.
    WritePlates(ReadBytes(PlatesPath()) + Plate("C"));
    ASSERT_EQ(Search(*plates), 3u);
    EXPECT_EQ(Touch(plates->Bus(), a), FT_OK);
    EXPECT_EQ(plates->Plates()[0], before[0]);
    EXPECT_EQ(plates->Plates()[1], before[1]);
    EXPECT_THAT(reported_, ElementsAre());
}

// An edit not taken up yet: the write lands on the plate in the file as it is now, at once (the
// program may end before it looks at the bus again), and keeps the edit; a write to a plate the
// edit changed itself waits for the edit to be taken up, and is then kept.
TEST_F(DropInReplugTest, AWriteBackLandsOnItsPlateInTheFileAsEditedAndWaitsOnlyForItsOwnPlate) {
    struct Edit {
        const char* name;
        std::string text;
        bool keptAtOnce;
        size_t afterSearch; // A's place in the file once the edit is taken up
    };
    const std::vector<Edit> edits = {
        {"a plate added after", Plate("A") + Plate("C"), true, 0},
        {"a plate added before", Plate("C") + Plate("A"), true, 1},
        {"another plate removed", Plate("A"), true, 0},
        {"the plate itself changed", Plate("A", "firmware = 1.19\n") + Plate("B"), false, 0},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        WritePlates(Plate("A") + Plate("B"));
        auto plates = Load();
        const FtHandle a = Open(*plates, 0);
        WritePlates(edit.text);
        EXPECT_THAT(WriteCell16(*plates, a, 7), ElementsAre(11, 0, 255));
        if (edit.keptAtOnce) {
            const auto written = FilePlates();
            const auto expected = ParseVirtualBridgePlates(edit.text);
            ASSERT_EQ(written.size(), expected.size());
            for (size_t place = 0; place < written.size(); ++place) {
                EXPECT_EQ(written[place].serial, expected[place].serial);
                EXPECT_EQ(written[place].eeprom[plate_eeprom::kResetCell],
                          written[place].serial == "A" ? 7 : 0);
            }
        } else {
            EXPECT_EQ(ReadBytes(PlatesPath()), edit.text);
        }

        ASSERT_EQ(Search(*plates), ParseVirtualBridgePlates(edit.text).size());
        if (edit.keptAtOnce) {
            EXPECT_EQ(Touch(plates->Bus(), a), FT_OK) << "the plate stays plugged in";
            EXPECT_EQ(FilePlates()[edit.afterSearch].eeprom[plate_eeprom::kResetCell], 7);
        } else {
            // The edit's own A is another plate, with the edit's cells.
            EXPECT_EQ(FilePlates()[edit.afterSearch].eeprom[plate_eeprom::kResetCell], 0);
        }
        plates->Close(a);
    }
}

TEST_F(DropInReplugTest, AnUnusableEditIsReportedOnceAndThePlatesStayUntilItIsMended) {
    struct Edit {
        const char* name;
        std::string text;
        const char* reported;
    };
    const std::string file = Plate("A") + Plate("B");
    const std::vector<Edit> edits = {
        {"bad line", Plate("A") + "[plate]\nchip = banana\n", "line 4"},
        {"too many plates", Plates(DropInPlates::kMaxPlates + 1), "more than"},
        {"too large", std::string(DropInPlates::kMaxFileSize + 1, '#'), "larger than"},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        reported_.clear();
        WritePlates(file);
        auto plates = Load();
        const FtHandle a = Open(*plates, 0);

        WritePlates(edit.text);
        ASSERT_EQ(Search(*plates), 2u);
        ASSERT_EQ(Search(*plates), 2u);
        ASSERT_EQ(reported_.size(), 1u);
        EXPECT_THAT(reported_[0], HasSubstr(edit.reported));
        EXPECT_THAT(reported_[0], HasSubstr("the plates stay as they were"));
        EXPECT_FALSE(plates->Persistent());
        // Meanwhile a write is not kept in the file the user is editing.
        EXPECT_THAT(WriteCell16(*plates, a, 7), ElementsAre(11, 0, 255));
        EXPECT_EQ(ReadBytes(PlatesPath()), edit.text);

        // Mended: the plates are as that file says, and the write waiting is kept.
        WritePlates(file);
        ASSERT_EQ(Search(*plates), 2u);
        EXPECT_EQ(Touch(plates->Bus(), a), FT_OK);
        EXPECT_TRUE(plates->Persistent());
        ASSERT_EQ(FilePlates().size(), 2u);
        EXPECT_EQ(FilePlates()[0].eeprom[plate_eeprom::kResetCell], 7);
        EXPECT_EQ(reported_.size(), 1u);
        EXPECT_EQ(plates->Close(a), FT_OK);
    }
}

TEST_F(DropInReplugTest, AFileEmptiedUnplugsEveryPlateAndOneDeletedGivesTheDefaultPlate) {
    WritePlates(Plate("A") + Plate("B"));
    auto plates = Load();
    const FtHandle a = Open(*plates, 0);
    WritePlates("# none for now\n");
    EXPECT_EQ(Search(*plates), 0u);
    EXPECT_EQ(Touch(plates->Bus(), a), FT_IO_ERROR);
    EXPECT_THAT(reported_, ElementsAre(HasSubstr("describes no plate")));

    std::filesystem::remove(PlatesPath());
    ASSERT_EQ(Search(*plates), 1u);
    const FtHandle fallback = Open(*plates, 0);
    EXPECT_EQ(SerialOf(plates->Bus(), fallback), "VBP00001");
    EXPECT_EQ(plates->Close(fallback), FT_OK);
}

// Two DropInPlates on one file stand for two programs: each lock is another program's to the
// other, in one process as across two.
TEST_F(DropInReplugTest, TwoProgramsAgreeOnAPlatesLockWhereverItMovedInTheFile) {
    WritePlates(Plate("A"));
    auto first = Load();
    const FtHandle a = Open(*first, 0);

    WritePlates(Plate("B") + Plate("A"));
    auto second = Load(); // reads B first, A second
    FtHandle handle = nullptr;
    EXPECT_EQ(second->Open(1, &handle), FT_DEVICE_NOT_OPENED);
    ASSERT_EQ(second->Open(0, &handle), FT_OK);
    EXPECT_EQ(SerialOf(second->Bus(), handle), "B");

    ASSERT_EQ(Search(*first), 2u); // lists A, then B
    FtHandle b = nullptr;
    EXPECT_EQ(first->Open(1, &b), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(first->Close(a), FT_OK);
    EXPECT_EQ(second->Close(handle), FT_OK);
}

// Each program writes its own plate back onto what the file holds then, and takes the other's
// writes up at its next search where the plate is, as long as it does not have it open.
TEST_F(DropInReplugTest, TwoProgramsWritingTheirOwnPlatesKeepEachOthersWrites) {
    WritePlates(Plate("A") + Plate("B") + Plate("C"));
    auto first = Load();
    auto second = Load();
    const FtHandle a = Open(*first, 0);
    const FtHandle b = Open(*second, 1);
    const auto cells = [this] { return test::Cells16(PlatesPath()); };
    EXPECT_THAT(WriteCell16(*first, a, 7), ElementsAre(11, 0, 255));
    EXPECT_THAT(WriteCell16(*second, b, 9), ElementsAre(11, 0, 255));
    EXPECT_THAT(cells(), ElementsAre(7, 9, 0));
    EXPECT_THAT(WriteCell16(*first, a, 8), ElementsAre(11, 0, 255));
    EXPECT_THAT(cells(), ElementsAre(8, 9, 0));

    for (auto* plates : {first.get(), second.get()}) {
        const auto before = plates->Plates();
        ASSERT_EQ(Search(*plates), 3u);
        EXPECT_EQ(plates->Plates(), before);
        EXPECT_EQ(before[0]->EepromByte(plate_eeprom::kResetCell), 8);
        EXPECT_EQ(before[1]->EepromByte(plate_eeprom::kResetCell), 9);
    }
    EXPECT_EQ(Touch(first->Bus(), a), FT_OK);
    EXPECT_EQ(Touch(second->Bus(), b), FT_OK);

    // Cells of a plate open here changed elsewhere (by hand): plugged in anew, as for any edit.
    auto edited = FilePlates();
    edited[0].eeprom[plate_eeprom::kResetCell] = 1;
    WritePlates(WriteVirtualBridgePlates(edited));
    ASSERT_EQ(Search(*first), 3u);
    EXPECT_EQ(Touch(first->Bus(), a), FT_IO_ERROR);
    EXPECT_EQ(first->Plates()[2]->EepromByte(plate_eeprom::kResetCell), 1);
    EXPECT_THAT(reported_, ElementsAre());
    EXPECT_EQ(first->Close(a), FT_IO_ERROR);
    EXPECT_EQ(second->Close(b), FT_OK);
}

TEST_F(DropInReplugTest, PlatesOfOneSerialAreKnownByTheirPlaceAmongThatSerialsPlates) {
    WritePlates(Plate("S") + Plate("S", "firmware = 1.19\n"));
    auto first = Load();
    const FtHandle second = Open(*first, 1);

    // Another plate before them: the two keep their identities, and the second its lock.
    WritePlates(Plate("T") + Plate("S") + Plate("S", "firmware = 1.19\n"));
    ASSERT_EQ(Search(*first), 3u);
    EXPECT_EQ(Touch(first->Bus(), second), FT_OK);
    auto other = Load();
    FtHandle handle = nullptr;
    EXPECT_EQ(other->Open(2, &handle), FT_DEVICE_NOT_OPENED);
    ASSERT_EQ(other->Open(1, &handle), FT_OK);
    EXPECT_EQ(other->Close(handle), FT_OK);
    EXPECT_EQ(first->Close(second), FT_OK);
}

// The built library, loaded as the program loads it: FT_ListDevices takes up the edits.
TEST(DropInReplugLibraryTest, FtListDevicesPlugsInAndUnplugsThePlatesOfTheFile) {
    TempFolder folder;
#if defined(_WIN32)
    const std::filesystem::path built = test::TestProgramFolder() / D2xxLibrary::kFileName;
#else
    const std::filesystem::path built = REFLASH_DROPIN_LIBRARY;
#endif
    std::filesystem::copy_file(built, folder / D2xxLibrary::kFileName);
    const auto platesFile = folder / DropInPlates::kFileName;
    WriteBytes(platesFile, Plate("FIRST"));
    std::string why;
    const auto library = D2xxLibrary::Load(folder.Folder(), /*searchSystemPath=*/false, &why);
    ASSERT_NE(library, nullptr) << why;
    const auto count = [&] {
        uint32_t devices = 99;
        EXPECT_EQ(library->ListDevices(&devices, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
        return devices;
    };

    ASSERT_EQ(count(), 1u);
    const FtHandle first = test::OpenDevice(*library, 0);
    WriteBytes(platesFile, Plate("FIRST") + Plate("SECOND"));
    ASSERT_EQ(count(), 2u);
    const FtHandle second = test::OpenDevice(*library, 1);
    EXPECT_EQ(SerialOf(*library, second), "SECOND");
    EXPECT_EQ(SerialOf(*library, first), "FIRST");

    WriteBytes(platesFile, Plate("SECOND"));
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(Touch(*library, first), FT_IO_ERROR);
    EXPECT_EQ(Touch(*library, second), FT_OK);
    EXPECT_EQ(library->Close(first), FT_IO_ERROR);
    EXPECT_EQ(library->Close(second), FT_OK);
}

} // namespace
} // namespace reflash
