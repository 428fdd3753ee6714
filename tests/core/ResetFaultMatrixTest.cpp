// The reset command against a plate that fails at each library call of its road in turn:
// unplugged, or fallen silent, just before call k, for every k from the first FT_ListDevices to
// the last FT_Close of a successful run. Each run must end with a code the memo documents,
// within bounded virtual time, with the connection, its reader and the device let go of, and
// the next click after the plate is back must work.
#include "app/TfmReflash.h"
#include "bridge/D2XXUnit.h"
#include "bridge/zgen15.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "support/CallCountingD2xx.h"
#include "support/FakeView.h"
#include "virtual/VirtualBridgeBus.h"
#include "virtual/VirtualBridgePlate.h"
#include "virtual/VirtualClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace reflash {
namespace {

using std::chrono::milliseconds;

// The longest a run can take. A fault lasts for the rest of the run: after a silence every wait
// runs out, after an unplug every call fails at once. So the longest run is that of a plate
// that falls silent once it has been found: the search as without a fault (the drain pause 200,
// the link pause 400, the identity read's pause 200, its answer at once), identification with
// every wait run out (two register reads of 150, the pause 200, three matrix-size reads of a
// 200 pause, a 450 allowance and a 200 retry pause), then ClosePlate's pause of 100 (a plate not
// identified gets no stop frame). A search that runs out takes less: 200 + 400 and two identity
// checks of 200 + 450 + 100. On top, 50 ms: every poll of a wait moves the virtual clock by its
// 1 ms tick step, so a wait outlasts its allowance by a step or two, and answers take a few ms.
constexpr milliseconds kSearchAnswered{200 + 400 + 200};
constexpr milliseconds kIdentificationRunOut{2 * 150 + 200 + 3 * (200 + 450 + 200)};
constexpr milliseconds kCloseUnidentified{100};
constexpr milliseconds kSearchRunOut{200 + 400 + 2 * (200 + 450 + 100)};
constexpr milliseconds kRunBound =
    std::max(kSearchRunOut, kSearchAnswered + kIdentificationRunOut + kCloseUnidentified) +
    milliseconds(50);

// The error boxes the bridge access layer can show against the virtual bus: an operation's
// label with the text of a status the bus gives (unknown handle, no device, already open, I/O
// error on an unplugged device).
std::set<std::string> KnownBoxTexts() {
    const char* labels[] = {"GetFTDeviceCount",
                            "FT_Open",
                            "FT_Close",
                            "FT_Read",
                            "FT_Write",
                            "FT_SetBaudRate",
                            "FT_SetDataCharacteristics",
                            "FT_SetFlowControl",
                            "FT_Purge RX",
                            "FT_Purge TX",
                            "FT_GetQueueStatus",
                            "FT_GetDeviceInfo "};
    const char* statuses[] = {" - Invalid handle...", " - Device not found...",
                              " - Device not opened...", " - General IO error..."};
    std::set<std::string> texts;
    for (const char* label : labels)
        for (const char* status : statuses)
            texts.insert(std::string(label) + status);
    return texts;
}

enum class Fault { Unplug, Silence };

// One fresh program with one FT-X plate of card type 88 behind the counting port.
struct Bench {
    Bench() {
        D2XXUnit::Start();
        zgen15::Start();
    }
    ~Bench() { zgen15::Start(); }

    struct Run {
        std::vector<std::string> memo;
        int code = 0; // parsed from the memo's one line; 0 when the memo is not that line
        VirtualDuration duration{};
    };

    Run Click(int value) {
        view.position = value;
        const VirtualDuration start = clock.Now();
        form.btRazClick();
        Run run{view.memo, 0, clock.Now() - start};
        const std::string prefix = "ret code ";
        if (run.memo.size() == 1 && run.memo[0].rfind(prefix, 0) == 0)
            run.code = std::stoi(run.memo[0].substr(prefix.size()));
        return run;
    }

    // Puts the fault in place just before library call `k` of the next run.
    void FaultAt(Fault fault, uint32_t k) {
        port.beforeCall = [this, fault, k](uint32_t call) {
            if (call == k && fault == Fault::Unplug)
                bus.Unplug(attached.device);
            if (call == k && fault == Fault::Silence)
                attached.plate->SetSilent(true);
            // The access layer shows dialogs only until the first StartPlate, whose device
            // count is the run's second FT_ListDevices.
            if (port.ListCalls() == 2 && boxesAtStart < 0)
                boxesAtStart = static_cast<int>(shell.ErrorBoxes().size());
        };
    }

    void Heal(Fault fault) {
        port.beforeCall = nullptr;
        if (fault == Fault::Unplug)
            bus.Replug(attached.device);
        else
            attached.plate->SetSilent(false);
    }

    uint8_t Cell() const { return attached.plate->EepromByte(plate_eeprom::kResetCell); }

