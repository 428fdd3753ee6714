/*
 * Drives a connection against a virtual plate and checks how images are fetched, unpacked and
 * refused. A test scripts the plate through the host, queues a transfer, then either calls
 * GetImage for the whole road (status, counters, blocks, unpacking, stamp) or ReadBlocks for the
 * block reads alone. Results are judged by the return code, the debugger lines, the read lengths
 * the host recorded and the bytes left in buffers filled with 0xEE beforehand. The info block
 * travels on pipe 1 and the data block on pipe 0. The call log and the debugger lines add up
 * within a test, so loops over cases clear them between runs.
 */
#include "QuillFixture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace reflash {
namespace {

using test::Bytes;
using test::QuillFixture;

// A connection to plate 0 as a successful open leaves it, with 64 x 64 images, and a plate that
// holds images (state 2, images waiting).
class QuillImageTest : public QuillFixture {
protected:
    static constexpr int32_t kFrame = 64 * 64;

    // The plate must be added before OpenPipes, which looks up the path of plate 0 in the host.
    // Its state of 2 and one waiting image let a mode 0 call get past the status checks, so a test
    // only has to change what it wants to go wrong.
    QuillImageTest() {
        VirtualDriverPlate plate = Plate('T');
        plate.state = 2;
        plate.imagesWaiting = 1;
        host.AddPlate(plate);
        OpenPipes(quill);
        quill.Rows = 64;
        quill.Columns = 64;
        quill.FrameSize = kFrame;
        quill.ImageLock = std::make_unique<std::mutex>();
    }

    void Queue(VirtualPlateTransfer transfer) { host.QueueTransfer(0, std::move(transfer)); }
    // The constructor's local plate is gone once a test runs, so later changes have to go through
    // the host.
    void Change(const std::function<void(VirtualDriverPlate&)>& change) { host.Update(0, change); }

    // Runs kvGetImage on a buffer of `count` images of exactly that size, first full of 0xEE.
    int32_t GetImage(int32_t count = 1, uint8_t mode = 0) {
        // Each call gets a new buffer, so Cell, NonZero and Untouched speak of the latest call
        // only.
        image = std::make_unique<uint8_t[]>(static_cast<std::size_t>(kFrame * count));
        std::fill_n(image.get(), kFrame * count, 0xEE);
        return quill.kvGetImage(mode, count, image.get());
    }
    // Slots lie one after the other, rows of 64 bytes within them: Cell(63, 63, 2) is byte 8192 +
    // 4032 + 63 = 12287, the last one of a three-image buffer.
    uint8_t Cell(int row, int column, int slot = 0) const {
        return image[static_cast<std::size_t>(slot * kFrame + 64 * row + column)];
    }
    // `count` must not exceed the count given to the last GetImage, or the check runs past the end
    // of the buffer.
    bool Untouched(int32_t count = 1) const {
        return std::all_of(image.get(), image.get() + kFrame * count,
                           [](uint8_t b) { return b == 0xEE; });
    }
    // Counts the non-zero cells of image slot `slot`, stamp bytes included.
    int NonZero(int slot = 0) const {
        return static_cast<int>(std::count_if(image.get() + slot * kFrame,
                                              image.get() + (slot + 1) * kFrame,
                                              [](uint8_t b) { return b != 0; }));
    }

    // kivra_Read_Data on the blocks of one transfer, as kvGetImage reads them after the counters.
    int32_t ReadBlocks(VirtualPlateTransfer transfer) {
        // The order matters: the transfer must be queued before ReadCounters fetches its two
        // sizes, and the log is cleared after that, so that ReadLengths shows the block reads
        // alone.
        Queue(std::move(transfer));
        EXPECT_EQ(quill.ReadCounters(sizeInfo, sizeData), 1);
        host.ClearCalls();
        // A negative size gives an empty buffer here; cast straight to size_t it would ask for an
        // enormous one.
        info.assign(sizeInfo > 0 ? static_cast<std::size_t>(sizeInfo) : 0, 0xEE);
        data.assign(sizeData > 0 ? static_cast<std::size_t>(sizeData) : 0, 0xEE);
        return quill.kivra_Read_Data(sizeInfo, sizeData, info.data(), data.data());
    }

