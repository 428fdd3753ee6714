// The station lock on Windows: a named mutex, the holder's process id in named shared memory.
#include "platform/StationLock.h"

#include <windows.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace reflash {

namespace {

std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end()); // the name is ASCII (StationLockName)
}

// A mutex is taken again by the thread that owns it, and flock's answer is wanted: the names
// this process holds are refused here.
std::mutex heldMutex;
std::set<std::string> heldNames;

std::string Reason(DWORD error) {
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string reason = text ? text : "error " + std::to_string(error);
    if (text)
        LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
        reason.pop_back();
    return reason;
}

// The holder writes its id right after it took the mutex: a reader that came in between finds
// 0 and waits a moment for it.
uint32_t ReadHolder(const std::wstring& name) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str())) {
            DWORD pid = 0;
            if (const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof pid)) {
                pid = *static_cast<const volatile DWORD*>(view);
                UnmapViewOfFile(view);
            }
            CloseHandle(mapping);
            if (pid != 0)
                return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

} // namespace

StationLock::Outcome StationLock::Take(const std::string& identity) {
    // Paths are one whatever their case.
    std::string folded = identity;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const std::string name = "Local\\" + StationLockName(folded);
    const std::wstring holderName = Wide(name + "-holder");

    const std::lock_guard<std::mutex> registry(heldMutex);
    if (heldNames.count(name) != 0)
        return HeldBy{GetCurrentProcessId()};
    HANDLE mutex = CreateMutexW(nullptr, FALSE, Wide(name).c_str());
    if (mutex == nullptr)
        return Unavailable{name + ": " + Reason(GetLastError())};
    // Abandoned: its holder ended without releasing it, and it is this process's now.
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        if (waited == WAIT_TIMEOUT)
            return HeldBy{ReadHolder(holderName)};
        return Unavailable{name + ": " + Reason(GetLastError())};
    }
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(DWORD), holderName.c_str());
    if (mapping != nullptr) {
        if (void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(DWORD))) {
            *static_cast<volatile DWORD*>(view) = GetCurrentProcessId();
            UnmapViewOfFile(view);
        }
    }
    heldNames.insert(name);
    return StationLock(reinterpret_cast<intptr_t>(mutex), reinterpret_cast<intptr_t>(mapping),
                       name);
}

StationLock::StationLock(StationLock&& other) noexcept
    : handle_(other.handle_), shared_(other.shared_), where_(std::move(other.where_)) {
    other.handle_ = -1;
    other.shared_ = 0;
}

StationLock& StationLock::operator=(StationLock&& other) noexcept {
    if (this != &other) {
        Release();
        handle_ = other.handle_;
        shared_ = other.shared_;
        where_ = std::move(other.where_);
        other.handle_ = -1;
        other.shared_ = 0;
    }
    return *this;
}

StationLock::~StationLock() {
    Release();
}

void StationLock::Release() {
    if (handle_ == -1)
        return;
    const std::lock_guard<std::mutex> registry(heldMutex);
    HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
    if (shared_ != 0) {
        // The id goes first: a reader that finds the mutex taken finds its taker's id.
        if (void* view = MapViewOfFile(reinterpret_cast<HANDLE>(shared_), FILE_MAP_WRITE, 0, 0,
                                       sizeof(DWORD))) {
            *static_cast<volatile DWORD*>(view) = 0;
            UnmapViewOfFile(view);
        }
        CloseHandle(reinterpret_cast<HANDLE>(shared_));
    }
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    heldNames.erase(where_);
    handle_ = -1;
    shared_ = 0;
}

} // namespace reflash
