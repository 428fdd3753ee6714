/*
 * Drives an in-memory bus that answers D2XX-style calls, with devices the test adds, unplugs and
 * makes fail. A byte sent towards the host is pending until the clock reaches its time, then
 * counts as arrived and can be read. Except in the last test the clock is virtual and moves only
 * when told to, so arrival times are exact. Bytes come either from Deliver or from a plate model,
 * which is told of the host's actions and answers through its BridgeLink. The bus also logs the
 * calls made on it, which lets tests check order, arguments and results.
 */
#include "virtual/VirtualBridgeBus.h"
#include "platform/SystemClock.h"
#include "support/Bytes.h"
#include "virtual/VirtualClock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace reflash {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using ::testing::ElementsAre;

class VirtualBridgeBusTest : public ::testing::Test {
protected:
    // Returns the device number that Deliver, Unplug and Settings take. It is not the list index
    // that Open takes: once device 0 is unplugged, device 1 opens at index 0.
    int AddDevice(const std::string& serial = "FTA1",
                  std::shared_ptr<BridgePlateModel> model = nullptr) {
        return bus_.AddDevice({FT_DEVICE_X_SERIES, 0x04036015, serial, "ZGEN plate"},
                              std::move(model));
    }

    // A failed open is reported but does not end the test; the caller then gets a null handle.
    FtHandle OpenIndex(int index) {
        FtHandle handle = nullptr;
        EXPECT_EQ(bus_.Open(index, &handle), FT_OK);
        return handle;
    }

    uint32_t Count() {
        // A starting value no test expects, so a call that returns FT_OK without storing a count
        // is noticed.
        uint32_t count = 12345;
        EXPECT_EQ(bus_.ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_OK);
        return count;
    }

    uint32_t Queued(FtHandle handle) {
        uint32_t queued = 12345;
        EXPECT_EQ(bus_.GetQueueStatus(handle, &queued), FT_OK);
        return queued;
    }

    // Cuts the buffer down to the count the bus reported, so the length of the result shows how
    // many bytes really moved, which may be fewer than asked for.
    Bytes ReadAll(FtHandle handle, uint32_t toRead) {
        Bytes buffer(toRead);
        uint32_t got = 0;
        EXPECT_EQ(bus_.Read(handle, buffer.data(), toRead, &got), FT_OK);
        buffer.resize(got);
        return buffer;
    }

    // Returns the count the bus accepted, which is below the size offered when a write limit is
    // set.
    uint32_t Write(FtHandle handle, const Bytes& bytes) {
        uint32_t written = 0;
        EXPECT_EQ(bus_.Write(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written),
                  FT_OK);
        return written;
    }

    // Declared before the bus, which is constructed from it and so needs it to exist first.
    VirtualClock clock_;
    VirtualBridgeBus bus_{clock_};
};

// A plate that records what it is told and answers every write with its bytes plus one,
// `latency` after the write and `perByte` apart.
class EchoPlusOne : public BridgePlateModel {
public:
    // The sum wraps at eight bits, so a written 255 is answered with 0. The write is recorded as
    // the model received it, which is after any write limit.
    void OnWrite(const uint8_t* data, size_t size, BridgeLink& link) override {
        writes.emplace_back(data, data + size);
        Bytes answer(data, data + size);
        for (auto& b : answer)
            ++b;
        link.Send(answer, latency, perByte);
    }
    // Keeps the whole set of settings at each change, so a later entry still carries the values
    // set earlier.
    void OnLinkSettings(const VirtualBridgeLinkSettings& s, BridgeLink&) override {
        settings.push_back(s);
    }
    void OnPurge(uint32_t mask, BridgeLink&) override {
        events.push_back("purge " + std::to_string(mask));
    }
    void OnOpen(BridgeLink&) override { events.push_back("open"); }
    void OnClose(BridgeLink&) override { events.push_back("close"); }
    void OnAttach(BridgeLink&) override { events.push_back("attach"); }

