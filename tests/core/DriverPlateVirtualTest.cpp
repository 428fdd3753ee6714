/*
 * Pins down how the simulated driver plate behaves, so that tests built on it can rely on its
 * transfers, read sizes, faults and request checks. A queued transfer stays hidden until a
 * counters request releases it; its info block can then be read from pipe 1 and its data block
 * from pipe 0. The tests attach a plate, ask for the counters and drain the pipes, in that order.
 * Pipes are read directly through the host, while most requests go through the discovery module's
 * functions, which reach the same host by the installed ports.
 */
#include "driverplate/DriverPlateDiscovery.h"
#include "platform/Ports.h"
#include "platform/RecordingShell.h"
#include "support/Bytes.h"
#include "virtual/VirtualClock.h"
#include "virtual/VirtualDriverPlate.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace reflash {
namespace {

using test::Bytes;
constexpr DriverPlateHandle kInvalid = DriverPlateHost::kInvalidHandle;

// An image whose box and cells are given; its record's DataLength is the number of cells.
VirtualPlateImage Image(uint16_t number, uint8_t colMin, uint8_t colMax, uint8_t rowMin,
                        uint8_t rowMax, uint16_t depart, Bytes cells) {
    VirtualPlateImage image;
    image.number = number;
    image.colMin = colMin;
    image.colMax = colMax;
    image.rowMin = rowMin;
    image.rowMax = rowMax;
    image.departImage = depart;
    image.cells = std::move(cells);
    return image;
}

// What the image path and the connection rely on of a virtual driver plate: the transfers and
// their blocks, the read sizes, the faults. Plate 0's two pipes are open.
class VirtualDriverPlateTest : public ::testing::Test {
protected:
    // Opens the pipes of plate 0, so it is meant to run once per test. The plate is moved into the
    // host; later changes have to go through host.Update or host.QueueTransfer.
    void Attach(VirtualDriverPlate plate) {
        host.AddPlate(std::move(plate));
        pipe0 = host.OpenPath(host.Plate(0).path + "\\PIPE0", false);
        pipe1 = host.OpenPath(host.Plate(0).path + "\\pipe1", false); // no letter case
        ASSERT_NE(pipe0, kInvalid);
        ASSERT_NE(pipe1, kInvalid);
    }
    // The sizes that successive reads of `length` bytes deliver, up to the first empty one.
    std::vector<uint32_t> ReadSizes(DriverPlateHandle pipe, uint32_t length, Bytes* bytes) {
        std::vector<uint32_t> sizes;
        std::vector<uint8_t> buffer(length);
        // The bound keeps a pipe that never runs dry from looping forever.
        for (int i = 0; i < 100; ++i) {
            // Starts at a value that differs from the expected sizes, so a read that forgot to
            // report its size would show.
            uint32_t got = 99;
            EXPECT_TRUE(host.Read(pipe, buffer.data(), length, &got));
            sizes.push_back(got);
            bytes->insert(bytes->end(), buffer.begin(), buffer.begin() + got);
            // An empty first read doesn't end the loop, because a plate can be told to deliver 0
            // bytes first and data afterwards. A pipe with nothing waiting therefore yields two
            // zeros.
            if (got == 0 && i > 0)
                break;
        }
        return sizes;
    }
    // Asking for the counters also releases the next queued transfer to the pipes, so some tests
    // call this only for that effect.
    Bytes Counters() {
        uint8_t reply[8] = {};
        EXPECT_TRUE(DriverReadCounters(pipe0, reply));
        return Bytes(reply, reply + 8);
    }

