/*
 * Picks the bridge backend in a fixed order and fills in one BridgeBackend for the caller. The
 * maker's library wins when D2xxLibrary::Load finds it; next comes libftdi1, if the options allow
 * it; last is a MissingBridgeLibrary, so d2xx gets an object on each path. The notice is made
 * last, from a backend whose other fields are set.
 */
#include "platform/BridgeBackend.h"
#include "platform/D2xxLibrary.h"
#include "platform/linux/LibFtdiBridge.h"

#include <ftdi.h>

#include <string>

namespace reflash {

namespace {

// The libftdi1 the program is linked with, as it names its version ("1.5").
std::string LibFtdiVersion() {
    const ftdi_version_info info = ftdi_get_library_version();
    return info.version_str ? info.version_str : "";
}

} // namespace

BridgeBackend SelectBridgeBackend(const BridgeBackendOptions& options) {
    BridgeBackend backend;
    if (auto library =
            D2xxLibrary::Load(options.folder, options.searchSystemPath, &backend.reasons)) {
        // Load may have noted a failed candidate before it found a good one; with a library in
        // hand those reasons no longer apply.
        backend.reasons.clear();
        backend.description = library->Path();
        backend.isVirtual = library->IsVirtual();
        backend.version = library->Version();
        // Path, kind of device and version are read before the move, which leaves `library` null.
        backend.d2xx = std::move(library);
        backend.kind = BridgeBackendKind::MakerLibrary;
        backend.notice = BridgeBackendNotice(backend, D2xxLibrary::kFileName);
        return backend;
    }
    if (options.useLibFtdi) {
        // Linked with the program, so it is always there; without USB it finds no device.
        backend.d2xx = std::make_unique<LibFtdiBridge>();
        backend.kind = BridgeBackendKind::LibFtdi;
        backend.description = "libftdi1";
        backend.version = LibFtdiVersion();
        backend.notice = BridgeBackendNotice(backend, D2xxLibrary::kFileName);
        return backend;
    }
    backend.d2xx = std::make_unique<MissingBridgeLibrary>(D2xxLibrary::kFileName,
                                                          options.missingLibraryNotice);
    backend.kind = BridgeBackendKind::Missing;
    backend.description = D2xxLibrary::kFileName;
    backend.notice = BridgeBackendNotice(backend, D2xxLibrary::kFileName);
    return backend;
}

} // namespace reflash
