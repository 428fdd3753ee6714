/*
 * Finds a usable FTD2XX.DLL and wraps it in an object that owns the loaded module. Load tries its
 * candidates in order, resolves the entry points of each one that loads, and either hands the
 * module to a new D2xxLibrary or frees it and goes on. The destructor gives the module back, so
 * the function pointers are good for the object's lifetime.
 */
#include "platform/D2xxLibrary.h"

#include <windows.h>

#include <utility>
#include <vector>

namespace reflash {

namespace {

// Joins the reasons with "; " so that one string can tell of both candidates; a null `why` means
// the caller wants none.
void Append(std::string* why, const std::string& text) {
    if (why == nullptr)
        return;
    if (!why->empty())
        *why += "; ";
    *why += text;
}

// A full buffer means the path was cut, so the size doubles from 260 up to 33,280 bytes at the
// eighth try; after that, or on an error, the name used for loading stands in.
std::string ModulePath(HMODULE module, const std::string& fallback) {
    std::vector<char> buffer(MAX_PATH);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD n =
            GetModuleFileNameA(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return fallback;
        if (n < buffer.size())
            return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
    return fallback;
}

HMODULE LoadFromFolder(const std::string& path) {
    // With the full path, the DLL's own dependencies are looked for beside it too.
    return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE LoadBySearch(const char* name) {
    HMODULE module = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // Systems without the default-directories search refuse the flag: the classic search.
    if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER)
        module = LoadLibraryA(name);
    return module;
}

} // namespace

std::unique_ptr<D2xxLibrary> D2xxLibrary::Load(const std::string& folder, bool searchSystemPath,
                                               std::string* why) {
    struct Candidate {
        std::string name;
        bool fullPath;
    };
    std::vector<Candidate> candidates;
    if (!folder.empty()) {
        const char last = folder.back();
        candidates.push_back(
            {folder + (last == '\\' || last == '/' ? "" : "\\") + kFileName, true});
    }
    if (searchSystemPath)
        candidates.push_back({kFileName, false});

    for (const Candidate& candidate : candidates) {
        HMODULE module = candidate.fullPath ? LoadFromFolder(candidate.name)
                                            : LoadBySearch(candidate.name.c_str());
        if (module == nullptr) {
            Append(why,
                   candidate.name + ": not loaded (error " + std::to_string(GetLastError()) + ")");
            continue;
        }
        const auto lookup = [module](const char* name) {
            return reinterpret_cast<void*>(GetProcAddress(module, name));
        };
        D2xxFunctions functions;
        const char* missing = nullptr;
        const bool complete = ResolveD2xxFunctions(lookup, functions, &missing);
        if (!complete) {
            Append(why, candidate.name + ": no " + (missing ? missing : "entry point"));
            // Freed here because no D2xxLibrary owns the module yet.
            FreeLibrary(module);
            continue;
        }
        return std::unique_ptr<D2xxLibrary>(new D2xxLibrary(module, functions,
                                                            ResolveD2xxLibraryIdentity(lookup),
                                                            ModulePath(module, candidate.name)));
    }
    return nullptr;
}

D2xxLibrary::D2xxLibrary(void* module, const D2xxFunctions& functions, D2xxLibraryIdentity identity,
                         std::string path)
    : D2xxThroughFunctions(functions), module_(module), identity_(std::move(identity)),
      path_(std::move(path)) {}

D2xxLibrary::~D2xxLibrary() {
    FreeLibrary(static_cast<HMODULE>(module_));
}

} // namespace reflash