    VirtualDuration latency = 2ms;
    VirtualDuration perByte = 0ms;
    std::vector<Bytes> writes;
    std::vector<VirtualBridgeLinkSettings> settings;
    // Only these five kinds of event share one order; writes and settings are kept in lists of
    // their own, so their place among the events is not recorded.
    std::vector<std::string> events;
};

TEST_F(VirtualBridgeBusTest, HandlesAreValidFromOpenToCloseOnly) {
    AddDevice("A");
    AddDevice("B");
    EXPECT_EQ(Count(), 2u);

    FtHandle unused = nullptr;
    // Two devices make 0 and 1 the only valid indexes. A refused open leaves the caller's handle
    // as it was.
    EXPECT_EQ(bus_.Open(2, &unused), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(bus_.Open(-1, &unused), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(unused, nullptr);

    FtHandle a = OpenIndex(0);
    FtHandle b = OpenIndex(1);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    // A device that is already open cannot be opened a second time, and the attempt leaves the
    // first handle working.
    EXPECT_EQ(bus_.Open(0, &unused), FT_DEVICE_NOT_OPENED);
    EXPECT_TRUE(bus_.IsOpen(0));

    EXPECT_EQ(bus_.Close(a), FT_OK);
    EXPECT_FALSE(bus_.IsOpen(0));
    uint32_t queued = 0;
    EXPECT_EQ(bus_.Close(a), FT_INVALID_HANDLE);
    EXPECT_EQ(bus_.GetQueueStatus(a, &queued), FT_INVALID_HANDLE);
    EXPECT_EQ(bus_.GetQueueStatus(nullptr, &queued), FT_INVALID_HANDLE);

    // A reopen gives a fresh handle; the old one stays dead.
    FtHandle again = OpenIndex(0);
    // If the value were reused at once, a caller still holding the old handle would act on the new
    // session.
    EXPECT_NE(again, a);
    EXPECT_EQ(bus_.SetBaudRate(a, 9600), FT_INVALID_HANDLE);
    EXPECT_EQ(bus_.SetBaudRate(again, 9600), FT_OK);
}

TEST_F(VirtualBridgeBusTest, BytesBecomeReadableAtTheirTimeAndInOrder) {
    const int device = AddDevice();
    FtHandle h = OpenIndex(0);

    bus_.Deliver(device, {1, 2, 3}, 10ms, 5ms); // readable at 10, 15 and 20 ms
    bus_.Deliver(device, {4}, 0ms);             // cannot overtake the bytes ahead of it
    // Even the byte delivered with no delay is held back: it queues behind the byte due at 20 ms
    // and becomes readable together with it.
    EXPECT_EQ(Queued(h), 0u);
    EXPECT_EQ(bus_.Pending(device), 4u);

    clock_.AdvanceTo(15ms);
    EXPECT_EQ(Queued(h), 2u);
    // A read asked for more than has arrived takes what is there and does not wait.
    EXPECT_EQ(ReadAll(h, 10), (Bytes{1, 2}));
    EXPECT_EQ(Queued(h), 0u);

    clock_.AdvanceTo(20ms);
    EXPECT_EQ(Queued(h), 2u);
    EXPECT_EQ(ReadAll(h, 1), (Bytes{3}));
    EXPECT_EQ(ReadAll(h, 1), (Bytes{4}));
    // The sum is zero only when nothing is left waiting and nothing is left unread.
    EXPECT_EQ(bus_.Arrived(device) + bus_.Pending(device), 0u);
}

TEST_F(VirtualBridgeBusTest, PlateModelSeesTheHostsActionsAndAnswersWithLatency) {
    auto plate = std::make_shared<EchoPlusOne>();
    plate->perByte = 1ms;
    AddDevice("P", plate);
    FtHandle h = OpenIndex(0);

    EXPECT_EQ(Write(h, {10, 8, 8, 255}), 4u);
    EXPECT_EQ(Queued(h), 0u);
    clock_.Advance(3ms); // answer bytes at 2, 3, 4 and 5 ms
    // At 3 ms the bytes due at 2 and 3 ms are in; the other two need the further 2 ms.
    EXPECT_EQ(Queued(h), 2u);
    clock_.Advance(2ms);
    EXPECT_EQ(ReadAll(h, 4), (Bytes{11, 9, 9, 0}));

    EXPECT_EQ(bus_.SetBaudRate(h, 2'000'000), FT_OK);
    EXPECT_EQ(bus_.SetFlowControl(h, 0x0400, 0x11, 0x13), FT_OK);
    EXPECT_EQ(bus_.Purge(h, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    EXPECT_EQ(bus_.Close(h), FT_OK);
    // The device was closed beforehand, so the unplug adds no second close to the events; the
    // replug is what reports the attach.
    bus_.Unplug(0);
    bus_.Replug(0);

    EXPECT_THAT(plate->writes, ElementsAre(Bytes{10, 8, 8, 255}));
    ASSERT_EQ(plate->settings.size(), 2u);
    EXPECT_EQ(plate->settings[0].baudRate, 2'000'000u);
    EXPECT_EQ(plate->settings[1].flowControl, 0x0400);
    // Setting the flow control passes on the full settings, with the baud rate from the call
    // before.
    EXPECT_EQ(plate->settings[1].baudRate, 2'000'000u);
    // Both purge flags together make the mask 3.
    EXPECT_THAT(plate->events, ElementsAre("open", "purge 3", "close", "attach"));
}

TEST_F(VirtualBridgeBusTest, StreamingPlateQueuesWhatItProducedWhenPolled) {
    // One byte per millisecond of virtual time, produced lazily as the host polls.
    struct Streamer : BridgePlateModel {
        void OnWrite(const uint8_t*, size_t, BridgeLink&) override {}
        void OnPoll(BridgeLink& link) override {
            // Catches up to the present in steps of 1 ms. Polled at 3 ms after nothing, it sends
            // 1, 2 and 3 with delays of -2, -1 and 0 ms, so each byte is stamped with the time it
            // was produced and not the time of the poll.
            while (produced < link.Now()) {
                produced += 1ms;
                link.Send({static_cast<uint8_t>(produced / 1ms)}, produced - link.Now());
            }
        }
        // Kept between polls, so the second poll goes on with byte 4 and does not send the first
        // three again.
        VirtualDuration produced{};
    };
    AddDevice("S", std::make_shared<Streamer>());
    FtHandle h = OpenIndex(0);
    clock_.Advance(3ms);
    EXPECT_EQ(Queued(h), 3u);
    clock_.Advance(2ms);
    EXPECT_EQ(ReadAll(h, 100), (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(VirtualBridgeBusTest, PurgeAndCloseDropWhatHasArrivedButNotWhatIsStillComing) {
    const int device = AddDevice();
    FtHandle h = OpenIndex(0);
    bus_.Deliver(device, {1, 2}, 0ms);
    bus_.Deliver(device, {3, 4}, 10ms);

    // Purging the transmit side must leave the receive queue alone.
    EXPECT_EQ(bus_.Purge(h, FT_PURGE_TX), FT_OK);
    EXPECT_EQ(Queued(h), 2u);
    EXPECT_EQ(bus_.Purge(h, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(Queued(h), 0u);
    // Bytes 3 and 4 are not due until 10 ms, so the receive purge passes them by and they can
    // still be read later.
    EXPECT_EQ(bus_.Pending(device), 2u);
    clock_.Advance(10ms);
    EXPECT_EQ(ReadAll(h, 10), (Bytes{3, 4}));

    bus_.Deliver(device, {5}, 0ms);
    bus_.Deliver(device, {6}, 5ms);
    EXPECT_EQ(bus_.Close(h), FT_OK);
    // Byte 5 had arrived and went with the close. Byte 6 was still on its way, so it reaches the
    // new handle even though it was delivered during the old session.
    h = OpenIndex(0);
    clock_.Advance(5ms);
    EXPECT_EQ(ReadAll(h, 10), (Bytes{6}));
}

TEST_F(VirtualBridgeBusTest, SettingsAreRecordedAndBadValuesRefused) {
    const int device = AddDevice();
    EXPECT_EQ(bus_.Settings(device), VirtualBridgeLinkSettings{}); // the chip's 9600 8N1
    FtHandle h = OpenIndex(0);

    EXPECT_EQ(bus_.SetBaudRate(h, 2'000'000), FT_OK);
    EXPECT_EQ(bus_.SetDataCharacteristics(h, 8, 0, 2), FT_OK);
    EXPECT_EQ(bus_.SetFlowControl(h, 0x0100, 0x21, 0x23), FT_OK);
    // Same order as the three calls above: baud rate, data bits, stop bits, parity, then flow
    // control with its two characters. In the D2XX codes, stop bits 0 means one stop bit and
    // parity 2 means even.
    const VirtualBridgeLinkSettings set{2'000'000, 8, 0, 2, 0x0100, 0x21, 0x23};
    EXPECT_EQ(bus_.Settings(device), set);

    // The calls run while this array is being filled, from top to bottom, so all the refused
    // values have been tried before the settings are compared again below.
    const struct {
        const char* what;
        FtStatus status;
        FtStatus expected;
    } refused[] = {
        {"baud 0", bus_.SetBaudRate(h, 0), FT_INVALID_BAUD_RATE},
        {"6 data bits", bus_.SetDataCharacteristics(h, 6, 0, 0), FT_INVALID_PARAMETER},
        {"1.5 stop bits", bus_.SetDataCharacteristics(h, 8, 1, 0), FT_INVALID_PARAMETER},
        {"parity 5", bus_.SetDataCharacteristics(h, 8, 0, 5), FT_INVALID_PARAMETER},
        {"flow mode 3", bus_.SetFlowControl(h, 3, 0x11, 0x13), FT_INVALID_PARAMETER},
        {"purge mask 0", bus_.Purge(h, 0), FT_INVALID_PARAMETER},
        {"purge mask 4", bus_.Purge(h, 4), FT_INVALID_PARAMETER},
    };
    for (const auto& r : refused)
        EXPECT_EQ(r.status, r.expected) << r.what;
    EXPECT_EQ(bus_.Settings(device), set);

    // The chip keeps its settings across a close; a power cycle resets them.
    EXPECT_EQ(bus_.Close(h), FT_OK);
    EXPECT_EQ(bus_.Settings(device), set);
    bus_.Unplug(device);
    bus_.Replug(device);
    EXPECT_EQ(bus_.Settings(device), VirtualBridgeLinkSettings{});
}

TEST_F(VirtualBridgeBusTest, UnplugEndsTheHandleAndTakesTheDeviceOffTheList) {
    const int first = AddDevice("A");
    AddDevice("B");
    FtHandle a = OpenIndex(0);
    // Left unread on purpose, so that the empty queue after the replug proves something.
    bus_.Deliver(first, {1, 2, 3});

    bus_.Unplug(first);
    EXPECT_EQ(Count(), 1u);
    // A marker for the failing calls to leave alone; zero would not do, as a call might plausibly
    // store it.
    uint32_t cell = 77;
    uint8_t buffer[4] = {};
    EXPECT_EQ(bus_.GetQueueStatus(a, &cell), FT_IO_ERROR);
    EXPECT_EQ(bus_.Read(a, buffer, 1, &cell), FT_IO_ERROR);
    EXPECT_EQ(bus_.Write(a, buffer, 1, &cell), FT_IO_ERROR);
    EXPECT_EQ(bus_.SetBaudRate(a, 9600), FT_IO_ERROR);
    EXPECT_EQ(bus_.Purge(a, FT_PURGE_RX), FT_IO_ERROR);
    uint32_t type = 0, id = 0;
    EXPECT_EQ(bus_.GetDeviceInfo(a, &type, &id, nullptr, nullptr, nullptr), FT_IO_ERROR);
    EXPECT_EQ(cell, 77u); // a failing call writes no output
    EXPECT_EQ(type, 0u);

    // Index 0 is now the second device.
    FtHandle b = OpenIndex(0);
    EXPECT_EQ(bus_.GetDeviceInfo(b, &type, &id, nullptr, nullptr, nullptr), FT_OK);
    // The log names the device by its fixed number, 1, although it was opened at list index 0.
    EXPECT_EQ(bus_.Calls().back().device, 1);

    // Plugged in again it is a new attachment: its queue is empty and the old handle stays dead
    // until closed, when it is released.
    bus_.Replug(first);
    EXPECT_EQ(Count(), 2u);
    // Device B is still open, so this open succeeds only if the replugged device is back at index
    // 0.
    FtHandle a2 = OpenIndex(0);
    EXPECT_EQ(Queued(a2), 0u);
    EXPECT_EQ(bus_.GetQueueStatus(a, &cell), FT_IO_ERROR);
    // Closing reports the lost device but still releases the handle, which is why the second close
    // finds it invalid.
    EXPECT_EQ(bus_.Close(a), FT_IO_ERROR);
    EXPECT_EQ(bus_.Close(a), FT_INVALID_HANDLE);
    EXPECT_EQ(bus_.Close(a2), FT_OK);
}

TEST_F(VirtualBridgeBusTest, UnplugAfterTheNthCallLetsThatCallRun) {
    const int device = AddDevice();
    // The count runs over successful calls on this device: the open, the queue status and the baud
    // rate. The third still returns FT_OK, and the device is gone straight after it.
    bus_.UnplugAfterCalls(device, 3); // the open and two more
    FtHandle h = OpenIndex(0);
    EXPECT_EQ(Queued(h), 0u);
    EXPECT_EQ(bus_.SetBaudRate(h, 9600), FT_OK);
    EXPECT_FALSE(bus_.IsAttached(device));
    uint32_t queued = 0;
    EXPECT_EQ(bus_.GetQueueStatus(h, &queued), FT_IO_ERROR);
    EXPECT_EQ(Count(), 0u);
}

TEST_F(VirtualBridgeBusTest, ShortWritesAndReadsMoveOnlyTheirLimit) {
    auto plate = std::make_shared<EchoPlusOne>();
    plate->latency = 0ms;
    const int device = AddDevice("P", plate);
    FtHandle h = OpenIndex(0);
    bus_.LimitWrite(device, 3);
    bus_.LimitRead(device, 2);

    // Five bytes are offered and three taken. The model sees only those three, so it answers with
    // three as well.
    EXPECT_EQ(Write(h, {11, 16, 1, 5, 255}), 3u);
    EXPECT_EQ(bus_.Written(device), (Bytes{11, 16, 1}));
    EXPECT_THAT(plate->writes, ElementsAre(Bytes{11, 16, 1}));
    EXPECT_EQ(Queued(h), 3u);
    // Three bytes are queued but the limit lets two through; the third is not lost and comes with
    // the next read.
    EXPECT_EQ(ReadAll(h, 3), (Bytes{12, 17}));
    EXPECT_EQ(ReadAll(h, 3), (Bytes{2}));
}

TEST_F(VirtualBridgeBusTest, InjectedFailuresHaveNoEffectAndRaisedOnesPassThrough) {
    auto plate = std::make_shared<EchoPlusOne>();
    const int device = AddDevice("P", plate);
    FtHandle h = OpenIndex(0);

    // Makes the next two writes return status 10. They must neither reach the plate nor touch the
    // written count, and the third write goes through as usual.
    bus_.FailNext(device, VirtualBridgeCall::Write, 10, 2);
    const uint8_t frame[] = {21, 255};
    uint32_t written = 99;
    EXPECT_EQ(bus_.Write(h, frame, 2, &written), 10u);
    EXPECT_EQ(bus_.Write(h, frame, 2, &written), 10u);
    EXPECT_EQ(written, 99u);
    EXPECT_TRUE(plate->writes.empty());
    EXPECT_EQ(bus_.Write(h, frame, 2, &written), FT_OK);
    EXPECT_EQ(written, 2u);

    // Listing belongs to no single device, so its failure is set on the bus itself. It is used up
    // by one call, and the later Count works again.
    bus_.FailNextListDevices(FT_IO_ERROR);
    uint32_t count = 99;
    EXPECT_EQ(bus_.ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY), FT_IO_ERROR);
    EXPECT_EQ(count, 99u);
    // A request without FT_LIST_NUMBER_ONLY is refused, since the caller asks for something other
    // than the count.
    EXPECT_EQ(bus_.ListDevices(&count, nullptr, 0), FT_NOT_SUPPORTED);
    EXPECT_EQ(Count(), 1u);

    bus_.RaiseNext(device, VirtualBridgeCall::GetDeviceInfo);
    uint32_t type = 0, id = 0;
    EXPECT_THROW(bus_.GetDeviceInfo(h, &type, &id, nullptr, nullptr, nullptr), VirtualBridgeFault);
    // A call that throws is logged all the same, marked as raised.
    EXPECT_TRUE(bus_.Calls().back().raised);
    EXPECT_EQ(bus_.GetDeviceInfo(h, &type, &id, nullptr, nullptr, nullptr), FT_OK);
    bus_.FailNext(device, VirtualBridgeCall::Close, FT_IO_ERROR);
    EXPECT_EQ(bus_.Close(h), FT_IO_ERROR);
    EXPECT_TRUE(bus_.IsOpen(device)); // a refused close leaves the device open
}

TEST_F(VirtualBridgeBusTest, DeviceTextsThatFillTheirFieldComeBackUnterminated) {
    // 16 and 64 characters fill the two fields exactly, which leaves no room for a terminator. One
    // character more in the serial is refused when the device is added.
    bus_.AddDevice({FT_DEVICE_232H, 0x04036014, std::string(16, 'S'), std::string(64, 'D')});
    bus_.AddDevice({FT_DEVICE_X_SERIES, 0x04036015, "FT8X", "Short"});
    EXPECT_THROW(bus_.AddDevice({FT_DEVICE_232H, 0, std::string(17, 'S'), ""}),
                 std::invalid_argument);

    // One byte longer than each field and filled with '#', so the last place shows whether
    // anything was written past the field's end.
    char serial[17], description[65];
    uint32_t type = 0, id = 0;
    std::memset(serial, '#', sizeof serial);
    std::memset(description, '#', sizeof description);
    ASSERT_EQ(bus_.GetDeviceInfo(OpenIndex(0), &type, &id, serial, description, nullptr), FT_OK);
    EXPECT_EQ(type, FT_DEVICE_232H);
    EXPECT_EQ(id, 0x04036014u);
    // Built with an explicit length because the text has no terminator to stop at.
    EXPECT_EQ(std::string(serial, 17), std::string(16, 'S') + "#");
    EXPECT_EQ(std::string(description, 65), std::string(64, 'D') + "#");

    ASSERT_EQ(bus_.GetDeviceInfo(OpenIndex(1), &type, &id, serial, description, nullptr), FT_OK);
    EXPECT_EQ(type, FT_DEVICE_X_SERIES);
    // A text shorter than its field does end in a zero, so it can be compared as a plain C string.
    EXPECT_STREQ(serial, "FT8X");
    EXPECT_STREQ(description, "Short");
}

TEST_F(VirtualBridgeBusTest, CallLogPinsEveryCallInOrder) {
    auto plate = std::make_shared<EchoPlusOne>();
    plate->latency = 0ms;
    AddDevice("P", plate);
    Count();
    FtHandle h = OpenIndex(0);
    clock_.Advance(7ms);
    Write(h, {13, 5, 255});
    Write(h, {21, 255});
    ReadAll(h, 5);
    uint32_t cell = 0;
    // A handle the bus never gave out. The call is logged too, with device -1 because it belongs
    // to none.
    bus_.GetQueueStatus(reinterpret_cast<FtHandle>(0x1), &cell);

    const auto calls = bus_.Calls();
    // One listing, one open, two writes, one read and one queue status; adding the device and
    // moving the clock are not logged.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].call, VirtualBridgeCall::ListDevices);
    EXPECT_THAT(calls[0].args, ElementsAre(FT_LIST_NUMBER_ONLY));
    EXPECT_EQ(calls[0].count, 1u);
    EXPECT_EQ(calls[1].call, VirtualBridgeCall::Open);
    EXPECT_EQ(calls[1].handle, h);
    EXPECT_EQ(calls[1].device, 0);
    EXPECT_EQ(calls[2].call, VirtualBridgeCall::Write);
    EXPECT_EQ(calls[2].data, (Bytes{13, 5, 255}));
    EXPECT_EQ(calls[2].at, 7ms);
    EXPECT_EQ(calls[3].data, (Bytes{21, 255}));
    EXPECT_EQ(calls[4].call, VirtualBridgeCall::Read);
    EXPECT_THAT(calls[4].args, ElementsAre(5u));
    // The answers to both writes, joined in one read: 13, 5, 255 become 14, 6, 0 and 21, 255
    // become 22, 0.
    EXPECT_EQ(calls[4].data, (Bytes{14, 6, 0, 22, 0}));
    EXPECT_EQ(calls[5].status, FT_INVALID_HANDLE);
    EXPECT_EQ(calls[5].device, -1);
    EXPECT_STREQ(VirtualBridgeCallName(calls[5].call), "FT_GetQueueStatus");

    bus_.SetLogCapacity(2);
    // Shrinking the log drops the oldest entries at once and keeps the read and the queue status.
    EXPECT_EQ(bus_.Calls().size(), 2u);
    EXPECT_EQ(bus_.Calls().front().call, VirtualBridgeCall::Read);
}

TEST_F(VirtualBridgeBusTest, AReaderThreadAndAWriterThreadShareTheBus) {
    auto plate = std::make_shared<EchoPlusOne>();
    // This clock is never advanced, so with any latency the answers would stay pending and the
    // reader would never finish.
    plate->latency = 0ms;
    AddDevice("P", plate);
    FtHandle h = OpenIndex(0);
    constexpr int kFrames = 2000;

    // Only the reader touches this until it is joined, so it needs no lock; the checks must stay
    // after the join.
    Bytes received;
    std::thread reader([&] {
        uint8_t buffer[64];
        while (received.size() < 2 * kFrames) {
            uint32_t queued = 0, got = 0;
            // Returning on an error keeps the join below from waiting forever; the size check then
            // reports the missing bytes.
            if (bus_.GetQueueStatus(h, &queued) != FT_OK)
                return;
            if (queued == 0) {
                std::this_thread::yield();
                continue;
            }
            // Asks for no more than is queued or than the buffer can hold; this thread is the only
            // one reading, so the queue cannot shrink in between.
            if (bus_.Read(h, buffer, std::min<uint32_t>(queued, sizeof buffer), &got) != FT_OK)
                return;
            received.insert(received.end(), buffer, buffer + got);
        }
    });
    // Each frame carries its own number, low byte first: 300 is sent as 44, 1 and must come back
    // as 45, 2. A lost, doubled or swapped byte therefore shows up at a known frame.
    for (int i = 0; i < kFrames; ++i)
        Write(h, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});
    reader.join();

    ASSERT_EQ(received.size(), 2u * kFrames);
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(received[2 * i], static_cast<uint8_t>(i + 1)) << i;
        ASSERT_EQ(received[2 * i + 1], static_cast<uint8_t>((i >> 8) + 1)) << i;
    }
}

TEST(VirtualBridgeBusSystemClockTest, OnTheSystemClockBytesArriveByItsCounter) {
    SystemClock clock;
    VirtualBridgeBus bus(clock);
    const int device = bus.AddDevice({FT_DEVICE_X_SERIES, 0x04036015, "A", "plate"});
    bus.Deliver(device, {1, 2}, 0ms);
    // An hour ahead, so the byte is still pending however slowly the test runs, while the two
    // without delay have arrived by the first look.
    bus.Deliver(device, {3}, 1h);
    EXPECT_EQ(bus.Arrived(device), 2u);
    EXPECT_EQ(bus.Pending(device), 1u);
}

} // namespace
} // namespace reflash
