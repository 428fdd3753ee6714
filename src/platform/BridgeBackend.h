#pragma once
#include "platform/D2xx.h"
#include "platform/MissingBridgeLibrary.h"

#include <memory>
#include <string>

namespace reflash {

// Choosing the D2xx adapter that the program talks to the bridge through. Defined once per
// platform (platform/win32, platform/linux); the composition root calls it once at start-up.

struct BridgeBackendOptions {
    // The folder the maker's library is looked for first: the executable's own folder.
    std::string folder;
    // After `folder`, the system's own search for the library by its bare name (Windows: the
    // default DLL directories; Linux: the dynamic linker's path). Tests switch it off.
    bool searchSystemPath = true;
    // Linux: libftdi1 when the maker's library does not load. Ignored on Windows.
    bool useLibFtdi = true;
    // Given to MissingBridgeLibrary when nothing loads.
    MissingBridgeLibrary::Notice missingLibraryNotice;
};

enum class BridgeBackendKind {
    MakerLibrary, // FTD2XX.DLL or libftd2xx.so, loaded at run time
    LibFtdi,      // libftdi1 (Linux)
    Missing,      // nothing: zero devices
};

struct BridgeBackend {
    std::unique_ptr<D2xx> d2xx; // never null
    BridgeBackendKind kind = BridgeBackendKind::Missing;
    // What was chosen, for diagnostics: the library's full path, "libftdi1", or the name of the
    // library that was missing.
    std::string description;
    // Why the maker's library was not taken, one reason per place looked ("; " between them);
    // empty when it was.
    std::string reasons;
    // What the choice was and why, in one line for the debugger output at start-up:
    // "using the bridge library /opt/reflash/libftd2xx.so",
    // "libftd2xx.so not loaded (<reasons>), using libftdi1",
    // "FTD2XX.DLL not loaded (<reasons>), no bridge device can be reached".
    std::string notice;
    // The project's drop-in library of virtual plates stands in for the maker's (kind
    // MakerLibrary): no real plate is reached.
    bool isVirtual = false;
    // The library's own version: the maker's as "3.02.15" (empty when it has no
    // FT_GetLibraryVersion), the drop-in's, libftdi1's ("1.5"); empty for Missing.
    std::string version;
};

// The first backend that loads: the maker's library (Windows FTD2XX.DLL, Linux
// libftd2xx.so) from `options.folder`, then from the system's search; on Linux libftdi1; and
// when none does, a MissingBridgeLibrary naming the maker's library.
BridgeBackend SelectBridgeBackend(const BridgeBackendOptions& options);

// The notice line for a chosen backend; `makerLibrary` is the maker's library's file name.
std::string BridgeBackendNotice(const BridgeBackend& backend, const std::string& makerLibrary);

} // namespace reflash