    // Handles that FT_Open gave out and that were neither closed (FT_Close with 0) nor found dead
    // (a call on them gave 4: the device was unplugged, and the handle never works again). A dead
    // handle need not be closed: ClosePlate leaves a device that no longer answers as it is.
    std::vector<FtHandle> AbandonedHandles() const {
        std::map<FtHandle, bool> released;
        for (const auto& call : bus.Calls()) {
            if (call.call == VirtualBridgeCall::Open) {
                if (call.status == FT_OK)
                    released[call.handle] = false;
                continue;
            }
            const auto it = released.find(call.handle);
            if (it == released.end())
                continue;
            if ((call.call == VirtualBridgeCall::Close && call.status == FT_OK) ||
                call.status == FT_IO_ERROR)
                it->second = true;
        }
        std::vector<FtHandle> abandoned;
        for (const auto& [handle, done] : released)
            if (!done)
                abandoned.push_back(handle);
        return abandoned;
    }

    // Library calls that failed before StartPlate's device count (all of them when the run
    // never got there).
    size_t FailedCallsBeforeStart() const {
        size_t failed = 0;
        int lists = 0;
        for (const auto& call : bus.Calls()) {
            if (call.call == VirtualBridgeCall::ListDevices && ++lists == 2)
                break;
            failed += call.status != FT_OK;
        }
        return failed;
    }

    VirtualClock clock;
    RecordingShell shell;
    VirtualBridgeBus bus{clock};
    CallCountingD2xx port{bus};
    ScopedPorts ports{{&clock, &shell, &port, nullptr}};
    AttachedVirtualBridgePlate attached = AttachVirtualBridgePlate(bus, MakeVirtualBridgePlate(88));
    FakeView view;
    TfmReflash form{view};
    int boxesAtStart = -1; // error boxes when StartPlate began; -1 until it does
};

class ResetFaultMatrixTest : public ::testing::Test {
protected:
    static constexpr int kValue = 7;     // written by the run under the fault
    static constexpr int kNextValue = 9; // written by the click after the plate is back

    // The calls of one fault-free run, by name, in order.
    static std::vector<std::string> Road() {
        Bench bench;
        const Bench::Run run = bench.Click(kValue);
        EXPECT_EQ(run.code, reset_code::kWritten);
        std::vector<std::string> names;
        for (const auto& call : bench.bus.Calls())
            names.push_back(VirtualBridgeCallName(call.call));
        EXPECT_EQ(names.size(), bench.port.Calls());
        return names;
    }

    // One run with the fault put in place just before call k, its checks, and the click after
    // the plate is back. Returns the run's code.
    static int RunWithFaultAt(Fault fault, uint32_t k) {
        const std::set<std::string> knownBoxes = KnownBoxTexts();
        const std::set<int> documented = {reset_code::kWritten, reset_code::kNotIdentified,
                                          reset_code::kIdentityReadFailed,
                                          reset_code::kNoPlateFound, reset_code::kWriteFailed};
        Bench bench;
        bench.FaultAt(fault, k);
        const Bench::Run run = bench.Click(kValue);

        EXPECT_EQ(run.memo.size(), 1u);
        EXPECT_TRUE(documented.count(run.code)) << ::testing::PrintToString(run.memo);
        // 1 only with the value in the cell; the value in the cell only once the write
        // frame reached the plate (its answer may still have been lost: -4).
        if (run.code == reset_code::kWritten) {
            EXPECT_EQ(bench.Cell(), kValue);
        }
        if (bench.Cell() == kValue) {
            EXPECT_TRUE(run.code == reset_code::kWritten || run.code == reset_code::kWriteFailed)
                << run.code;
        }
        EXPECT_LE(run.duration, kRunBound);

        // Nothing of the run outlives it.
        EXPECT_EQ(ActiveZgen15, nullptr);
        EXPECT_EQ(BridgeReaderThread, nullptr);
        EXPECT_FALSE(bench.bus.IsOpen(bench.attached.device));
        EXPECT_TRUE(bench.AbandonedHandles().empty());
        EXPECT_FALSE(bench.form.Busy());
        EXPECT_TRUE(bench.view.razEnabled);

        // Boxes: dialogs stay on until StartPlate switches them off, so a run that fails while
        // finding the plate shows one box per failing call (up to ten, for a plate pulled just
        // after its open); none once StartPlate has begun, and only the access layer's texts.
        const auto boxes = bench.shell.ErrorBoxes();
        for (const auto& box : boxes) {
            EXPECT_TRUE(knownBoxes.count(box.text)) << box.text;
            EXPECT_EQ(box.caption, "Erreur");
        }
        if (bench.boxesAtStart >= 0) {
            EXPECT_EQ(static_cast<int>(boxes.size()), bench.boxesAtStart);
        }
        EXPECT_LE(boxes.size(), bench.FailedCallsBeforeStart());

        // The plate back: the next click works.
        bench.Heal(fault);
        const Bench::Run next = bench.Click(kNextValue);
        EXPECT_EQ(next.memo, std::vector<std::string>{"ret code 1"});
        EXPECT_EQ(bench.Cell(), kNextValue);
        EXPECT_FALSE(bench.bus.IsOpen(bench.attached.device));
        EXPECT_TRUE(bench.AbandonedHandles().empty());
        EXPECT_EQ(ActiveZgen15, nullptr);
        EXPECT_EQ(bench.shell.ErrorBoxes().size(), boxes.size());
        return run.code;
    }

