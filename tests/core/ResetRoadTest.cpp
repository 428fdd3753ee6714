// The road of the reset command through the bridge-plate connection, pinned end to end against
// a virtual plate of card type 88 behind an FT-X bridge.
#include "Zgen15Fixture.h"

#include "virtual/VirtualBridgePlate.h"

#include <numeric>

namespace reflash {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

class ResetRoadTest : public test::Zgen15Fixture {};

TEST_F(ResetRoadTest, OpenStartReadWriteCloseSendsTheseFramesLogsTheseLinesAndTakesThisLong) {
    const VirtualBridgePlateDescription description = MakeVirtualBridgePlate(88);
    ASSERT_EQ(description.chipType, FT_DEVICE_X_SERIES);
    const auto attached = AttachVirtualBridgePlate(bus, description);
    const uint8_t value = 7;
    const VirtualDuration start = clock.Now();

    auto z = std::make_unique<TZGEN15>();
    ActiveZgen15 = z.get();
    const int32_t index = z->OpenPlate(88);
    const int32_t started = z->StartPlate(index);
    const bool opened = z->Opened;
    uint8_t block[16] = {};
    const int32_t read = z->ReadEeprom(8, 8, block);
    const int32_t written = z->WriteEepromByte(16, value);
    const int32_t closed = z->ClosePlate();
    z.reset();
    ActiveZgen15 = nullptr;

    const VirtualDuration duration = clock.Now() - start;

    EXPECT_EQ(index, 0);
    EXPECT_EQ(started, 88);
    EXPECT_TRUE(opened);
    EXPECT_EQ(read, 8);
    EXPECT_EQ(Bytes(block, block + 8), Bytes({0, 1, 88, 0, 0, 1, 0, 1}));
    EXPECT_EQ(written, 1);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(attached.plate->EepromByte(16), value);
    EXPECT_EQ(BridgeReaderThread, nullptr);
    EXPECT_FALSE(bus.IsOpen(attached.device));
    EXPECT_TRUE(shell.ErrorBoxes().empty());

    // The frames, each in one write, in order.
    std::vector<Bytes> frames;
    for (const auto& call : CallsOf(VirtualBridgeCall::Write))
        frames.push_back(call.data);
    EXPECT_EQ(frames, std::vector<Bytes>({
                          {10, 8, 8, 255},         // OpenPlate: identity block
                          {13, 5, 255},            // Identify: FPGA version
                          {13, 4, 255},            // Identify: firmware version
                          {10, 0, 8, 255},         // Identify: matrix size
                          {10, 8, 8, 255},         // the command: identity block
                          {11, 16, 1, value, 255}, // the command: cell 16
                          {21, 255},               // ClosePlate: the short stop
                      }));
    const Bytes all = std::accumulate(frames.begin(), frames.end(), Bytes{}, [](Bytes a, Bytes b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    });
    EXPECT_EQ(bus.Written(attached.device), all);

    EXPECT_EQ(shell.DebugLines(), std::vector<std::string>({
                                      "set param K55 ",
                                      "Fpga 2.3 - Firmware 1.20",
                                      " ** Stop_acquisition **",
                                      "vidage de 0",
                                  }));

    // The fixed pauses: after the drain of the candidate, after setting its link, the EEPROM
    // read's pause (three reads), before the matrix read, after the stop; and the stop's 10 ms
    // by the tick count.
    const std::vector<uint32_t> sleeps = {200, 400, 200, 200, 200, 200, 100};
    EXPECT_EQ(clock.Sleeps(), sleeps);
    const VirtualDuration pauses =
        std::chrono::milliseconds(std::accumulate(sleeps.begin(), sleeps.end(), 0u) + 10);
    // The plate's latency, for the answers waited for without a pause before them (the two
    // register reads, the cell write and the short stop); an EEPROM answer has come during its
    // 200 ms pause.
    auto latency = [&](int bytes) {
        return description.answerDelay + (bytes - 1) * description.byteTime;
    };
    const VirtualDuration answers = latency(4) + latency(4) + latency(3) + latency(3);
    // Tolerance: every reading of the virtual tick count moves time on by its 1 ms step. Each of
    // the eight waits that poll (four answer waits, three EEPROM answer waits, the stop's 10 ms)
    // reads the tick count once more after the moment it could end, and at most twice: an
    // answer wait ends with the reading of the round that saw its last byte, one step after
    // that round began; an EEPROM wait reads at its start and once more; the 10 ms wait reads
    // once at its start. So the road takes 8 to 16 ms more than pauses and latency.
    const VirtualDuration earliest = pauses + answers;
    EXPECT_GE(duration, earliest + 8ms);
    EXPECT_LE(duration, earliest + 16ms);
}

} // namespace
} // namespace reflash