    VirtualClock clock;
    RecordingShell shell;
    VirtualDriverPlateHost host;
    ScopedPorts ports{Ports{.clock = &clock, .shell = &shell, .driverPlates = &host}};
    DriverPlateHandle pipe0 = kInvalid;
    DriverPlateHandle pipe1 = kInvalid;
};

// The counters report the real sizes, here two 12-byte records and 2 + 3 cells, so 24 and 5. What
// arrives is each block padded with zeros to 256 bytes.
TEST_F(VirtualDriverPlateTest, ACountersRequestSendsTheNextTransferInWhole256ByteUnits) {
    const VirtualPlateImage first = Image(258, 1, 2, 3, 3, 7, {9, 8});
    VirtualPlateImage second = Image(259, 0, 0, 60, 63, 0x0807, {1, 2, 3});
    // The false length shows up only in the info record. The data size stays 5, counted from the
    // cells, not 2 + 5 = 7.
    second.dataLength = 5; // a record that claims more than its cells
    VirtualDriverPlate plate = VirtualDriverPlate::OfType('T');
    plate.transfers.push_back(VirtualPlateTransfer::Of({first, second}));
    // Reported only when no transfer is queued, low byte first: 4, 3, 2, 1.
    plate.idleSizeInfo = 0x01020304;
    Attach(plate);
    EXPECT_EQ(host.Waiting(0, 1), 0u);

    EXPECT_EQ(Counters(), (Bytes{24, 0, 0, 0, 5, 0, 0, 0}));
    EXPECT_EQ(host.Waiting(0, 1), 256u);
    EXPECT_EQ(host.Waiting(0, 0), 256u);
    Bytes info;
    ReadSizes(pipe1, 16384, &info);
    // Each row is one record: number, column range, row range, 32-bit data length and departImage.
    // 258 is 0x0102, hence 02 01.
    Bytes expectedInfo = {0x02, 0x01, 1, 2, 3,  3,  2, 0, 0, 0, 7,    0,
                          0x03, 0x01, 0, 0, 60, 63, 5, 0, 0, 0, 0x07, 0x08};
    expectedInfo.resize(256, 0);
    EXPECT_EQ(info, expectedInfo);
    Bytes data;
    ReadSizes(pipe0, 8192, &data);
    Bytes expectedData = {9, 8, 1, 2, 3};
    expectedData.resize(256, 0);
    EXPECT_EQ(data, expectedData);

    // With no transfer waiting: the idle sizes, and nothing on the pipes.
    EXPECT_EQ(Counters(), (Bytes{4, 3, 2, 1, 0, 0, 0, 0}));
    EXPECT_EQ(host.Waiting(0, 0) + host.Waiting(0, 1), 0u);
}

TEST_F(VirtualDriverPlateTest, ReadsTakeWhatTheReadSizesAndTheLimitAllow) {
    VirtualDriverPlate plate = VirtualDriverPlate::OfType('T');
    VirtualPlateTransfer transfer;
    // 300 bytes don't fill two 256-byte units, so 512 arrive, the last 212 of them zero.
    for (int i = 0; i < 300; ++i)
        transfer.info.push_back(static_cast<uint8_t>(i * 7));
    plate.transfers.push_back(transfer);
    // These sizes are used up first, one per read, and the limit doesn't cut them: the 100 passes
    // although the limit is 64. Of the 512 bytes 412 are then left, which makes six reads of 64
    // and one of 28.
    plate.readSizes[1] = {0, 100};
    plate.readLimit[1] = 64;
    Attach(plate);
    Counters();

    Bytes info;
    EXPECT_EQ(ReadSizes(pipe1, 16384, &info),
              (std::vector<uint32_t>{0, 100, 64, 64, 64, 64, 64, 64, 28, 0}));
    Bytes expected = transfer.info;
    expected.resize(512, 0);
    EXPECT_EQ(info, expected);
    // A read never delivers more than it asks for.
    host.QueueTransfer(0, transfer);
    Counters();
    Bytes few;
    EXPECT_EQ(ReadSizes(pipe1, 10, &few)[0], 10u);

    // Normally an empty read succeeds with 0 bytes. With this switch it fails instead, and the
    // size is still set to 0. Pipe 0 is empty because the transfers carried info only.
    host.Update(0, [](VirtualDriverPlate& p) { p.emptyReadFails = true; });
    uint8_t byte = 0;
    uint32_t got = 99;
    EXPECT_FALSE(host.Read(pipe0, &byte, 1, &got));
    EXPECT_EQ(got, 0u);
}

TEST_F(VirtualDriverPlateTest, BlocksArriveAsTheTransferSays) {
    const struct {
        const char* name;
        // An empty optional keeps the normal behaviour, which is different from 0: dataArrives 0
        // means that no data byte comes at all.
        std::optional<int32_t> sizeInfo;
        std::optional<std::size_t> infoArrives;
        std::optional<std::size_t> dataArrives;
        Bytes counters;
        std::size_t infoBytes;
        std::size_t dataBytes;
    } cases[] = {
        {"whole", {}, {}, {}, {12, 0, 0, 0, 4, 0, 0, 0}, 256, 256},
        {"info stops arriving", {}, 100, 0, {12, 0, 0, 0, 4, 0, 0, 0}, 100, 0},
        {"more than the block", {}, {}, 600, {12, 0, 0, 0, 4, 0, 0, 0}, 256, 600},
        {"counters that lie", 24832, {}, {}, {0x00, 0x61, 0, 0, 4, 0, 0, 0}, 256, 256},
    };
    VirtualDriverPlate plate = VirtualDriverPlate::OfType('T');
    Attach(plate);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualPlateTransfer transfer =
            VirtualPlateTransfer::Of({Image(1, 0, 1, 0, 1, 0, {1, 2, 3, 4})});
        transfer.sizeInfo = c.sizeInfo;
        transfer.infoArrives = c.infoArrives;
        transfer.dataArrives = c.dataArrives;
        host.QueueTransfer(0, transfer);

        EXPECT_EQ(Counters(), c.counters);

        Bytes info;
        Bytes data;
        // Both pipes are drained in each case, since the plate is shared and leftovers would be
        // counted in the next one.
        ReadSizes(pipe1, 16384, &info);
        ReadSizes(pipe0, 8192, &data);
        EXPECT_EQ(info.size(), c.infoBytes);
        EXPECT_EQ(data.size(), c.dataBytes);
        // The case in which no data arrives has no first four bytes to compare.
        if (data.size() >= 4) {
            EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), (Bytes{1, 2, 3, 4}));
        }
    }
}

