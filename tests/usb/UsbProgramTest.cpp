// The real Linux program end to end on an emulated chip: the built reflash (Qt, offscreen), run
// as a process of its own from a folder with nothing beside it, so that neither the drop-in
// library nor the maker's library is reachable and it chooses libftdi1; a preloaded test-only
// library clicks "Raz " in its window. Its libusb reaches the emulated chip through umockdev,
// whose ioctls this test process serves.
#include "UsbTestBed.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualClock.h"

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace reflash::usbtest {
namespace {

using reflash::test::ReadBytes;
using reflash::test::TempFolder;
using ::testing::ElementsAre;

struct ProgramRun {
    int exitStatus = -1;
    // The clicker's report: "memo: ..." per click, "box: ..." per message box.
    std::vector<std::string> report;
    std::string diagnostics; // the program's standard error
};

// Runs the built program from its own folder with the clicker preloaded; `clicks` are the values
// it types before each click.
ProgramRun RunProgram(const std::string& clicks) {
    TempFolder folder;
    const std::filesystem::path program = folder / "reflash";
    std::filesystem::copy_file(REFLASH_PROGRAM, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    const std::filesystem::path report = folder / "report.txt";
    const std::filesystem::path errors = folder / "stderr.txt";

    // This process's environment (UMOCKDEV_DIR among it: the test bed), without anything that
    // would show the program another bridge library, with umockdev's library and the clicker
    // preloaded. AddressSanitizer, in a sanitized build, is told not to insist on coming first.
    test::ChildOptions options;
    std::string asan = "verify_asan_link_order=0";
    for (const std::string& entry : test::ThisEnvironment()) {
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "LD_PRELOAD" || name == "LD_LIBRARY_PATH" || name == "QT_QPA_PLATFORM" ||
            name.rfind("REFLASH_", 0) == 0)
            continue;
        if (name == "ASAN_OPTIONS") {
            asan = entry.substr(name.size() + 1) + ":" + asan;
            continue;
        }
        options.environment.push_back(entry);
    }
    options.environment.push_back("LD_PRELOAD=libumockdev-preload.so.0:" +
                                  std::string(REFLASH_RAZ_CLICKER));
    options.environment.push_back("ASAN_OPTIONS=" + asan);
    options.environment.push_back("QT_QPA_PLATFORM=offscreen");
    options.environment.push_back("REFLASH_CLICKS=" + clicks);
    options.environment.push_back("REFLASH_CLICK_REPORT=" + report.string());
    options.output = errors;
    options.errors = errors;

    ProgramRun run;
    test::ChildProcess child(program, options);
    if (!child.Started()) {
        ADD_FAILURE() << child.Failure();
        return run;
    }
    // A guard against a program that never ends, not a measure of it.
    std::optional<int> status = child.WaitForExit(test::In(std::chrono::minutes(2)));
    if (!status) {
        child.Kill();
        status = child.WaitForExit(test::In(std::chrono::seconds(0)));
        ADD_FAILURE() << "the program did not end";
    }
    run.exitStatus = status.value_or(-1);
    std::istringstream lines(ReadBytes(report));
    for (std::string line; std::getline(lines, line);)
        run.report.push_back(line);
    run.diagnostics = ReadBytes(errors);
    return run;
}

class UsbProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The program must not find the maker's library on this machine's library path.
        if (void* library = dlopen("libftd2xx.so", RTLD_NOW | RTLD_LOCAL)) {
            dlclose(library);
            FAIL() << "a libftd2xx.so is installed here: the program would not choose libftdi1";
        }
    }

    VirtualClock clock_;
    UsbTestBed bed_{clock_};
};

TEST_F(UsbProgramTest, TheProgramOnAnEmulatedChipShowsRetCode1) {
    const PluggedPlate plugged = bed_.PlugPlate(MakeVirtualBridgePlate(88));
    const ProgramRun run = RunProgram("7,9");
    EXPECT_EQ(run.exitStatus, 0) << run.diagnostics;
    EXPECT_THAT(run.report, ElementsAre("memo: ret code 1", "memo: ret code 1")) << run.diagnostics;
    EXPECT_EQ(plugged.plate->EepromByte(plate_eeprom::kResetCell), 9);
    // Through libftdi1 and libusb: the program opened the chip's node and set the plate's link.
    const ChipTraffic traffic = plugged.chip->Traffic();
    EXPECT_GT(traffic.clientsOpened, 0u);
    EXPECT_EQ(plugged.chip->Link().baud, 2'000'000u);
    EXPECT_EQ(traffic.discardedUrbs, 0u);
    EXPECT_EQ(plugged.chip->WaitUntilClosed(), 0);
}

TEST_F(UsbProgramTest, WithoutAPlateTheProgramShowsRetCodeMinus3) {
    ChipOptions cable;
    cable.serial = "FT5CABLE";
    EmulatedBridgeChip& chip = bed_.Plug(cable); // nothing answers behind it
    const ProgramRun run = RunProgram("7");
    EXPECT_EQ(run.exitStatus, 0) << run.diagnostics;
    EXPECT_THAT(run.report, ElementsAre("memo: ret code -3")) << run.diagnostics;
    EXPECT_GT(chip.Traffic().bytesToPlate, 0u);
    EXPECT_EQ(chip.WaitUntilClosed(), 0);
}

} // namespace
} // namespace reflash::usbtest
