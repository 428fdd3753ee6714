/*
 * Checks how driver plates are counted, searched by type code and opened, and which control
 * requests reach them, by running the module against a simulated host that logs its calls. The
 * module works through installed ports and through two globals, the selected index and the
 * interface class, so a test puts its ports in place first and then compares return values with
 * the host's call log, the debug lines and the recorded sleeps. Time is virtual: pauses of up to
 * two seconds are asserted exactly and cost nothing. Many table-driven tests build a new host per
 * case and install it over the fixture's ports, so one case's calls don't leak into the next.
 */
#include "driverplate/DriverPlateDiscovery.h"
#include "platform/NoDriverPlateHost.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "support/Bytes.h"
#include "virtual/VirtualClock.h"
#include "virtual/VirtualDriverPlate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace reflash {
namespace {

using Kind = VirtualDriverPlateCall::Kind;
using test::Bytes;
using Lines = std::vector<std::string>;
using Sleeps = std::vector<uint32_t>;
using std::chrono::milliseconds;

constexpr DriverPlateHandle kInvalid = DriverPlateHost::kInvalidHandle;

// Ports on the virtual clock, a recording shell and a host of virtual driver plates; the
// discovery module at its start-up state. Every test ends with every device set released.
class DriverPlateDiscoveryTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the ports are already installed when Start
    // is called. The host needs the clock to stamp its calls with the virtual time.
    DriverPlateDiscoveryTest() {
        host.SetClock(&clock);
        DriverPlateDiscovery::Start();
    }
    // Only the fixture's own host is checked here. A test that builds a local host has to check
    // that one itself.
    ~DriverPlateDiscoveryTest() override {
        EXPECT_EQ(host.OpenDeviceSets(), 0);
        // The selected index and class are globals that outlive the fixture. Some tests change the
        // index to 1 or 5, and without this reset the next test could begin with that value.
        DriverPlateDiscovery::Start();
    }

    // Plates of the given type codes, one per character.
    void AddPlates(const std::string& types) {
        // The character's own code is the type code: "CAT" gives plate 0 type 67, plate 1 type 65
        // and plate 2 type 84.
        for (char type : types)
            host.AddPlate(VirtualDriverPlate::OfType(static_cast<uint8_t>(type)));
    }
    std::string Pipe(int plate, int pipe) {
        return host.Plate(plate).path + (pipe == 0 ? "\\PIPE0" : "\\PIPE1");
    }
    // Failed opens are logged too, so this lists attempts in order, not only the pipes that
    // opened.
    std::vector<std::string> OpenedPaths() const {
        std::vector<std::string> paths;
        for (const VirtualDriverPlateCall& call : host.Calls(Kind::Open))
            paths.push_back(call.path);
        return paths;
    }
    std::vector<VirtualDriverPlateCall> Requests() const { return host.Calls(Kind::Control); }

    VirtualClock clock;
    RecordingShell shell;
    VirtualDriverPlateHost host;
    // Declared last because it points at the three members above: it is built after them and
    // destroyed before them.
    ScopedPorts ports{Ports{.clock = &clock, .shell = &shell, .driverPlates = &host}};
};

// A control call as the host must have seen it.
struct ExpectedRequest {
    DriverPlateHandle handle;
    uint32_t code;
    Bytes record;
    uint32_t outputLength;
};

void ExpectRequests(const std::vector<VirtualDriverPlateCall>& calls,
                    const std::vector<ExpectedRequest>& expected) {
    // A failed ASSERT leaves this helper but not the calling test. It is needed here because the
    // loop indexes both vectors with one counter.
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(calls[i].handle, expected[i].handle);
        EXPECT_EQ(calls[i].code, expected[i].code);
        EXPECT_EQ(calls[i].input, expected[i].record);
        EXPECT_EQ(calls[i].outputLength, expected[i].outputLength);
        // A request that only sends data passes its record as the output buffer.
        EXPECT_EQ(calls[i].outputIsInput, expected[i].code == 0x222014);
    }
}