    // Runs the command once per call of the road with the fault put in place at that call, and
    // returns the code of each run, by k.
    static std::map<uint32_t, int> Matrix(Fault fault) {
        const std::vector<std::string> road = Road();
        EXPECT_FALSE(road.empty());
        if (road.empty())
            return {};
        EXPECT_EQ(road.front(), "FT_ListDevices");
        EXPECT_EQ(road.back(), "FT_Close");

        std::map<uint32_t, int> codes;
        for (uint32_t k = 1; k <= road.size(); ++k) {
            SCOPED_TRACE("fault at call " + std::to_string(k) + " (" + road[k - 1] + ")");
            codes[k] = RunWithFaultAt(fault, k);
        }
        return codes;
    }

    // From which call of the road a fault gives which code: each stage runs from its first call
    // to the next stage's, named so that a change of the road shows here first.
    struct Stage {
        uint32_t firstCall;
        const char* callName; // that call's name on the road
        int code;
    };

    // Every call's code is the one of the stage it falls in.
    static void ExpectStages(const std::map<uint32_t, int>& codes,
                             const std::vector<Stage>& stages) {
        const std::vector<std::string> road = Road();
        ASSERT_EQ(road.size(), 52u);
        ASSERT_EQ(codes.size(), road.size());
        std::string table;
        for (const auto& [k, code] : codes)
            table += std::to_string(k) + ":" + std::to_string(code) + " ";
        ::testing::Test::RecordProperty("codes", table);
        for (const Stage& stage : stages)
            EXPECT_EQ(road.at(stage.firstCall - 1), stage.callName) << "call " << stage.firstCall;
        for (const auto& [k, code] : codes) {
            std::size_t s = 0;
            while (s + 1 < stages.size() && stages[s + 1].firstCall <= k)
                ++s;
            EXPECT_EQ(code, stages[s].code) << "fault at call " << k << " (" << road[k - 1] << ")";
        }
    }
};

// The road of a successful run, by call: 1-13 the search (the device count, the open, its type,
// the drain, the link, the identity read 10 with its wait and its read, the close), 14-33
// StartPlate (count, open, link, drains, the two register reads and the matrix-size read, each a
// write, its wait and a read), 34-39 the command's identity read (drain, write, wait, read),
// 40-43 the cell write (write, wait, read), 44-52 ClosePlate (the device check, the stop frame
// and its wait, the drain, the close).
//
// Unplugged, the plate fails every call from k on at once, so the stage that call k belongs to
// is the one that fails. The search's close (13) comes after its match: the plate was found, and
// it is StartPlate that fails (-1). A plate that is gone once the write has been answered (44)
// still got the value, and the close leaves a device that no longer answers as it is (1).
TEST_F(ResetFaultMatrixTest, APlateUnpluggedAtAnyCallEndsTheRunCleanlyAndWorksOncePluggedBack) {
    ExpectStages(Matrix(Fault::Unplug), {{1, "FT_ListDevices", reset_code::kNoPlateFound},
                                         {13, "FT_Close", reset_code::kNotIdentified},
                                         {34, "FT_Purge", reset_code::kIdentityReadFailed},
                                         {40, "FT_Write", reset_code::kWriteFailed},
                                         {44, "FT_GetDeviceInfo", reset_code::kWritten}});
}

// Fallen silent, the plate answers no frame sent from k on, but an answer already queued is
// still read and every call still succeeds. So each stage's last call, the read of an answer
// that its wait has seen complete, belongs to the next stage: silence there changes nothing for
// that stage. Each boundary comes one call earlier than with the plate unplugged.
TEST_F(ResetFaultMatrixTest, APlateFallenSilentAtAnyCallEndsTheRunCleanlyAndWorksOnceBack) {
    ExpectStages(Matrix(Fault::Silence), {{1, "FT_ListDevices", reset_code::kNoPlateFound},
                                          {12, "FT_Read", reset_code::kNotIdentified},
                                          {33, "FT_Read", reset_code::kIdentityReadFailed},
                                          {39, "FT_Read", reset_code::kWriteFailed},
                                          {43, "FT_Read", reset_code::kWritten}});
}

} // namespace
} // namespace reflash
