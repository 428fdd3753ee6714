#pragma once
#include "platform/D2xxFunctions.h"

#include <memory>
#include <string>

namespace reflash {

// The chip maker's D2XX library, loaded at run time, as the D2xx port: FTD2XX.DLL on Windows,
// libftd2xx.so on Linux. One implementation file per system (platform/win32/D2xxLibrary.cpp,
// platform/linux/D2xxLibrary.cpp).
class D2xxLibrary final : public D2xxThroughFunctions {
public:
#ifdef _WIN32
    static constexpr const char* kFileName = "FTD2XX.DLL";
#else
    static constexpr const char* kFileName = "libftd2xx.so";
#endif

    // Loads kFileName from `folder` by its full path (when `folder` is not empty), then, with
    // `searchSystemPath`, the bare name through the system's own search, which leaves the
    // current folder out: on Windows the default DLL directories (the application's folder,
    // System32, where the maker's driver installs it, and the folders added by the program); on
    // Linux the dynamic linker's search (LD_LIBRARY_PATH, the program's run path, the linker
    // cache, the system folders; a name without a slash never reaches the current folder), then
    // by its full path in /usr/local/lib, where the maker's installer puts it. A library that
    // loads but lacks one of the eleven entry points is put back and the search goes on. The
    // optional exports (FT_GetLibraryVersion, the drop-in's own) only tell what the library is.
    // Returns null when none was taken, with the reasons in `*why` when given.
    static std::unique_ptr<D2xxLibrary> Load(const std::string& folder, bool searchSystemPath,
                                             std::string* why = nullptr);

    // Unloads the library: no call may be under way and no handle of it may be used after.
    ~D2xxLibrary() override;
    D2xxLibrary(const D2xxLibrary&) = delete;
    D2xxLibrary& operator=(const D2xxLibrary&) = delete;

    // Where the library was loaded from: the full path, or, when the system's search found it,
    // what the system reports (Windows: the full path; Linux: the bare name).
    const std::string& Path() const {
        return path_;
    }
    // The project's drop-in library rather than the maker's.
    bool IsVirtual() const {
        return identity_.isVirtual;
    }
    // The library's own version ("3.02.15", the drop-in's "1.0.0"), empty when it tells none.
    const std::string& Version() const {
        return identity_.version;
    }

private:
    D2xxLibrary(void* module, const D2xxFunctions& functions, D2xxLibraryIdentity identity,
                std::string path);

    void* module_;
    D2xxLibraryIdentity identity_;
    std::string path_;
};

} // namespace reflash
