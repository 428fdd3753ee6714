#pragma once
#include "platform/D2xxFunctions.h"

#include <memory>
#include <string>

namespace reflash {

// The chip maker's libftd2xx.so, loaded at run time, as the D2xx port.
class D2xxLibrary final : public D2xxThroughFunctions {
public:
    static constexpr const char* kFileName = "libftd2xx.so";

    // Loads `folder`/libftd2xx.so (when `folder` is not empty), then, with `searchSystemPath`,
    // the bare name through the dynamic linker's own search (LD_LIBRARY_PATH, the program's
    // run path, the linker cache, the system folders; never the current folder, which a name
    // without a slash does not reach). A library that loads but lacks one of the eleven entry
    // points is put back and the search goes on. Returns null when none was taken, with the
    // reasons in `*why` when given.
    static std::unique_ptr<D2xxLibrary> Load(const std::string& folder, bool searchSystemPath,
                                             std::string* why = nullptr);

    // Unloads the library: no call may be under way and no handle of it may be used after.
    ~D2xxLibrary() override;
    D2xxLibrary(const D2xxLibrary&) = delete;
    D2xxLibrary& operator=(const D2xxLibrary&) = delete;

    // Where the library was loaded from: the full path, or the bare name when the system's
    // search found it.
    const std::string& Path() const { return path_; }

private:
    D2xxLibrary(void* module, const D2xxFunctions& functions, std::string path);

    void* module_;
    std::string path_;
};

} // namespace reflash
