// The drop-in library's plates file as docs/hardware.md shows it: its example really makes the
// plate give the codes it says, click after click, and a file that describes no plate says so.
#include "app/TfmReflash.h"
#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "support/FakeView.h"
#include "support/TempFolder.h"
#include "virtual/VirtualClock.h"
#include "virtual/dropin/DropInPlates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reflash {
namespace {

using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The example plates file of docs/hardware.md: the lines from its first line,
// "# virtual-plates.txt: ...", up to the end of the code block it stands in.
std::string DocumentedExample() {
    const std::string page = ReadBytes(std::string(REFLASH_SOURCE_DIR) + "/docs/hardware.md");
    const std::size_t begin = page.find("\n# virtual-plates.txt: ");
    if (begin == std::string::npos)
        return {};
    const std::size_t end = page.find("\n```", begin);
    return end == std::string::npos ? std::string() : page.substr(begin + 1, end - begin);
}

class PlatesFileExampleTest : public ::testing::Test {
protected:
    PlatesFileExampleTest() {
        D2XXUnit::Start();
        zgen15::Start();
    }
    ~PlatesFileExampleTest() override { zgen15::Start(); }

    std::string PlatesPath() const { return (folder_ / DropInPlates::kFileName).string(); }

    // The "Raz " clicks of one run of the program on the plates of `plates`.
    std::vector<std::string> Clicks(DropInPlates& plates, int clicks) {
        const ScopedPorts ports({&clock_, &shell_, &plates.Bus(), nullptr});
        FakeView view;
        TfmReflash form(view);
        std::vector<std::string> lines;
        for (int i = 0; i < clicks; ++i) {
            plates.BeforeSearch();
            form.btRazClick();
            lines.insert(lines.end(), view.memo.begin(), view.memo.end());
        }
        return lines;
    }

    TempFolder folder_;
    VirtualClock clock_;
    RecordingShell shell_;
};

TEST_F(PlatesFileExampleTest, TheDocumentedExampleGivesMinus1Minus2Minus4Then1) {
    const std::string example = DocumentedExample();
    ASSERT_THAT(example, HasSubstr("[plate]"));
    WriteBytes(folder_ / DropInPlates::kFileName, example);
    for (int run = 1; run <= 2; ++run) { // the same again at the program's next start
        SCOPED_TRACE("run " + std::to_string(run));
        DropInPlates plates(PlatesPath(), clock_);
        ASSERT_THAT(plates.Problems(), ElementsAre());
        EXPECT_THAT(Clicks(plates, 5), ElementsAre("ret code -1", "ret code -2", "ret code -4",
                                                   "ret code 1", "ret code 1"));
        ASSERT_EQ(plates.Plates().size(), 1u);
        EXPECT_EQ(plates.Plates()[0]->EepromByte(16), 3);
    }
}

TEST_F(PlatesFileExampleTest, AFileThatDescribesNoPlateSaysSo) {
    for (const char* text : {"", "\n\n", "# only a comment\n"}) {
        SCOPED_TRACE(std::string("file: [") + text + "]");
        WriteBytes(folder_ / DropInPlates::kFileName, text);
        std::vector<std::string> reported;
        DropInPlates plates(PlatesPath(), clock_,
                            [&](const std::string& line) { reported.push_back(line); });
        EXPECT_THAT(reported, ElementsAre(PlatesPath() + ": describes no plate; no virtual plate "
                                                         "is offered"));
        EXPECT_EQ(plates.Problems(), reported);
        EXPECT_TRUE(plates.Plates().empty());
        EXPECT_THAT(Clicks(plates, 1), ElementsAre("ret code -3"));
        EXPECT_EQ(ReadBytes(folder_ / DropInPlates::kFileName), text); // left as it was
    }
}

} // namespace
} // namespace reflash
