#include "platform/BridgeBackend.h"
#include "platform/D2xxLibrary.h"

namespace reflash {

BridgeBackend SelectBridgeBackend(const BridgeBackendOptions& options) {
    BridgeBackend backend;
    if (auto library =
            D2xxLibrary::Load(options.folder, options.searchSystemPath, &backend.reasons)) {
        backend.reasons.clear();
        backend.description = library->Path();
        backend.isVirtual = library->IsVirtual();
        backend.version = library->Version();
        // Moved after its details are read, since the move leaves `library` null.
        backend.d2xx = std::move(library);
        backend.kind = BridgeBackendKind::MakerLibrary;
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