// Request 4 reads the EEPROM and its third word is the address, so this asks for the bytes from
// address 8 on. The search expects 8 of them.
const Bytes kIdentityRecord = {4, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0};
const Bytes kVersionsRecord = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Request 132 with value and index both 0, which is what DriverSendCommand(pipe, 0, 0, 0) sends.
const Bytes kCommandZeroRecord = {132, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST_F(DriverPlateDiscoveryTest, StartSelectsIndexZeroOfTheDriverPlateClass) {
    // Both globals are spoilt first. Otherwise the checks could pass on values left by the
    // constructor's own Start call.
    DriverPlateIndex = 5;
    DriverPlateInterfaceGuid = InterfaceGuid{};
    DriverPlateDiscovery::Start();
    EXPECT_EQ(DriverPlateIndex, 0);
    const InterfaceGuid expected = {
        0xA1155B78, 0xA32C, 0x11D1, {0x9A, 0xED, 0x00, 0xA0, 0xC9, 0x8B, 0xA6, 0x08}};
    EXPECT_EQ(DriverPlateInterfaceGuid, expected);
}

// The count doesn't stop at the first absent index: with 0 plates it still probes indices 0 to 16.
// With 20 plates the answer is capped at 17.
TEST_F(DriverPlateDiscoveryTest, CountTriesAllSeventeenIndicesOfOneSet) {
    const struct {
        int plates;
        int32_t count;
    } cases[] = {{0, 0}, {1, 1}, {16, 16}, {17, 17}, {20, 17}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plates);
        // A new host per case keeps the log to this one count, so the position of each call can be
        // checked.
        VirtualDriverPlateHost plates;
        for (int i = 0; i < c.plates; ++i)
            plates.AddPlate(VirtualDriverPlate::OfType('T'));
        ScopedPorts scoped(Ports{.clock = &clock, .shell = &shell, .driverPlates = &plates});

        EXPECT_EQ(CountDriverPlates(), c.count);

        const auto calls = plates.Calls();
        // One call opens the set, 17 probe it and one closes it: 19 whatever the number of plates.
        ASSERT_EQ(calls.size(), 19u);
        EXPECT_EQ(calls.front().kind, Kind::OpenDeviceSet);
        EXPECT_EQ(calls.front().cls, kDriverPlateClass);
        for (uint32_t i = 0; i < 17; ++i) {
            EXPECT_EQ(calls[i + 1].kind, Kind::DevicePresent);
            EXPECT_EQ(calls[i + 1].memberIndex, i);
            EXPECT_EQ(calls[i + 1].handle, calls.front().handle);
        }
        EXPECT_EQ(calls.back().kind, Kind::CloseDeviceSet);
        // The fixture's destructor doesn't look at this local host, so the release of the set is
        // confirmed here.
        EXPECT_TRUE(calls.back().ok);
    }
}

TEST_F(DriverPlateDiscoveryTest, FindLooksAtTheFirstSeventeenPlatesOnly) {
    // Type 'R' is 82, so no plate matches 84 and the search has to run to its limit. Plates 17 to
    // 19 must stay untouched.
    AddPlates(std::string(20, 'R'));

    EXPECT_EQ(FindDriverPlate(84), -1);

    Lines lines;
    std::vector<std::string> paths;
    for (int i = 0; i < 17; ++i) {
        // The debug line gives the wanted code first and the code found second.
        lines.push_back("dev #" + std::to_string(i) + " 84/82");
        paths.push_back(Pipe(i, 0));
    }
    EXPECT_EQ(shell.DebugLines(), lines);
    EXPECT_EQ(OpenedPaths(), paths);
    // Round brackets matter: Sleeps(17, 100) is seventeen pauses of 100 ms, while braces would
    // make a list of the two numbers 17 and 100. The pauses are the settling time after each
    // successful open.
    EXPECT_EQ(clock.Sleeps(), Sleeps(17, 100));
    EXPECT_EQ(host.OpenHandles(), 0);
}

