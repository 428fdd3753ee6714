// Holds plate 0 of the D2XX library in the folder given, as a second program would, for the
// tests of one program per plate: prints "open <status>", and when the open succeeded holds the
// plate until the stop file given appears, then closes it.
#include "platform/D2xxLibrary.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: plate_holder <folder of the library> <stop file>\n");
        return 2;
    }
#if !defined(_WIN32)
    // A test that dies leaves no holder behind: on Windows its job ends this process, here the
    // holder gives up once it has another parent.
    const pid_t test = getppid();
#endif
    std::string why;
    auto library = reflash::D2xxLibrary::Load(argv[1], /*searchSystemPath=*/false, &why);
    if (!library) {
        std::fprintf(stderr, "plate_holder: %s\n", why.c_str());
        return 2;
    }
    reflash::FtHandle handle = nullptr;
    const reflash::FtStatus status = library->Open(0, &handle);
    std::printf("open %u\n", static_cast<unsigned>(status));
    std::fflush(stdout);
    if (status != reflash::FT_OK)
        return 1;
    while (!std::filesystem::exists(argv[2])) {
#if !defined(_WIN32)
        if (getppid() != test)
            break;
#endif
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return library->Close(handle) == reflash::FT_OK ? 0 : 1;
}