TEST_F(VirtualDriverPlateTest, UnpluggingEndsTheHandlesAndTheReplugGivesNewOnes) {
    Attach(VirtualDriverPlate::OfType('T'));
    host.QueueTransfer(0, VirtualPlateTransfer::Of({Image(1, 0, 0, 0, 0, 0, {5})}));
    // Puts bytes on the pipes first, so that the zero after unplugging shows they were dropped.
    Counters();
    uint8_t reply[8] = {};
    uint32_t got = 0;

    host.Unplug(0);
    EXPECT_EQ(host.Waiting(0, 0), 0u);
    EXPECT_FALSE(DriverReadVersions(pipe1, reply));
    EXPECT_FALSE(host.Read(pipe0, reply, 8, &got));
    EXPECT_EQ(CountDriverPlates(), 0);
    EXPECT_EQ(OpenDriverPlatePipe("\\PIPE0", 0, 0), kInvalid);
    EXPECT_TRUE(host.Close(pipe0)); // a dead handle is still released

    // The plate returns under the same index, but a handle from before the unplugging stays dead.
    // It can still be closed, and has to be for the open handle count to reach 0.
    host.Replug(0);
    EXPECT_EQ(CountDriverPlates(), 1);
    const DriverPlateHandle fresh = OpenDriverPlatePipe("\\PIPE1", 0, 0);
    EXPECT_TRUE(DriverReadVersions(fresh, reply));
    EXPECT_FALSE(DriverReadVersions(pipe1, reply));
    EXPECT_TRUE(host.Close(pipe1));
    EXPECT_TRUE(host.Close(fresh));
    EXPECT_FALSE(host.Close(fresh));
    EXPECT_EQ(host.OpenHandles(), 0);
    EXPECT_EQ(host.OpenDeviceSets(), 0);
}

// A refused request must report 0 bytes returned and leave both the output buffer and the EEPROM
// as they were.
TEST_F(VirtualDriverPlateTest, TheDriverRejectsWhatItDoesNotKnow) {
    Attach(VirtualDriverPlate::OfType('T'));
    auto record = [](uint32_t request, uint32_t value, uint32_t index) {
        return PlateRequest{request, value, index}.Encode();
    };
    // The EEPROM has 256 bytes, so 6 bytes from address 250 just fit and 7 do not. Index 0x10000
    // has zero in its low 16 bits and would hit address 0 if it were cut to that width. Request
    // number and control code must also match: a write is refused under the read code and a read
    // under the write code.
    const struct {
        const char* name;
        uint32_t code;
        std::array<uint8_t, 12> input;
        uint32_t inputLength;
        uint32_t outputLength;
        bool accepted;
    } cases[] = {
        {"EEPROM read up to the end", 0x222018, record(4, 0, 250), 12, 6, true},
        {"EEPROM read beyond the end", 0x222018, record(4, 0, 250), 12, 7, false},
        {"EEPROM read beyond the map", 0x222018, record(4, 0, 0x10000), 12, 1, false},
        {"EEPROM write beyond the end", 0x222014, record(130, 1, 256), 12, 0, false},
        {"versions into 7 bytes", 0x222018, record(1, 0, 0), 12, 7, false},
        {"a write sent as a read", 0x222018, record(130, 1, 10), 12, 8, false},
        {"a read sent as a write", 0x222014, record(1, 0, 0), 12, 0, false},
        {"an unknown request", 0x222018, record(2, 0, 0), 12, 8, false},
        {"another control code", 0x222010, record(1, 0, 0), 12, 8, false},
        {"a short record", 0x222018, record(1, 0, 0), 11, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, 8> output;
        output.fill(0xEE);
        uint32_t returned = 99;
        EXPECT_EQ(host.Control(pipe0, c.code, c.input.data(), c.inputLength, output.data(),
                               c.outputLength, &returned),
                  c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(returned, 0u);
            EXPECT_EQ(output,
                      (std::array<uint8_t, 8>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
        }
    }
    // Comparing with a new plate of the same type covers the whole EEPROM, so a write that was
    // refused but still landed somewhere would be noticed.
    EXPECT_EQ(host.Plate(0).eeprom, VirtualDriverPlate::OfType('T').eeprom);
}

} // namespace
} // namespace reflash
