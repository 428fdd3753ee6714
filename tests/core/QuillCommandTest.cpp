// The window's hidden driver-plate command, through its view, against virtual driver plates.
#include "QuillFixture.h"
#include "app/TfmReflash.h"
#include "support/FakeView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reflash {
namespace {

using test::QuillFixture;
using Lines = std::vector<std::string>;

class QuillCommandTest : public QuillFixture {
protected:
    // A driver plate of `type` whose identity block is 0, 7, type, 3, 4, 42, 6, 1.
    static VirtualDriverPlate Identified(uint8_t type) {
        VirtualDriverPlate plate = Plate(type);
        const uint8_t block[8] = {0, 7, type, 3, 4, 42, 6, 1};
        // The block starts at EEPROM byte 8, which puts the type in byte 10.
        std::copy(block, block + 8, plate.eeprom.begin() + 8);
        return plate;
    }

    // Returns the whole memo, which is not cleared first: a second click returns the lines of both
    // runs.
    Lines Click() {
        form.btReflashQuillClick();
        return view.memo;
    }

    // Looks at the fixture's host only; a test that installs another host has to check that one
    // itself.
    void ExpectEverythingReleased() {
        EXPECT_EQ(ActiveQuill.load(), nullptr);
        EXPECT_EQ(host.OpenHandles(), 0);
        EXPECT_EQ(Closes(host), SuccessfulOpens(host));
        EXPECT_TRUE(view.razEnabled);
    }

    FakeView view;
    TfmReflash form{view};
};

// The second memo line is bytes 1 to 7 of the block in decimal, 'T' being 84. The build is byte 1
// and the serial number byte 5.
TEST_F(QuillCommandTest, ADriverPlateListsItsIdentity) {
    host.AddPlate(Identified('T'));
    EXPECT_EQ(Click(),
              (Lines{"PF initialized", "7-84-3-4-42-6-1-", "Build 7", "s/n 42", "Orvella"}));
    ExpectEverythingReleased();
}

TEST_F(QuillCommandTest, AFailedIdentityReadShowsTheBuffersZerosAndNoProductLine) {
    // Count the identity reads of a whole run, then fail the run's last one: the command's own.
    host.AddPlate(Identified('T'));
    Click();
    const auto identityReads = [&] {
        int reads = 0;
        for (const VirtualDriverPlateCall& call : host.Calls(test::CallKind::Control))
            reads += call.request == 4 && call.index == 8;
        return reads;
    };
    const int perRun = identityReads();
    ASSERT_GT(perRun, 0);

    // A second host, so the failing run starts from a fresh plate. It is declared before the ports
    // that point to it and so outlives them.
    VirtualDriverPlateHost plates;
    ScopedPorts installed(Ports{&clock, &shell, nullptr, &plates});
    VirtualDriverPlate plate = Identified('T');
    int seen = 0;
    // The && chain raises `seen` only for identity reads. If a run makes three, the first two pass
    // and the third is rejected.
    plate.rejectIf = [&](uint32_t request, uint32_t, uint32_t index) {
        return request == 4 && index == 8 && ++seen == perRun;
    };
    plates.AddPlate(plate);
    // Drops the counting run's lines, which would otherwise precede those compared here.
    view.memo.clear();
    EXPECT_EQ(Click(), (Lines{"PF initialized", "Build 0", "s/n 0"}));
    EXPECT_EQ(ActiveQuill.load(), nullptr);
    EXPECT_EQ(plates.OpenHandles(), 0);
}

TEST_F(QuillCommandTest, AFailedOpenShowsOnlyItsCode) {
    host.AddPlate(Identified('X'));
    shell.answer = Shell::Answer::No;
    EXPECT_EQ(Click(), Lines{"unknow PF -27"});
    ExpectEverythingReleased();
}

// Answering Yes gets 'T' written over the 'X', so the listing shows 84 and the product line, as
// for a plate that was 'T' from the start.
TEST_F(QuillCommandTest, AnOpenThatWroteTheTypeListsThePlateAsADriverPlate) {
    host.AddPlate(Identified('X'));
    shell.answer = Shell::Answer::Yes;
    EXPECT_EQ(Click(),
              (Lines{"PF initialized", "7-84-3-4-42-6-1-", "Build 7", "s/n 42", "Orvella"}));
    EXPECT_EQ(host.Plate(0).eeprom[10], 'T');
    ExpectEverythingReleased();
}

TEST_F(QuillCommandTest, TwoClicksAreTwoRunsAndTheMemoKeepsBoth) {
    host.AddPlate(Identified('R'));
    const Lines one{"PF initialized", "7-82-3-4-42-6-1-", "Build 7", "s/n 42"};
    EXPECT_EQ(Click(), one);
    Lines both = one;
    both.insert(both.end(), one.begin(), one.end());
    EXPECT_EQ(Click(), both);
    ExpectEverythingReleased();
}

TEST_F(QuillCommandTest, AClickWhileAConnectionExistsDoesNothing) {
    host.AddPlate(Identified('T'));
    TQuill other;
    // A non-null pointer is enough to stop the click before it touches the memo or the host.
    ActiveQuill = &other;
    EXPECT_TRUE(Click().empty());
    EXPECT_TRUE(host.Calls().empty());
    // The global must not keep pointing to `other`, which dies with this test.
    ActiveQuill = nullptr;
}

} // namespace
} // namespace reflash
