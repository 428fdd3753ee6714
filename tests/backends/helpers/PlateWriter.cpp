// Writes one EEPROM cell of a plate of the D2XX library in the folder given, as another program
// sharing the plates file would, for the tests of programs that write at the same moment: once
// the start file given appears, searches the devices, opens plate <index>, writes <value> into
// cell 16, reads it back and closes the plate. Prints "verified <serial>" when it read back what
// it wrote, else what went wrong, and ends with 0 when verified.
#include "platform/D2xxLibrary.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace reflash;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Writes `frame` and reads the answer once `answerSize` bytes are queued, or what came within
// five seconds.
Bytes Exchange(D2xx& d2xx, FtHandle handle, Bytes frame, uint32_t answerSize) {
    uint32_t written = 0;
    if (d2xx.Write(handle, frame.data(), static_cast<uint32_t>(frame.size()), &written) != FT_OK)
        return {};
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    uint32_t queued = 0;
    while (d2xx.GetQueueStatus(handle, &queued) == FT_OK && queued < answerSize &&
           Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Bytes answer(queued);
    uint32_t got = 0;
    if (d2xx.Read(handle, answer.data(), queued, &got) != FT_OK)
        return {};
    answer.resize(got);
    return answer;
}

int Fail(const char* what, unsigned status = 0) {
    std::printf("%s %u\n", what, status);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: plate_writer <folder of the library> <index> <value> "
                             "<start file>\n");
        return 2;
    }
    const int index = std::atoi(argv[2]);
    const auto value = static_cast<uint8_t>(std::atoi(argv[3]));
    std::string why;
    auto library = D2xxLibrary::Load(argv[1], /*searchSystemPath=*/false, &why);
    if (!library) {
        std::fprintf(stderr, "plate_writer: %s\n", why.c_str());
        return 2;
    }
    // All the writers wait here, so that they read the file and write it back together.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(argv[4]))
        if (Clock::now() > deadline)
            return Fail("no start");
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

    uint32_t count = 0;
    if (const FtStatus status = library->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY))
        return Fail("list", status);
    FtHandle handle = nullptr;
    if (const FtStatus status = library->Open(index, &handle))
        return Fail("open", status);
    if (library->SetBaudRate(handle, 2'000'000) != FT_OK ||
        library->SetDataCharacteristics(handle, 8, 0, 0) != FT_OK ||
        library->SetFlowControl(handle, 0, 0x11, 0x13) != FT_OK)
        return Fail("link");
    uint32_t type = 0, id = 0;
    char serial[17] = {}, description[65] = {};
    if (library->GetDeviceInfo(handle, &type, &id, serial, description, nullptr) != FT_OK)
        return Fail("info");

    constexpr uint8_t kCell = 16;
    if (Exchange(*library, handle, {11, kCell, 1, value, 255}, 3) != Bytes{11, 0, 255})
        return Fail("write");
    const Bytes back = Exchange(*library, handle, {10, kCell, 1, 255}, 3);
    if (back != Bytes{10, value, 255})
        return Fail("read back", back.size() == 3 ? back[1] : 256u);
    if (library->Close(handle) != FT_OK)
        return Fail("close");
    std::printf("verified %s\n", serial);
    return 0;
}