// The wanted code must equal the plate's, except that 65 also accepts 67. Each mismatch logs a
// "dev" line and an exact match logs "trouve", but the accepted 67 logs nothing. For 84 among
// "CAT", plates 0 and 1 are logged as mismatches and plate 2 is found.
TEST_F(DriverPlateDiscoveryTest, FindComparesTheIdentityTypeCode) {
    const struct {
        int32_t wanted;
        std::string plates;
        int32_t found;
        Lines lines;
    } cases[] = {
        {65, "C", 0, {}}, // 'A' accepts 'C', silently
        {65, "A", 0, {"trouve dev numero: 0"}},
        {65, "TC", 1, {"dev #0 65/84"}},
        {84, "CAT", 2, {"dev #0 84/67", "dev #1 84/65", "trouve dev numero: 2"}},
        {84, "R", -1, {"dev #0 84/82"}},
        {67, "A", -1, {"dev #0 67/65"}}, // not the other way round
        {84, "TT", 0, {"trouve dev numero: 0"}},
        {84, "", -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.wanted) + " among '" + c.plates + "'");
        VirtualDriverPlateHost plates;
        for (char type : c.plates)
            plates.AddPlate(VirtualDriverPlate::OfType(static_cast<uint8_t>(type)));
        RecordingShell messages;
        ScopedPorts scoped(Ports{.clock = &clock, .shell = &messages, .driverPlates = &plates});

        EXPECT_EQ(FindDriverPlate(c.wanted), c.found);

        EXPECT_EQ(messages.DebugLines(), c.lines);
        // The search stops at the first match; every candidate was opened once and closed.
        const std::size_t looked =
            c.found < 0 ? c.plates.size() : static_cast<std::size_t>(c.found) + 1;
        EXPECT_EQ(plates.Calls(Kind::Open).size(), looked);
        EXPECT_EQ(plates.Calls(Kind::Close).size(), looked);
        EXPECT_EQ(plates.OpenHandles(), 0);
        // The search identifies a plate from a single EEPROM read and sends nothing else, so
        // looking for a plate changes nothing on it.
        for (const VirtualDriverPlateCall& request : plates.Calls(Kind::Control)) {
            EXPECT_EQ(request.code, 0x222018u);
            EXPECT_EQ(request.input, kIdentityRecord);
            EXPECT_EQ(request.outputLength, 8u);
        }
    }
}

TEST_F(DriverPlateDiscoveryTest, FindSkipsAPlateWhoseIdentityReadFailsWithoutAMessage) {
    AddPlates("TT");
    // The identity read is request 4, so rejecting that number makes plate 0 open normally but
    // fail to identify itself.
    host.Update(0, [](VirtualDriverPlate& plate) { plate.rejectedRequests = {4}; });

    // Both plates have the wanted type, so an answer of 1 can only come from skipping plate 0.
    EXPECT_EQ(FindDriverPlate(84), 1);

    EXPECT_EQ(shell.DebugLines(), Lines{"trouve dev numero: 1"});
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].ok);
    EXPECT_EQ(requests[0].plate, 0);
    EXPECT_EQ(requests[1].plate, 1);
    // The plate that did not answer was closed all the same.
    const auto closes = host.Calls(Kind::Close);
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_EQ(closes[0].handle, requests[0].handle);
    EXPECT_TRUE(closes[0].ok);
    EXPECT_EQ(host.OpenHandles(), 0);
}

