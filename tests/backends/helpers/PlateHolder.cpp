// Holds plate 0 of the D2XX library in the folder given, as a second program would, for the
// tests of one program per plate: prints "open <status>", and when the open succeeded holds the
// plate until its standard input ends or gives a line, then closes it.
#include "platform/D2xxLibrary.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: plate_holder <folder of the library>\n");
        return 2;
    }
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
    std::string line;
    std::getline(std::cin, line);
    return library->Close(handle) == reflash::FT_OK ? 0 : 1;
}