    // Takes whatever a case left on the plate's pipes.
    void EmptyPipes() {
        // Reads until the host reports nothing waiting, so what one case left behind cannot be
        // taken for the start of the next transfer.
        Bytes sink(65536);
        uint32_t got = 0;
        while (host.Waiting(0, 0) > 0)
            host.Read(quill.Pipe0, sink.data(), 65536, &got);
        while (host.Waiting(0, 1) > 0)
            host.Read(quill.Pipe1, sink.data(), 65536, &got);
    }

    TQuill quill;
    std::unique_ptr<uint8_t[]> image;
    int32_t sizeInfo = 0;
    int32_t sizeData = 0;
    Bytes info;
    Bytes data;
};

// The status is two 16-bit words, low byte first: state 0x0102 arrives as 02 01, followed by the
// waiting images. The counters are signed, so -2 must come through as it is.
TEST_F(QuillImageTest, StatusAndCountersReadThePlatesWords) {
    Change([](VirtualDriverPlate& p) {
        p.state = 0x0102;
        p.imagesWaiting = 0x0304;
        p.idleSizeInfo = 0x11223344;
        p.idleSizeData = -2;
    });
    uint8_t status[4] = {};
    EXPECT_EQ(quill.ReadStatus(status), 1);
    EXPECT_EQ(Bytes(status, status + 4), (Bytes{0x02, 0x01, 0x04, 0x03}));
    int32_t first = 0;
    int32_t second = 0;
    EXPECT_EQ(quill.ReadCounters(first, second), 1);
    EXPECT_EQ(first, 0x11223344);
    EXPECT_EQ(second, -2);

    // Requests 3 and 5 are the ones behind ReadStatus and ReadCounters. The values 7 and 8 set
    // below show that a failed counter read leaves its outputs as they were.
    Change([](VirtualDriverPlate& p) { p.rejectedRequests = {3, 5}; });
    EXPECT_EQ(quill.ReadStatus(status), -1);
    EXPECT_EQ(shell.DebugLines(), std::vector<std::string>{"read status error"});
    first = 7;
    second = 8;
    EXPECT_EQ(quill.ReadCounters(first, second), -1);
    EXPECT_EQ(first, 7);
    EXPECT_EQ(second, 8);
}

TEST_F(QuillImageTest, TwoLinesGoToTheDebuggerOutputOnlyAndTheRestToTheLogFileToo) {
    test::TempFolder folder;
    // Started again with a path inside the temporary folder, so that the log file checked below is
    // the one written there.
    globales::Start(folder.Folder() + "reflash");
    test::WriteBytes(folder / "_zvLib.log", "");
    globales::LogToFile = true;

    Change([](VirtualDriverPlate& p) { p.rejectedRequests = {3}; });
    EXPECT_EQ(GetImage(), -1);
    Change([](VirtualDriverPlate& p) { p.rejectedRequests.clear(); });
    VirtualPlateTransfer lost = VirtualPlateTransfer::Of({Image(1, 0, 0, 0, 0, {5})});
    // The counters still announce a data block but none of it arrives, so the call gets through
    // status and counters and fails in the block read.
    lost.dataArrives = 0;
    Queue(lost);
    EXPECT_EQ(GetImage(), -1);

    EXPECT_EQ(shell.DebugLines(),
              (std::vector<std::string>{"read status error", "kvGetImage : getStatus error ",
                                        "kivra_Read_Data : error read block data"}));
    // Of the three debugger lines only the middle one reaches the file, ended by a carriage return
    // and line feed.
    EXPECT_EQ(test::ReadBytes(folder / "_zvLib.log"), "kvGetImage : getStatus error \r\n");
    EXPECT_TRUE(Untouched());
}

TEST_F(QuillImageTest, EachEarlyFailureLogsItsLineAndLeavesTheBufferAlone) {
    struct Case {
        std::function<void(VirtualDriverPlate&)> plate;
        uint8_t mode;
        const char* line;
    };
    // The rows follow the order of the checks in kvGetImage: waiting images, state, counters, then
    // the two sizes. The last two rows set one size and leave the other at 0, since either being 0
    // is enough to refuse.
    const Case cases[] = {
        {[](VirtualDriverPlate& p) { p.imagesWaiting = 0; }, 1, "Nb_images = 0"},
        {[](VirtualDriverPlate& p) { p.state = 1; }, 0, "get image -2 "},
        {[](VirtualDriverPlate& p) { p.rejectedRequests = {5}; }, 0, "get image -3 "},
        {[](VirtualDriverPlate& p) { p.idleSizeData = 256; }, 0, "SizeInfo ou SizeData = 0 "},
        {[](VirtualDriverPlate& p) { p.idleSizeInfo = 12; }, 0, "SizeInfo ou SizeData = 0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Puts the plate back to a good state before applying the one fault, so that a case does
        // not inherit the fault of the case before it.
        Change([&](VirtualDriverPlate& p) {
            p.state = 2;
            p.imagesWaiting = 1;
            p.rejectedRequests.clear();
            p.idleSizeInfo = 0;
            p.idleSizeData = 0;
            c.plate(p);
        });
        shell.ClearDebugLines();
        EXPECT_EQ(GetImage(1, c.mode), -1);
        EXPECT_EQ(shell.DebugLines(), std::vector<std::string>{c.line});
        EXPECT_TRUE(Untouched());
    }
}

TEST_F(QuillImageTest, AnImageIsUnpackedScaledToFullRangeAndStamped) {
    // A 2 x 3 box at rows 10-11, columns 20-22, largest cell 64.
    const Bytes cells = {1, 16, 32, 33, 64, 0};
    for (bool normalise : {true, false}) {
        SCOPED_TRACE(normalise);
        globales::NormaliseImages = normalise;
        Queue(VirtualPlateTransfer::Of({Image(258, 10, 11, 20, 22, cells)}));
        Change([](VirtualDriverPlate& p) { p.state = 1; }); // mode 1 takes it in any state
        EXPECT_EQ(GetImage(1, 1), 258);
        // 258 is 1 * 256 + 2, so the two stamp bytes differ and a swapped order would show.
        EXPECT_EQ(Cell(0, 0), 1); // the number, high byte first
        EXPECT_EQ(Cell(0, 1), 2);
        const Bytes expected = normalise ? Bytes{4, 64, 128, 131, 255, 0} : cells;
        EXPECT_EQ((Bytes{Cell(10, 20), Cell(10, 21), Cell(10, 22), Cell(11, 20), Cell(11, 21),
                         Cell(11, 22)}),
                  expected);
        // Two stamp bytes and five cells, the sixth cell being 0. It also proves that the 0xEE
        // filling outside the box was cleared.
        EXPECT_EQ(NonZero(), 2 + 5);
        EXPECT_TRUE(shell.DebugLines().empty());
    }
}

TEST_F(QuillImageTest, EveryImageOfACallIsUnpackedIntoItsSlot) {
    globales::NormaliseImages = false;
    // A bad record in the middle is logged and left zero; a different start value is logged.
    Queue(VirtualPlateTransfer::Of({Image(5, 1, 1, 1, 2, {7, 8}, 40), Image(6, 10, 9, 0, 0, {}, 40),
                                    Image(7, 63, 63, 63, 63, {9}, 41),
                                    Image(8, 0, 0, 0, 0, {1}, 40)}));
    // The result is the number of the last image taken, not a count. Image 8 is beyond the three
    // slots and must not be written.
    EXPECT_EQ(GetImage(3), 7); // three images asked for, four sent
    // The start value kept is that of the first image; the 41 of image 7 is reported but does not
    // replace it.
    EXPECT_EQ(quill.DepartImage, 40u);
    EXPECT_EQ(shell.DebugLines(),
              (std::vector<std::string>{"6: row min 10, row max 9, col min 0, col max 0",
                                        "ExtractImage #6 ret code -2", "Err Depart_Image diff 2"}));
    EXPECT_EQ(Cell(1, 1, 0), 7);
    EXPECT_EQ(Cell(1, 2, 0), 8);
    EXPECT_EQ(Cell(0, 0, 0), 0); // the last image's number, 7, in bytes 0 and 1
    EXPECT_EQ(Cell(0, 1, 0), 7);
    // Cells 7 and 8 and the low stamp byte; the high stamp byte of 7 is 0. Only slot 0 is stamped,
    // which is why slot 2 below holds its one cell and nothing else.
    EXPECT_EQ(NonZero(0), 3);
    EXPECT_EQ(NonZero(1), 0);
    EXPECT_EQ(Cell(63, 63, 2), 9);
    EXPECT_EQ(NonZero(2), 1);
}

TEST_F(QuillImageTest, LengthsAddingUpToMoreThanTheDataBlockAreNeverReadBeyondIt) {
    globales::NormaliseImages = false;
    // Image 2 claims 100 bytes but only 30 follow in the data block; image 3 has none left.
    VirtualPlateTransfer transfer =
        VirtualPlateTransfer::Of({Image(1, 0, 9, 0, 9, Bytes(100, 3)),
                                  Image(2, 0, 9, 0, 9, Bytes(30, 4)), Image(3, 0, 0, 0, 0, {})});
    // Info records are 12 bytes long with the length at offset 6, so 12 + 6 is in the second
    // record and 24 + 6 in the third.
    transfer.info[12 + 6] = 100; // image 2's DataLength
    transfer.info[24 + 6] = 1;   // image 3's
    ASSERT_EQ(transfer.data.size(), 130u);
    Queue(transfer);
    EXPECT_EQ(GetImage(3), 3);
    // The 30 bytes of image 2 fill rows 0-2 of its ten-column box. Each of the seven rows left
    // logs one line, and the single row of image 3 adds the eighth.
    EXPECT_EQ(CountLines("ExtractImage : index out of image"), 7 + 1); // image 2 rows 3-9, image 3
    EXPECT_EQ(Cell(2, 9, 1), 4);
    EXPECT_EQ(Cell(3, 0, 1), 0);
    EXPECT_EQ(NonZero(1), 30);
    EXPECT_EQ(NonZero(2), 0);
}

TEST_F(QuillImageTest, AnInfoBlockShorterThanOneRecordTakesNoImage) {
    VirtualPlateTransfer transfer = VirtualPlateTransfer::Of({Image(9, 0, 0, 0, 0, {1})});
    // 8 is not 0, so the size check lets it pass, but it holds no whole 12-byte record.
    transfer.sizeInfo = 8;
    Queue(transfer);
    EXPECT_EQ(GetImage(), -1);
    EXPECT_TRUE(Untouched()); // neither scaled nor stamped
    EXPECT_TRUE(shell.DebugLines().empty());
}

TEST_F(QuillImageTest, BlocksAreReadAsWhole256ByteUnitsInChunks) {
    struct Case {
        bool doubleSize;
        int32_t infoBytes;
        int32_t dataBytes;
        std::vector<uint32_t> infoReads;
        std::vector<uint32_t> dataReads;
    };
    // Sizes are rounded up to 256, then split into chunks of 16384 for info and 8192 for data.
    // 20000 becomes 20224 = 8192 + 8192 + 3840, and 40000 becomes 40192 = 16384 + 16384 + 7424. A
    // size that is already a multiple, like 512, is not raised.
    const Case cases[] = {
        {false, 300, 256, {512}, {256}},
        {false, 512, 20000, {512}, {8192, 8192, 3840}},
        {true, 40000, 1, {16384, 16384, 7424}, {256}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.infoBytes);
        quill.DoubleSize = c.doubleSize;
        VirtualPlateTransfer transfer;
        for (int32_t i = 0; i < c.infoBytes; ++i)
            transfer.info.push_back(static_cast<uint8_t>(i * 7));
        for (int32_t i = 0; i < c.dataBytes; ++i)
            transfer.data.push_back(static_cast<uint8_t>(i * 3 + 1));
        const Bytes sentInfo = transfer.info;
        const Bytes sentData = transfer.data;
        EXPECT_EQ(ReadBlocks(transfer), 1);
        EXPECT_EQ(ReadLengths(1), c.infoReads);
        EXPECT_EQ(ReadLengths(0), c.dataReads);
        EXPECT_EQ(info, sentInfo); // only the unrounded size is handed on
        EXPECT_EQ(data, sentData);
        // The padding up to the rounded size has to be taken off the pipes too, or it would sit in
        // front of the next transfer.
        EXPECT_EQ(host.Waiting(0, 0) + host.Waiting(0, 1), 0u);
    }
}

TEST_F(QuillImageTest, AnInfoBlockAboveItsLimitIsReadOffAndThrownAwayWithTheDataBlock) {
    struct Case {
        bool doubleSize;
        int32_t infoBytes;
        bool accepted;
        std::string line;
        std::size_t infoReads;
    };
    // The limit is 24576 bytes, doubled with DoubleSize, and is compared with the rounded size:
    // 24577 counts as 24832, the number in the line. Throwing away takes size / 16384 + 1 reads,
    // so 49408 needs four.
    const Case cases[] = {
        {false, 24576, true, "", 2},
        {false, 24577, false, "kivra_Read_Data : buffer info trop petit 24832", 2},
        {true, 24577, true, "", 2},
        {true, 49152, true, "", 3},
        {true, 49153, false, "kivra_Read_Data : buffer info trop petit 49408", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.infoBytes);
        quill.DoubleSize = c.doubleSize;
        shell.ClearDebugLines();
        VirtualPlateTransfer transfer;
        transfer.info.assign(static_cast<std::size_t>(c.infoBytes), 1);
        transfer.data.assign(20000, 2);
        EXPECT_EQ(ReadBlocks(transfer), c.accepted ? 1 : -1);
        EXPECT_EQ(ReadLengths(1).size(), c.infoReads);
        // An accepted block ends with a read of just the remainder, 3840; a refused one is taken
        // off in full chunks of 8192, the last one coming back short.
        EXPECT_EQ(ReadLengths(0), c.accepted ? (std::vector<uint32_t>{8192, 8192, 3840})
                                             : std::vector<uint32_t>(20000 / 8192 + 1, 8192));
        EXPECT_EQ(shell.DebugLines(),
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        EXPECT_EQ(host.Waiting(0, 0) + host.Waiting(0, 1), 0u);
        EXPECT_EQ(info[0], c.accepted ? 1 : 0xEE);
    }
}

TEST_F(QuillImageTest, ADataBlockAboveItsLimitIsReadOffAndThrownAway) {
    struct Case {
        bool doubleSize;
        int32_t dataBytes;
        bool accepted;
        std::size_t dataReads;
    };
    // The limit 33357824 is 4072 chunks of 8192. One byte more rounds up by 256 and needs a 4073rd
    // read, and is accepted only with the doubled limit of 66715648.
    const Case cases[] = {
        {false, 33357824, true, 33357824 / 8192},
        {false, 33357825, false, 33358080 / 8192 + 1},
        {true, 33357825, true, 33358080 / 8192 + 1},
        {true, 66715649, false, 66715904 / 8192 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataBytes);
        quill.DoubleSize = c.doubleSize;
        shell.ClearDebugLines();
        VirtualPlateTransfer transfer;
        transfer.info.assign(12, 1);
        transfer.data = {9, 8, 7};
        // Only the announced size is large; the block itself is three bytes, and whatever arrives
        // after them is zero, as the check of the last byte expects.
        transfer.sizeData = c.dataBytes;
        // What is refused is not sent either: the plate's pipe keeps nothing for the reads.
        transfer.dataArrives =
            c.accepted ? (static_cast<std::size_t>(c.dataBytes) + 255) / 256 * 256 : 0;
        EXPECT_EQ(ReadBlocks(transfer), c.accepted ? 1 : -1);
        // For a refused block the number of reads follows from the announced size alone: nothing
        // arrives here, yet the reading off does not stop after ten empty reads.
        EXPECT_EQ(ReadLengths(0).size(), c.dataReads);
        EXPECT_EQ(shell.DebugLines(),
                  c.accepted ? std::vector<std::string>{}
                             : std::vector<std::string>{"kivra_Read_Data : locbuffer trop petit"});
        EXPECT_EQ(info[0], 1); // the info block was read and handed on first
        EXPECT_EQ(data[0], c.accepted ? 9 : 0xEE);
        if (c.accepted) {
            EXPECT_EQ(data[static_cast<std::size_t>(c.dataBytes) - 1], 0);
        }
        // Assigning an empty vector releases the storage, which clear() would keep.
        data = Bytes(); // give the memory back before the next case
    }
}

TEST_F(QuillImageTest, ABlockThatStopsArrivingIsGivenUpAfterTenEmptyReads) {
    struct Case {
        std::size_t infoArrives;
        std::deque<uint32_t> readSizes;
        std::string line;
        std::size_t infoReads;
    };
    // The 300 info bytes are read as 512. With 256 delivered, one good read and ten empty ones
    // make 11. In the last case nine empty reads, one of 256 and a tenth empty one also make 11,
    // which shows that the count runs on.
    const Case cases[] = {
        {0, {}, "kivra_Read_Data error:Read Info. iRecept 0. index 0", 10},
        {256, {}, "kivra_Read_Data error:Read Info. iRecept 0. index 256", 11},
        // The count of empty reads is not reset by a read that delivers.
        {512,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 256, 0},
         "kivra_Read_Data error:Read Info. iRecept 0. index 256",
         11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        shell.ClearDebugLines();
        Change([&](VirtualDriverPlate& p) { p.readSizes[1] = c.readSizes; });
        VirtualPlateTransfer transfer = VirtualPlateTransfer::Of({Image(1, 0, 0, 0, 0, {5})});
        transfer.info.resize(300);
        transfer.infoArrives = c.infoArrives;
        EXPECT_EQ(ReadBlocks(transfer), -1);
        EXPECT_EQ(shell.DebugLines(), std::vector<std::string>{c.line});
        EXPECT_EQ(ReadLengths(1).size(), c.infoReads);
        // The data block is thrown away even though the info block failed, so that the two pipes
        // stay in step.
        EXPECT_EQ(ReadLengths(0), std::vector<uint32_t>{8192}); // one chunk off the data pipe
        Change([](VirtualDriverPlate& p) { p.readSizes[1].clear(); });
        // The last case leaves 256 info bytes unread, which would otherwise open the next
        // transfer.
        EmptyPipes();
    }
}

// A negative size is printed unrounded, and one chunk is still taken off the pipe it belongs to. A
// bad info size also costs the data pipe its chunk.
TEST_F(QuillImageTest, NegativeSizesAreRefusedLikeBlocksTooLarge) {
    VirtualPlateTransfer transfer = VirtualPlateTransfer::Of({Image(1, 0, 0, 0, 0, {5})});
    transfer.sizeInfo = -5;
    EXPECT_EQ(ReadBlocks(transfer), -1);
    EXPECT_EQ(shell.DebugLines(),
              std::vector<std::string>{"kivra_Read_Data : buffer info trop petit -5"});
    EXPECT_EQ(ReadLengths(1), std::vector<uint32_t>{16384});
    EXPECT_EQ(ReadLengths(0), std::vector<uint32_t>{8192});

    shell.ClearDebugLines();
    transfer = VirtualPlateTransfer::Of({Image(1, 0, 0, 0, 0, {5})});
    transfer.sizeData = -300;
    EXPECT_EQ(ReadBlocks(transfer), -1);
    EXPECT_EQ(shell.DebugLines(),
              std::vector<std::string>{"kivra_Read_Data : locbuffer trop petit"});
    EXPECT_EQ(ReadLengths(0), std::vector<uint32_t>{8192});
}

// The read buffers are shared by the connections and made one at a time: info once its size is
// accepted, data once its own is. 30000 bytes are refused under the single limit, yet the data
// buffer then made has the doubled limit's size, 66715648.
TEST_F(QuillImageTest, TheReadBuffersCostNoMemoryUntilATransferNeedsThem) {
    EXPECT_EQ(Quill::ReadBufferBytes(), 0u);
    VirtualPlateTransfer tooLarge;
    tooLarge.info.assign(30000, 1);
    tooLarge.data.assign(10, 1);
    EXPECT_EQ(ReadBlocks(tooLarge), -1);
    EXPECT_EQ(Quill::ReadBufferBytes(), 0u); // a refused block is thrown away without them

    VirtualPlateTransfer dataTooLarge = VirtualPlateTransfer::Of({Image(1, 0, 0, 0, 0, {5})});
    dataTooLarge.sizeData = 40000000;
    dataTooLarge.dataArrives = 0;
    EXPECT_EQ(ReadBlocks(dataTooLarge), -1);
    EXPECT_EQ(Quill::ReadBufferBytes(), 49184u);

    EXPECT_EQ(ReadBlocks(VirtualPlateTransfer::Of({Image(1, 0, 0, 0, 0, {5})})), 1);
    EXPECT_EQ(Quill::ReadBufferBytes(), 49184u + 66715648u);
    // The fixture's destructor calls Stop again, so a second Stop has to be harmless.
    Quill::Stop();
    EXPECT_EQ(Quill::ReadBufferBytes(), 0u);
}

} // namespace
} // namespace reflash
