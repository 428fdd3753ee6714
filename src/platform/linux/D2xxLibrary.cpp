#include "platform/D2xxLibrary.h"

#include <dlfcn.h>

#include <utility>
#include <vector>

namespace reflash {

namespace {

// Where the maker's installer puts the library. It is on the dynamic linker's search only once
// ldconfig has run after the install, which the maker's instructions leave out.
constexpr const char* kMakerFolder = "/usr/local/lib/";

void Append(std::string* why, const std::string& text) {
    if (why == nullptr)
        return;
    if (!why->empty())
        *why += "; ";
    *why += text;
}

} // namespace

std::unique_ptr<D2xxLibrary> D2xxLibrary::Load(const std::string& folder, bool searchSystemPath,
                                               std::string* why) {
    std::vector<std::string> candidates;
    if (!folder.empty())
        candidates.push_back(folder + (folder.back() == '/' ? "" : "/") + kFileName);
    if (searchSystemPath) {
        candidates.push_back(kFileName);
        candidates.push_back(std::string(kMakerFolder) + kFileName);
    }

    for (const std::string& candidate : candidates) {
        dlerror();
        void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* error = dlerror();
            Append(why, error ? error : candidate + ": cannot be loaded");
            continue;
        }
        const auto lookup = [module](const char* name) { return dlsym(module, name); };
        D2xxFunctions functions;
        const char* missing = nullptr;
        const bool complete = ResolveD2xxFunctions(lookup, functions, &missing);
        if (!complete) {
            Append(why, candidate + ": no " + (missing ? missing : "entry point"));
            dlclose(module);
            continue;
        }
        return std::unique_ptr<D2xxLibrary>(
            new D2xxLibrary(module, functions, ResolveD2xxLibraryIdentity(lookup), candidate));
    }
    return nullptr;
}

D2xxLibrary::D2xxLibrary(void* module, const D2xxFunctions& functions, D2xxLibraryIdentity identity,
                         std::string path)
    : D2xxThroughFunctions(functions), module_(module), identity_(std::move(identity)),
      path_(std::move(path)) {}

D2xxLibrary::~D2xxLibrary() {
    dlclose(module_);
}

} // namespace reflash
