#pragma once
#include "platform/D2xxFunctions.h"

#include <memory>
#include <string>

namespace reflash {

// The chip maker's FTD2XX.DLL, loaded at run time, as the D2xx port.
class D2xxLibrary final : public D2xxThroughFunctions {
public:
    static constexpr const char* kFileName = "FTD2XX.DLL";

    // Loads `folder`\FTD2XX.DLL by its full path (when `folder` is not empty), then, with
    // `searchSystemPath`, the bare name through Windows' default DLL directories (the
    // application's folder, System32, where the maker's driver installs it, and the folders added
    // by the program), which leave the current folder out. A library that loads but lacks one of
    // the eleven entry points is put back and the search goes on. Returns null when none was
    // taken, with the reasons in `*why` when given.
    static std::unique_ptr<D2xxLibrary> Load(const std::string& folder, bool searchSystemPath,
                                             std::string* why = nullptr);

    // Unloads the library: no call may be under way and no handle of it may be used after.
    ~D2xxLibrary() override;
    D2xxLibrary(const D2xxLibrary&) = delete;
    D2xxLibrary& operator=(const D2xxLibrary&) = delete;

    // Where the library was loaded from, as Windows reports it.
    const std::string& Path() const { return path_; }

private:
    D2xxLibrary(void* module, const D2xxFunctions& functions, std::string path);

    void* module_;
    std::string path_;
};

} // namespace reflash