// A pipe gets two tries in all. One failure is survived and plate 0 is found, while two failures
// or a permanent one move the search on to plate 1 without a message.
TEST_F(DriverPlateDiscoveryTest, FindTriesAPipeOnceMoreAfter100MsThenSkipsThePlate) {
    const struct {
        // How many opens of PIPE0 fail before one works; -1 makes them fail for good.
        int failures;
        int32_t found;
        std::vector<int> opened; // plates whose PIPE0 open was tried, in order
    } cases[] = {
        {1, 0, {0, 0}},
        {2, 1, {0, 0, 1}},
        {-1, 1, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        VirtualClock time;
        VirtualDriverPlateHost plates;
        // The host stamps its calls from this clock, and the time differences below rely on those
        // stamps.
        plates.SetClock(&time);
        VirtualDriverPlate stubborn = VirtualDriverPlate::OfType('T');
        stubborn.openFailures[0] = c.failures;
        plates.AddPlate(stubborn);
        plates.AddPlate(VirtualDriverPlate::OfType('T'));
        RecordingShell messages;
        ScopedPorts scoped(Ports{.clock = &time, .shell = &messages, .driverPlates = &plates});

        EXPECT_EQ(FindDriverPlate(84), c.found);

        EXPECT_EQ(messages.DebugLines(), Lines{"trouve dev numero: " + std::to_string(c.found)});
        const auto opens = plates.Calls(Kind::Open);
        // Stops the test before opens[1] is read below if fewer attempts were made than expected.
        ASSERT_EQ(opens.size(), c.opened.size());
        for (std::size_t i = 0; i < opens.size(); ++i)
            EXPECT_EQ(opens[i].plate, c.opened[i]);
        EXPECT_FALSE(opens[0].ok);
        EXPECT_EQ(opens[1].at - opens[0].at, milliseconds(100));
        // The identity read follows the successful open after the settling pause.
        const auto requests = plates.Calls(Kind::Control);
        ASSERT_EQ(requests.size(), 1u);
        // Measured from the last open, because that is the one that succeeded in all three cases.
        EXPECT_EQ(requests[0].at - opens.back().at, milliseconds(DriverPlateSettleMs));
        // The pauses are the same in each case, for different reasons. One is the wait before the
        // second try; the other is the settling time after the open that worked, on plate 0 or on
        // plate 1. Giving up on plate 0 adds no further pause.
        EXPECT_EQ(time.Sleeps(), (Sleeps{100, 100}));
        EXPECT_EQ(plates.OpenHandles(), 0);
    }
}

// The call logs its start and the plate count, opens both pipes of the selected plate, waits 2000
// ms, reads the versions on pipe 1, waits 500 ms and sends command zero on pipe 0.
TEST_F(DriverPlateDiscoveryTest,
       OpenPipesOpensTheSelectedPlateReadsItsVersionsAndSendsCommandZero) {
    AddPlates("TT");
    // Selecting the second of two equal plates shows that the global index decides which one is
    // opened, not the first plate present.
    DriverPlateIndex = 1;
    const VirtualDuration start = clock.Now();
    DriverPlateHandle pipe0 = 0;
    DriverPlateHandle pipe1 = 0;

    EXPECT_EQ(OpenDriverPlatePipes(pipe0, pipe1), 1);

    EXPECT_EQ(OpenedPaths(), (std::vector<std::string>{Pipe(1, 0), Pipe(1, 1)}));
    const auto opens = host.Calls(Kind::Open);
    EXPECT_EQ(pipe0, opens[0].handle);
    EXPECT_EQ(pipe1, opens[1].handle);
    EXPECT_FALSE(opens[0].overlapped || opens[1].overlapped);
    EXPECT_EQ(shell.DebugLines(), (Lines{"Start init orvella", "CountPlateForm 2"}));
    const auto requests = Requests();
    // The two requests use different pipes: the read goes out on pipe 1 and the command on pipe 0.
    ExpectRequests(requests, {{pipe1, 0x222018, kVersionsRecord, 8},
                              {pipe0, 0x222014, kCommandZeroRecord, 0}});
    EXPECT_EQ(requests[0].at - start, milliseconds(2000));
    EXPECT_EQ(requests[1].at - requests[0].at, milliseconds(500));
    // The pipes are the caller's.
    EXPECT_EQ(host.OpenHandles(), 2);
    host.Close(pipe0);
    host.Close(pipe1);
}

// The result is 1 only if the version request on pipe 1 succeeds. A missing PIPE0 still gives 1,
// so a caller can't take 1 as proof that both handles are valid.
TEST_F(DriverPlateDiscoveryTest, OpenPipesReportsOnlyWhatPipe1Gave) {
    struct Case {
        const char* name;
        int plates;
        std::function<void(VirtualDriverPlate&)> fault;
        int32_t result;
        bool pipe0Opens;
        bool pipe1Opens;
        std::vector<uint32_t> requests; // request numbers sent, in order
        std::vector<bool> accepted;
        Sleeps sleeps;
    };
    // Pipe 1 also decides what is sent. If it doesn't open, neither request goes out and the 500
    // ms pause is left out. If it opens but the version request is rejected, command zero is still
    // sent. With PIPE0 missing, the command is tried on the invalid handle and refused.
    const Case cases[] = {
        {"version request rejected",
         1,
         [](VirtualDriverPlate& p) { p.rejectedRequests = {1}; },
         -1,
         true,
         true,
         {1, 132},
         {false, true},
         {2000, 500}},
        {"PIPE1 does not open",
         1,
         [](VirtualDriverPlate& p) { p.openFailures[1] = -1; },
         -1,
         true,
         false,
         {},
         {},
         {2000}},
        {"PIPE0 does not open",
         1,
         [](VirtualDriverPlate& p) { p.openFailures[0] = -1; },
         1,
         false,
         true,
         {1, 132},
         {true, false},
         {2000, 500}},
        {"no plate", 0, nullptr, -1, false, false, {}, {}, {2000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock time;
        VirtualDriverPlateHost plates;
        RecordingShell messages;
        // The "no plate" case has an empty fault function, and calling that would throw, so the
        // fault is applied only when there is a plate.
        if (c.plates > 0) {
            VirtualDriverPlate plate = VirtualDriverPlate::OfType('T');
            c.fault(plate);
            plates.AddPlate(plate);
        }
        ScopedPorts scoped(Ports{.clock = &time, .shell = &messages, .driverPlates = &plates});
        DriverPlateHandle pipe0 = 0;
        DriverPlateHandle pipe1 = 0;

        EXPECT_EQ(OpenDriverPlatePipes(pipe0, pipe1), c.result);

        EXPECT_EQ(pipe0 != kInvalid, c.pipe0Opens);
        EXPECT_EQ(pipe1 != kInvalid, c.pipe1Opens);
        EXPECT_EQ(messages.DebugLines(),
                  (Lines{"Start init orvella", "CountPlateForm " + std::to_string(c.plates)}));
        const auto requests = plates.Calls(Kind::Control);
        ASSERT_EQ(requests.size(), c.requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].request, c.requests[i]);
            EXPECT_EQ(requests[i].ok, c.accepted[i]);
            // The version request goes to pipe 1, the command to pipe 0, whatever they are.
            EXPECT_EQ(requests[i].handle, c.requests[i] == 1 ? pipe1 : pipe0);
        }
        // No 100 ms pause shows up when a pipe fails to open, unlike in the search, which waits
        // before a second try.
        EXPECT_EQ(time.Sleeps(), c.sleeps);
        // A partial failure doesn't close the pipe that did open. It stays with the caller, who
        // has to release it.
        EXPECT_EQ(plates.OpenHandles(), int{c.pipe0Opens} + int{c.pipe1Opens});
        plates.Close(pipe0);
        plates.Close(pipe1);
    }
}

// Bytes go out in address order and the first rejection ends the write with false. Nothing is
// rolled back: with address 21 rejected, address 20 already holds 0x54 while 21 and 22 keep their
// old content. A count of 0 succeeds without a request.
TEST_F(DriverPlateDiscoveryTest, WriteEepromSendsOneRequestPerByteAndStopsAtARejectedOne) {
    const Bytes data = {0x54, 0x00, 0xFF};
    const struct {
        const char* name;
        uint16_t count;
        int rejectAddress; // -1: none
        bool result;
        // Requests sent, counting the rejected one: a rejection at address 21 gives 2.
        std::size_t sent;
        Bytes eeprom; // addresses 20 to 22 afterwards
    } cases[] = {
        {"nothing to write", 0, -1, true, 0, {0xEE, 0xEE, 0xEE}},
        {"three bytes", 3, -1, true, 3, {0x54, 0x00, 0xFF}},
        {"second byte rejected", 3, 21, false, 2, {0x54, 0xEE, 0xEE}},
        {"first byte rejected", 3, 20, false, 1, {0xEE, 0xEE, 0xEE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock time;
        VirtualDriverPlateHost plates;
        VirtualDriverPlate plate = VirtualDriverPlate::OfType('T');
        // A filler that differs from all three data bytes, so an address that was never written
        // can be told from one that was.
        plate.eeprom[20] = plate.eeprom[21] = plate.eeprom[22] = 0xEE;
        const int rejectAddress = c.rejectAddress;
        plate.rejectIf = [rejectAddress](uint32_t request, uint32_t, uint32_t index) {
            // The index of a write request is the EEPROM address. With rejectAddress -1 none of
            // the addresses 20 to 22 matches and every write passes.
            return request == 130 && static_cast<int>(index) == rejectAddress;
        };
        plates.AddPlate(plate);
        ScopedPorts scoped(Ports{.clock = &time, .shell = &shell, .driverPlates = &plates});
        const DriverPlateHandle pipe0 = OpenDriverPlatePipe("\\PIPE0", 0, 0);
        ASSERT_NE(pipe0, kInvalid);

        EXPECT_EQ(DriverWriteEeprom(pipe0, 20, c.count, data.data()), c.result);

        std::vector<ExpectedRequest> expected;
        for (uint8_t i = 0; i < c.sent; ++i)
            expected.push_back(
                {pipe0, 0x222014, {130, 0, 0, 0, data[i], 0, 0, 0, uint8_t(20 + i), 0, 0, 0}, 0});
        ExpectRequests(plates.Calls(Kind::Control), expected);
        // 100 ms after every byte sent, the rejected one included.
        EXPECT_EQ(time.Sleeps(), Sleeps(c.sent, 100));
        const Bytes eeprom = plates.Plate(0).eeprom;
        EXPECT_EQ(Bytes(eeprom.begin() + 20, eeprom.begin() + 23), c.eeprom);
        plates.Close(pipe0);
    }
    EXPECT_TRUE(shell.DebugLines().empty());
}

// An index past the last plate, a negative index and an unknown class all give an empty path
// rather than an error.
TEST_F(DriverPlateDiscoveryTest, AMissingInterfaceHasNoPathAndOpensNothing) {
    AddPlates("T");
    const InterfaceGuid otherClass = {0x12345678, 0, 0, {}};

    EXPECT_EQ(GetDriverPlatePath(DriverPlateInterfaceGuid, 0), host.Plate(0).path);
    EXPECT_EQ(GetDriverPlatePath(DriverPlateInterfaceGuid, 1), "");
    EXPECT_EQ(GetDriverPlatePath(DriverPlateInterfaceGuid, -1), "");
    EXPECT_EQ(GetDriverPlatePath(otherClass, 0), "");
    // The lookups above are logged as well. Clearing them leaves only the one made by the open
    // below.
    host.ClearCalls();

    // The path lookup finds nothing, so the function returns before it asks the host to open
    // anything.
    EXPECT_EQ(OpenDriverPlatePipe("\\PIPE0", 1, 0), kInvalid);
    EXPECT_TRUE(host.Calls(Kind::Open).empty());
    const auto paths = host.Calls(Kind::InterfacePath);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].memberIndex, 1u);
    EXPECT_EQ(paths[0].cls, kDriverPlateClass);
}

// The flag is compared as a whole value, not tested as a bit: 0x40000000 gives an overlapped pipe,
// while 0x40000001 and 0xFFFFFFFF contain that bit and do not.
TEST_F(DriverPlateDiscoveryTest, OpenPipeAppendsTheSuffixAndHonoursOnlyTheOverlappedFlag) {
    AddPlates("TT");
    const struct {
        const char* suffix;
        uint32_t flags;
        bool overlapped;
    } cases[] = {
        {"\\PIPE0", 0, false}, {"\\PIPE1", 0x40000000, true},  {"\\PIPE1", 0x40000001, false},
        {"\\PIPE0", 1, false}, {"\\PIPE0", 0xFFFFFFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // The host is shared by the cases, so the log is emptied to leave exactly one open per
        // case.
        host.ClearCalls();
        const DriverPlateHandle pipe = OpenDriverPlatePipe(c.suffix, 1, c.flags);
        ASSERT_NE(pipe, kInvalid);
        const auto opens = host.Calls(Kind::Open);
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].path, host.Plate(1).path + c.suffix);
        EXPECT_EQ(opens[0].overlapped, c.overlapped);
        host.Close(pipe);
    }
}

