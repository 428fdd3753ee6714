// The D2xx port's contract, once for every adapter (see D2xxConformance.h).
#include "support/D2xxConformance.h"

#include <gmock/gmock.h>

#include <cstring>
#include <iterator>
#include <map>
#include <string>

namespace reflash {

using test::Bytes;
using test::ConformanceChip;
using test::kConformanceRequest;

// Skips the case when the target cannot plug (or unplug) chips, naming its reason.
#define NEEDS_PLUG()                                                                               \
    do {                                                                                           \
        if (const std::string why = Target().CannotPlug(); !why.empty())                           \
            GTEST_SKIP() << why;                                                                   \
    } while (0)
#define NEEDS_UNPLUG()                                                                             \
    do {                                                                                           \
        NEEDS_PLUG();                                                                              \
        if (const std::string why = Target().CannotUnplug(); !why.empty())                         \
            GTEST_SKIP() << why;                                                                   \
    } while (0)

namespace {

constexpr uint32_t kSentinel = 0xA5A5A5A5u;
const FtHandle kSentinelHandle = reinterpret_cast<FtHandle>(uintptr_t{0x5A5A});

ConformanceChip FtX(std::string serial,
                    std::array<uint8_t, 8> identity = {1, 2, 88, 4, 5, 6, 7, 1}) {
    return {FT_DEVICE_X_SERIES, std::move(serial), "USB <-> Serial", identity};
}

// What FT_GetDeviceInfo told, with the texts cut at their terminator or at the field's end.
struct Info {
    uint32_t type = 0;
    uint32_t id = 0;
    std::string serial;
    std::string description;
    bool operator==(const Info&) const = default;
};

void PrintTo(const Info& info, std::ostream* out) {
    *out << "{type " << info.type << ", id 0x" << std::hex << info.id << std::dec << ", \""
         << info.serial << "\", \"" << info.description << "\"}";
}

Info InfoOf(const ConformanceChip& chip) {
    return {chip.type, chip.UsbId(), chip.serial, chip.description};
}

// FT_GetDeviceInfo as the core calls it: fields of 16 and 64 bytes, a scratch cell for the
// reserved argument. One byte past each field shows whether the call wrote beyond it.
Info DeviceInfo(D2xx& port, FtHandle handle) {
    Info info;
    char serial[17], description[65];
    std::memset(serial, '!', sizeof serial);
    std::memset(description, '!', sizeof description);
    uint32_t scratch = 0;
    EXPECT_EQ(port.GetDeviceInfo(handle, &info.type, &info.id, serial, description, &scratch),
              FT_OK);
    EXPECT_EQ(serial[16], '!') << "written past the serial number's 16 bytes";
    EXPECT_EQ(description[64], '!') << "written past the description's 64 bytes";
    info.serial.assign(serial, strnlen(serial, 16));
    info.description.assign(description, strnlen(description, 64));
    return info;
}

// Every call on a handle but FT_Close, with its output cells preset: its status, and whether it
// wrote an output although it failed. The byte count of a failing read or write is left open
// (the core presets it and takes it as the bytes moved), so only the other outputs count.
struct CallOutcome {
    FtStatus status;
    bool wroteOutput;
};

struct HandleCall {
    const char* name;
    CallOutcome (*call)(D2xx& port, FtHandle handle);
};

CallOutcome Failing(FtStatus status, bool wrote) {
    return {status, wrote && status != FT_OK};
}

constexpr HandleCall kHandleCalls[] = {
    {"FT_GetDeviceInfo",
     [](D2xx& port, FtHandle handle) {
         uint32_t type = kSentinel, id = kSentinel, scratch = 0;
         char serial[16], description[64];
         std::memset(serial, '!', sizeof serial);
         std::memset(description, '!', sizeof description);
         const FtStatus status =
             port.GetDeviceInfo(handle, &type, &id, serial, description, &scratch);
         return Failing(status, type != kSentinel || id != kSentinel || serial[0] != '!' ||
                                    description[0] != '!');
     }},
    {"FT_GetQueueStatus",
     [](D2xx& port, FtHandle handle) {
         uint32_t queued = kSentinel;
         const FtStatus status = port.GetQueueStatus(handle, &queued);
         return Failing(status, queued != kSentinel);
     }},
    {"FT_Read",
     [](D2xx& port, FtHandle handle) {
         uint8_t byte = 0;
         uint32_t got = 1; // as the core presets it for one byte
         return Failing(port.Read(handle, &byte, 1, &got), false);
     }},
    {"FT_Write",
     [](D2xx& port, FtHandle handle) {
         uint32_t written = 0;
         return Failing(port.Write(handle, kConformanceRequest.data(), 4, &written), false);
     }},
    {"FT_SetBaudRate",
     [](D2xx& port, FtHandle handle) {
         return Failing(port.SetBaudRate(handle, 2'000'000), false);
     }},
    {"FT_SetDataCharacteristics",
     [](D2xx& port, FtHandle handle) {
         return Failing(port.SetDataCharacteristics(handle, 8, 0, 0), false);
     }},
    {"FT_SetFlowControl",
     [](D2xx& port, FtHandle handle) {
         return Failing(port.SetFlowControl(handle, 0, 0x11, 0x13), false);
     }},
    {"FT_Purge RX",
     [](D2xx& port, FtHandle handle) { return Failing(port.Purge(handle, FT_PURGE_RX), false); }},
    {"FT_Purge TX",
     [](D2xx& port, FtHandle handle) { return Failing(port.Purge(handle, FT_PURGE_TX), false); }},
};

void ExpectCallGives(D2xx& port, FtHandle handle, const HandleCall& call, FtStatus status) {
    const CallOutcome outcome = call.call(port, handle);
    EXPECT_EQ(outcome.status, status) << call.name;
    EXPECT_FALSE(outcome.wroteOutput) << call.name << " failed but wrote an output";
}

void ExpectEveryCallGives(D2xx& port, FtHandle handle, FtStatus status) {
    for (const HandleCall& call : kHandleCalls)
        ExpectCallGives(port, handle, call, status);
}

Bytes Read(D2xx& port, FtHandle handle, uint32_t size) {
    Bytes bytes(size);
    uint32_t got = kSentinel;
    EXPECT_EQ(port.Read(handle, bytes.data(), size, &got), FT_OK);
    bytes.resize(got == kSentinel ? 0 : got);
    return bytes;
}

uint32_t Queued(D2xx& port, FtHandle handle) {
    uint32_t queued = kSentinel;
    EXPECT_EQ(port.GetQueueStatus(handle, &queued), FT_OK);
    return queued;
}

uint32_t Write(D2xx& port, FtHandle handle, const Bytes& bytes) {
    uint32_t written = kSentinel;
    EXPECT_EQ(port.Write(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written),
              FT_OK);
    return written;
}

void SetPlateLink(D2xx& port, FtHandle handle) {
    EXPECT_EQ(port.SetBaudRate(handle, 2'000'000), FT_OK);
    EXPECT_EQ(port.SetDataCharacteristics(handle, 8, 0, 0), FT_OK);
    EXPECT_EQ(port.SetFlowControl(handle, 0, 0x11, 0x13), FT_OK);
}

} // namespace

void D2xxConformance::SetUp() {
    target_ = GetParam().make();
    ASSERT_NE(target_, nullptr);
}

void D2xxConformance::TearDown() {
    target_.reset();
}

void D2xxConformance::PlugAndCount(const std::vector<ConformanceChip>& chips) {
    Target().Plug(chips);
    uint32_t count = kSentinel;
    ASSERT_EQ(Port().ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    ASSERT_EQ(count, chips.size());
}

FtHandle D2xxConformance::OpenWithLink() {
    FtHandle handle = nullptr;
    EXPECT_EQ(Port().Open(0, &handle), FT_OK);
    SetPlateLink(Port(), handle);
    return handle;
}

uint32_t D2xxConformance::AwaitQueued(FtHandle handle, uint32_t size, int looks) {
    uint32_t queued = 0;
    for (int look = 0; look < looks; ++look) {
        queued = Queued(Port(), handle);
        if (queued >= size)
            break;
        Target().Pass();
    }
    return queued;
}

// FT_ListDevices with FT_LIST_NUMBER_ONLY, the only form the core uses: the number attached.
TEST_P(D2xxConformance, CountsNoDeviceBeforeAnyIsPlugged) {
    uint32_t count = kSentinel;
    ASSERT_EQ(Port().ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 0u);
}

TEST_P(D2xxConformance, CountsEveryChipPlugged) {
    NEEDS_PLUG();
    ASSERT_NO_FATAL_FAILURE(PlugAndCount({FtX("A"), FtX("B"), FtX("C")}));
}

TEST_P(D2xxConformance, AnIndexWithoutADeviceIsNotFoundAndLeavesTheHandleAsItWas) {
    uint32_t count = 0;
    if (Target().CannotPlug().empty()) {
        ASSERT_NO_FATAL_FAILURE(PlugAndCount({FtX("A")}));
        count = 1;
    }
    for (int index : {static_cast<int>(count), static_cast<int>(count) + 1, -1}) {
        FtHandle handle = kSentinelHandle;
        EXPECT_EQ(Port().Open(index, &handle), FT_DEVICE_NOT_FOUND) << index;
        EXPECT_EQ(handle, kSentinelHandle) << index;
    }
}

// The core's BridgeHandle is null until a device was opened, and it passes it on all the same.
TEST_P(D2xxConformance, AHandleNeverHandedOutIsInvalidForEveryCall) {
    ExpectEveryCallGives(Port(), nullptr, FT_INVALID_HANDLE);
    EXPECT_EQ(Port().Close(nullptr), FT_INVALID_HANDLE);
}

// Each index below the count opens one of the chips, each chip at one index; the device type
// tells an FT232H (8) from an FT-X (9), which is how the core picks its plates, and texts that
// fill their fields come back without a terminator.
TEST_P(D2xxConformance, EveryIndexOpensOneChipThatTellsItsTypeIdSerialAndDescription) {
    NEEDS_PLUG();
    const std::vector<ConformanceChip> chips = {
        {FT_DEVICE_232H, "H1", "Single RS232-HS", {}},
        {FT_DEVICE_X_SERIES, "0123456789ABCDEF", std::string(64, 'd'), {}},
        FtX("X2"),
    };
    ASSERT_NO_FATAL_FAILURE(PlugAndCount(chips));
    std::vector<Info> expected, told;
    for (const ConformanceChip& chip : chips)
        expected.push_back(InfoOf(chip));
    std::vector<FtHandle> handles;
    for (int index = 0; index < static_cast<int>(chips.size()); ++index) {
        FtHandle handle = nullptr;
        ASSERT_EQ(Port().Open(index, &handle), FT_OK) << index;
        EXPECT_NE(handle, nullptr) << index;
        handles.push_back(handle);
        told.push_back(DeviceInfo(Port(), handle));
    }
    EXPECT_THAT(told, ::testing::UnorderedElementsAreArray(expected));
    for (FtHandle handle : handles)
        EXPECT_EQ(Port().Close(handle), FT_OK);
}

TEST_P(D2xxConformance, ADeviceOpenAlreadyIsNotOpenedAgainUntilItIsClosed) {
    NEEDS_PLUG();
    ASSERT_NO_FATAL_FAILURE(PlugAndCount({FtX("A")}));
    FtHandle first = nullptr;
    ASSERT_EQ(Port().Open(0, &first), FT_OK);
    FtHandle second = kSentinelHandle;
    EXPECT_EQ(Port().Open(0, &second), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(second, kSentinelHandle);
    EXPECT_EQ(Port().Close(first), FT_OK);
    ASSERT_EQ(Port().Open(0, &second), FT_OK);
    EXPECT_EQ(Port().Close(second), FT_OK);
}

// The core keeps its handle after FT_Close and asks FT_GetDeviceInfo with it again.
TEST_P(D2xxConformance, AClosedHandleIsInvalidForEveryCallAndASecondClose) {
    NEEDS_PLUG();
    ASSERT_NO_FATAL_FAILURE(PlugAndCount({FtX("A")}));
    FtHandle handle = nullptr;
    ASSERT_EQ(Port().Open(0, &handle), FT_OK);
    ASSERT_EQ(Port().Close(handle), FT_OK);
    ExpectEveryCallGives(Port(), handle, FT_INVALID_HANDLE);
    EXPECT_EQ(Port().Close(handle), FT_INVALID_HANDLE);
}

// The frame layer writes a frame, polls the queue until the answer is whole, reads the bytes
// the queue reported; the stream reader reads what the queue reports, in pieces.
TEST_P(D2xxConformance, WritesAndReadsCountTheirBytesAndTheQueueCountsWhatWaits) {
    NEEDS_PLUG();
    const ConformanceChip chip = FtX("A", {0x30, 0x31, 88, 0x33, 0x34, 0x35, 0x36, 0x37});
    ASSERT_NO_FATAL_FAILURE(PlugAndCount({chip}));
    const FtHandle handle = OpenWithLink();
    EXPECT_EQ(Write(Port(), handle, test::kConformanceRequest), 4u);
    const Bytes answer = chip.Answer();
    ASSERT_EQ(AwaitQueued(handle, 10), 10u);
    Target().Pass();
    EXPECT_EQ(Queued(Port(), handle), 10u) << "more than the answer came";
    EXPECT_EQ(Read(Port(), handle, 4), Bytes(answer.begin(), answer.begin() + 4));
    EXPECT_EQ(Queued(Port(), handle), 6u);
    EXPECT_EQ(Read(Port(), handle, 6), Bytes(answer.begin() + 4, answer.end()));
    EXPECT_EQ(Queued(Port(), handle), 0u);
    EXPECT_EQ(Port().Close(handle), FT_OK);
}

// The frame layer purges both queues before each frame: a stale answer is gone, the link and
// the next exchange stay as they were.
TEST_P(D2xxConformance, PurgingTheReceiveQueueDropsWhatWaitsAndPurgingTransmitKeepsIt) {
    NEEDS_PLUG();
    const ConformanceChip chip = FtX("A");
    ASSERT_NO_FATAL_FAILURE(PlugAndCount({chip}));
    const FtHandle handle = OpenWithLink();
    EXPECT_EQ(Write(Port(), handle, test::kConformanceRequest), 4u);
    ASSERT_EQ(AwaitQueued(handle, 10), 10u);
    EXPECT_EQ(Port().Purge(handle, FT_PURGE_TX), FT_OK);
    EXPECT_EQ(Queued(Port(), handle), 10u);
    EXPECT_EQ(Port().Purge(handle, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(Queued(Port(), handle), 0u);

    EXPECT_EQ(Write(Port(), handle, test::kConformanceRequest), 4u);
    ASSERT_EQ(AwaitQueued(handle, 10), 10u);
    EXPECT_EQ(Read(Port(), handle, 10), chip.Answer());
    EXPECT_EQ(Port().Close(handle), FT_OK);
}

// A plate behind an FT-X listens at 2,000,000 baud, 8 data bits, one stop bit, no parity: the
// chip opens at another rate, and only the link calls make the plate understand.
TEST_P(D2xxConformance, TheLinkCallsSetThePlatesLinkOnTheChip) {
    NEEDS_PLUG();
    const ConformanceChip chip = FtX("A");
    ASSERT_NO_FATAL_FAILURE(PlugAndCount({chip}));
    FtHandle handle = nullptr;
    ASSERT_EQ(Port().Open(0, &handle), FT_OK);
    EXPECT_EQ(Write(Port(), handle, test::kConformanceRequest), 4u);
    EXPECT_EQ(AwaitQueued(handle, 1, 20), 0u)
        << "the plate understood a frame at the chip's own rate";

    SetPlateLink(Port(), handle);
    EXPECT_EQ(Write(Port(), handle, test::kConformanceRequest), 4u);
    ASSERT_EQ(AwaitQueued(handle, 10), 10u);
    EXPECT_EQ(Read(Port(), handle, 10), chip.Answer());
    EXPECT_EQ(Port().Close(handle), FT_OK);
}

// An unplugged device's handle answers FT_IO_ERROR to every call, FT_Close included, which
// lets go of it; the count drops and the other devices go on as they were.
TEST_P(D2xxConformance, AnUnpluggedDeviceGivesIoErrorUntilClosedAndTheOthersGoOn) {
    NEEDS_UNPLUG();
    const ConformanceChip pulled = FtX("A"), stays = FtX("B", {9, 9, 88, 9, 9, 9, 9, 9});
    ASSERT_NO_FATAL_FAILURE(PlugAndCount({pulled, stays}));
    std::map<std::string, FtHandle> handles;
    for (int index = 0; index < 2; ++index) {
        FtHandle handle = nullptr;
        ASSERT_EQ(Port().Open(index, &handle), FT_OK);
        handles[DeviceInfo(Port(), handle).serial] = handle;
    }
    ASSERT_EQ(handles.size(), 2u);
    const FtHandle gone = handles["A"], other = handles["B"];

    Target().Unplug(0);
    // FT_GetDeviceInfo first, as the core's close asks whether the device still answers.
    ExpectEveryCallGives(Port(), gone, FT_IO_ERROR);
    EXPECT_EQ(Port().Close(gone), FT_IO_ERROR);
    EXPECT_EQ(Port().Close(gone), FT_INVALID_HANDLE);

    uint32_t count = kSentinel;
    EXPECT_EQ(Port().ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
    EXPECT_EQ(count, 1u);
    FtHandle none = kSentinelHandle;
    EXPECT_EQ(Port().Open(1, &none), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(DeviceInfo(Port(), other), InfoOf(stays));
    SetPlateLink(Port(), other);
    EXPECT_EQ(Write(Port(), other, test::kConformanceRequest), 4u);
    ASSERT_EQ(AwaitQueued(other, 10), 10u);
    EXPECT_EQ(Read(Port(), other, 10), stays.Answer());
    EXPECT_EQ(Port().Close(other), FT_OK);
}

// The core's next call after a pull may be any of them: whichever meets the unplug first tells
// it, and FT_Close after it too.
TEST_P(D2xxConformance, WhicheverCallFirstMeetsAnUnplugGivesIoError) {
    NEEDS_UNPLUG();
    std::vector<ConformanceChip> chips; // one for each call, and one to be closed first
    for (size_t n = 0; n <= std::size(kHandleCalls); ++n)
        chips.push_back(FtX("U" + std::to_string(n)));
    ASSERT_NO_FATAL_FAILURE(PlugAndCount(chips));
    std::map<std::string, FtHandle> handles;
    for (int index = 0; index < static_cast<int>(chips.size()); ++index) {
        FtHandle handle = nullptr;
        ASSERT_EQ(Port().Open(index, &handle), FT_OK);
        handles[DeviceInfo(Port(), handle).serial] = handle;
    }
    ASSERT_EQ(handles.size(), chips.size());
    for (size_t n = 0; n < chips.size(); ++n)
        Target().Unplug(n);

    for (size_t n = 0; n < std::size(kHandleCalls); ++n) {
        const FtHandle handle = handles[chips[n].serial];
        ExpectCallGives(Port(), handle, kHandleCalls[n], FT_IO_ERROR);
        EXPECT_EQ(Port().Close(handle), FT_IO_ERROR) << "after " << kHandleCalls[n].name;
    }
    const FtHandle closedFirst = handles[chips.back().serial];
    EXPECT_EQ(Port().Close(closedFirst), FT_IO_ERROR);
    EXPECT_EQ(Port().Close(closedFirst), FT_INVALID_HANDLE);
}

} // namespace reflash