// The values have different bytes in each position so that a swapped order would show. The address
// 0x0102 must appear as 02 01, and the command's last two arguments 0xAB and 0xCD join into the
// index 0xABCD, sent as CD AB.
TEST_F(DriverPlateDiscoveryTest, EachRequestCarriesItsLittleEndianRecord) {
    VirtualDriverPlate plate = VirtualDriverPlate::OfType('T');
    // The read starts at address 258, which is beyond the 256 bytes a plate has by default.
    plate.eeprom.resize(300);
    plate.eeprom[0x102] = 0x11;
    plate.eeprom[0x103] = 0x22;
    plate.eeprom[0x104] = 0x33;
    plate.versions = {1, 2, 3, 4, 5, 6, 7, 8};
    plate.state = 0x0102;
    plate.imagesWaiting = 0x0304;
    // 300 is 0x012C and comes back as 2C 01 00 00; 70000 is 0x00011170 and comes back as 70 11 01
    // 00.
    plate.idleSizeInfo = 300;
    plate.idleSizeData = 70000;
    host.AddPlate(plate);
    const DriverPlateHandle pipe = OpenDriverPlatePipe("\\PIPE0", 0, 0);
    ASSERT_NE(pipe, kInvalid);

    uint8_t versions[8] = {};
    uint8_t status[4] = {};
    uint8_t eeprom[3] = {};
    uint8_t counters[8] = {};
    const uint8_t written = 0xAB;
    EXPECT_TRUE(DriverReadVersions(pipe, versions));
    EXPECT_TRUE(DriverReadStatus(pipe, status));
    // This has to come before the write below, which replaces the 0x22 at address 0x103. A read
    // fetches all its bytes in one request, whereas a write needs one request per byte.
    EXPECT_TRUE(DriverReadEeprom(pipe, 0x0102, 3, eeprom));
    EXPECT_TRUE(DriverReadCounters(pipe, counters));
    EXPECT_TRUE(DriverWriteEeprom(pipe, 0x0103, 1, &written));
    EXPECT_TRUE(DriverSendCommand(pipe, 0x11223344, 0xAB, 0xCD));

    ExpectRequests(
        Requests(),
        {
            {pipe, 0x222018, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
            {pipe, 0x222018, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4},
            {pipe, 0x222018, {4, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x01, 0, 0}, 3},
            {pipe, 0x222018, {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
            {pipe, 0x222014, {130, 0, 0, 0, 0xAB, 0, 0, 0, 0x03, 0x01, 0, 0}, 0},
            {pipe, 0x222014, {132, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0xCD, 0xAB, 0, 0}, 0},
        });
    EXPECT_EQ(Bytes(versions, versions + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // The state fills the first two bytes and the number of waiting images the last two, low byte
    // first in both.
    EXPECT_EQ(Bytes(status, status + 4), (Bytes{0x02, 0x01, 0x04, 0x03}));
    EXPECT_EQ(Bytes(eeprom, eeprom + 3), (Bytes{0x11, 0x22, 0x33}));
    EXPECT_EQ(Bytes(counters, counters + 8), (Bytes{0x2C, 0x01, 0, 0, 0x70, 0x11, 0x01, 0}));
    EXPECT_EQ(host.Plate(0).eeprom[0x103], 0xAB);
    EXPECT_TRUE(shell.DebugLines().empty());
    host.Close(pipe);
}

// Each wrapper only returns false on a refusal: it logs nothing and leaves the caller's buffer as
// it was. Reporting the failure is up to the caller.
TEST_F(DriverPlateDiscoveryTest, ARejectedRequestIsHandedBackSilently) {
    host.AddPlate(VirtualDriverPlate::OfType('T'));
    const DriverPlateHandle pipe = OpenDriverPlatePipe("\\PIPE0", 0, 0);
    ASSERT_NE(pipe, kInvalid);
    uint8_t reply[8];
    const uint8_t data = 1;
    const struct {
        uint32_t request;
        std::function<bool(DriverPlateHandle)> send;
    } cases[] = {
        {1, [&](DriverPlateHandle h) { return DriverReadVersions(h, reply); }},
        {3, [&](DriverPlateHandle h) { return DriverReadStatus(h, reply); }},
        {4, [&](DriverPlateHandle h) { return DriverReadEeprom(h, 8, 8, reply); }},
        {5, [&](DriverPlateHandle h) { return DriverReadCounters(h, reply); }},
        {130, [&](DriverPlateHandle h) { return DriverWriteEeprom(h, 10, 1, &data); }},
        {132, [&](DriverPlateHandle h) { return DriverSendCommand(h, 0, 0, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Assigning the whole set lifts the previous case's rejection, so only the request under
        // test is refused.
        host.Update(0, [&](VirtualDriverPlate& p) { p.rejectedRequests = {c.request}; });
        std::fill(std::begin(reply), std::end(reply), 0xEE);
        EXPECT_FALSE(c.send(pipe));
        // An invalid handle is not filtered out beforehand: the request still reaches the host,
        // which refuses it. The last logged request below is this one.
        EXPECT_FALSE(c.send(kInvalid));
        EXPECT_EQ(Bytes(reply, reply + 8), Bytes(8, 0xEE));
        EXPECT_EQ(Requests().back().request, c.request);
    }
    EXPECT_TRUE(shell.DebugLines().empty());
    host.Close(pipe);
}

// Without the driver (or with no host installed at all) no plate is ever present, and every
// path of the module still runs to its end.
TEST(DriverPlateDiscoveryWithoutDriverTest, NoPlateIsEverPresent) {
    NoDriverPlateHost none;
    // The casts give both list entries the same pointer type, without which the loop's list type
    // could not be deduced.
    for (DriverPlateHost* host :
         {static_cast<DriverPlateHost*>(&none), static_cast<DriverPlateHost*>(nullptr)}) {
        SCOPED_TRACE(host == nullptr ? "no host" : "no driver");
        VirtualClock clock;
        RecordingShell shell;
        ScopedPorts ports(Ports{.clock = &clock, .shell = &shell, .driverPlates = host});
        DriverPlateDiscovery::Start();

        EXPECT_EQ(CountDriverPlates(), 0);
        EXPECT_EQ(GetDriverPlatePath(DriverPlateInterfaceGuid, 0), "");
        EXPECT_EQ(OpenDriverPlatePipe("\\PIPE0", 0, 0), kInvalid);
        EXPECT_EQ(FindDriverPlate(84), -1);
        // Must be checked before OpenDriverPlatePipes, which waits 2000 ms even with no plate. Up
        // to here no pipe was opened, so there was nothing to settle or retry.
        EXPECT_TRUE(clock.Sleeps().empty());
        DriverPlateHandle pipe0 = 0;
        DriverPlateHandle pipe1 = 0;
        EXPECT_EQ(OpenDriverPlatePipes(pipe0, pipe1), -1);
        EXPECT_EQ(pipe0, kInvalid);
        EXPECT_EQ(pipe1, kInvalid);
        // Only the opening call wrote these lines; the failed search before it logged nothing,
        // having seen no plate.
        EXPECT_EQ(shell.DebugLines(), (Lines{"Start init orvella", "CountPlateForm 0"}));
        uint8_t reply[8] = {};
        EXPECT_FALSE(DriverReadVersions(pipe1, reply));
        EXPECT_FALSE(DriverReadEeprom(pipe0, 8, 8, reply));
        EXPECT_FALSE(DriverWriteEeprom(pipe0, 10, 1, reply));
    }
}

} // namespace
} // namespace reflash
