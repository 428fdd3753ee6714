#include "virtual/dropin/DropInPlates.h"

#include "virtual/VirtualBridgePlateDescription.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace reflash {

namespace {

bool WriteWhole(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return !out.fail();
}

unsigned long ProcessId() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

// Puts `from` in the place of `to` in one step: a reader sees the old file or the new, whole.
// Returns why it failed, empty when done.
std::string Replace(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    // A program outside the library (an editor, a virus scanner) may have the file open for a
    // moment.
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (MoveFileExA(from.c_str(), to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
            break;
        Sleep(5);
    }
    return "error " + std::to_string(error);
#else
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return {};
    return std::strerror(errno);
#endif
}

} // namespace

DropInPlates::DropInPlates(std::string path, Clock& clock, Report report, Interrupt interrupt)
    : path_(std::move(path)), report_(std::move(report)), interrupt_(std::move(interrupt)),
      bus_(std::make_unique<VirtualBridgeBus>(clock)) {
    // Nothing in the library reads the bus's call log; the tests' own buses keep theirs whole.
    bus_->SetLogCapacity(kCallLogCapacity);
    std::lock_guard<std::mutex> lock(openMutex_);
    TakeUp(ReadPlatesFileBetweenWrites());
}

DropInPlates::~DropInPlates() {
    for (const auto& slot : slots_)
        slot->plate->SetFrameObserver({});
}

std::vector<std::shared_ptr<VirtualBridgePlate>> DropInPlates::Plates() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::vector<std::shared_ptr<VirtualBridgePlate>> plates;
    for (const auto& slot : slots_)
        plates.push_back(slot->plate);
    return plates;
}

bool DropInPlates::Persistent() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return usable_ && !slots_.empty();
}

std::vector<std::string> DropInPlates::Problems() const {
    std::lock_guard<std::mutex> lock(problemsMutex_);
    return problems_;
}

void DropInPlates::Problem(const std::string& text) {
    const std::string line = path_ + ": " + text;
    {
        std::lock_guard<std::mutex> lock(problemsMutex_);
        problems_.push_back(line);
    }
    if (report_)
        report_(line);
}

uint32_t DropInPlates::LockByte(const std::string& serial, size_t ordinal) {
    // FNV-1a: fixed, so that every program and build agrees. A serial holds no line break.
    uint64_t hash = 14695981039346656037u;
    const auto mix = [&hash](const std::string& text) {
        for (const char c : text) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211u;
        }
    };
    mix(serial);
    mix("\n");
    mix(std::to_string(ordinal));
    return static_cast<uint32_t>(hash % kLockBytes);
}

std::unique_ptr<PlateLock> DropInPlates::WriteBackLock() const {
    // When the lock file cannot be used, reads and writes go on unguarded, as if no other
    // program were there.
    PlateLock::Outcome outcome = PlateLock::Outcome::Failed;
    return PlateLock::Take(LockPath(), kWriteBackLockByte, outcome, nullptr, /*wait=*/true);
}

DropInPlates::FileState DropInPlates::ReadPlatesFileBetweenWrites() const {
    // On Windows a file open for reading, even shared for deletion, cannot be replaced: another
    // program's write-back would fail while this one reads.
    const auto lock = WriteBackLock();
    return ReadPlatesFile();
}

DropInPlates::FileState DropInPlates::ReadPlatesFile() const {
    std::error_code error;
    const auto status = std::filesystem::status(path_, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return {FileRead::Absent, {}};
    if (error || !std::filesystem::is_regular_file(status))
        return {FileRead::Failed, {}};
    // Read at every device search: in pieces, never more than one piece past the limit.
    std::string text;
    char piece[16384];
#if defined(_WIN32)
    // Shared for deletion too, so that another program's write-back can replace the file while
    // this one reads it.
    const HANDLE file = CreateFileA(path_.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {GetLastError() == ERROR_FILE_NOT_FOUND ? FileRead::Absent : FileRead::Failed, {}};
    FileRead read = FileRead::Read;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, piece, sizeof piece, &got, nullptr)) {
            read = FileRead::Failed;
            break;
        }
        if (got == 0)
            break;
        text.append(piece, got);
        if (text.size() > kMaxFileSize) {
            read = FileRead::TooLarge;
            break;
        }
    }
    CloseHandle(file);
    if (read != FileRead::Read)
        return {read, {}};
#else
    std::ifstream in(path_, std::ios::binary);
    if (!in)
        return {FileRead::Failed, {}};
    while (in) {
        in.read(piece, sizeof piece);
        text.append(piece, static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxFileSize)
            return {FileRead::TooLarge, {}};
    }
    if (in.bad())
        return {FileRead::Failed, {}};
#endif
    return {FileRead::Read, std::move(text)};
}

std::optional<std::vector<VirtualBridgePlateDescription>>
DropInPlates::Describe(const FileState& file, std::string& problem) const {
    switch (file.read) {
    case FileRead::Absent: return std::vector{MakeVirtualBridgePlate(88, 48, 48)};
    case FileRead::Failed: problem = "cannot be read"; return std::nullopt;
    case FileRead::TooLarge:
        problem = "larger than " + std::to_string(kMaxFileSize) + " bytes";
        return std::nullopt;
    case FileRead::Read: break;
    }
    std::vector<VirtualBridgePlateDescription> descriptions;
    try {
        descriptions = ParseVirtualBridgePlates(file.text);
    } catch (const VirtualBridgePlateFormatError& error) {
        problem = error.what();
        return std::nullopt;
    }
    if (descriptions.size() > kMaxPlates) {
        problem = std::to_string(descriptions.size()) + " plates, more than " +
                  std::to_string(kMaxPlates);
        return std::nullopt;
    }
    return descriptions;
}

DropInPlates::Changes
DropInPlates::Compare(const std::vector<VirtualBridgePlateDescription>& descriptions) const {
    Changes changes;
    // The plates now: by identity, those that stay; the others are new.
    for (const auto& slot : slots_)
        changes.gone[{slot->inFile.serial, slot->ordinal}] = slot;
    std::map<std::string, size_t> ofSerial;
    for (size_t place = 0; place < descriptions.size(); ++place) {
        const VirtualBridgePlateDescription& description = descriptions[place];
        const size_t ordinal = ofSerial[description.serial]++;
        const auto same = changes.gone.find({description.serial, ordinal});
        if (same != changes.gone.end() && (same->second->inFile == description ||
                                           TakesCellsInPlace(*same->second, description))) {
            changes.staying[same->second] = place;
            if (!(same->second->inFile == description))
                changes.refreshed.emplace_back(same->second, description.eeprom);
            changes.gone.erase(same);
            continue;
        }
        auto slot = std::make_shared<Slot>();
        slot->inFile = description;
        slot->place = place;
        slot->ordinal = ordinal;
        slot->lockByte = LockByte(description.serial, ordinal);
        changes.added.push_back(slot);
    }
    return changes;
}

std::string DropInPlates::Attach(const Slots& added) {
    for (const auto& slot : added) {
        try {
            const AttachedVirtualBridgePlate attached =
                AttachVirtualBridgePlate(*bus_, slot->inFile);
            slot->plate = attached.plate;
            slot->device = attached.device;
        } catch (const std::exception& error) {
            for (const auto& done : added)
                if (done->plate)
                    bus_->Unplug(done->device);
            return "plate " + std::to_string(slot->place + 1) + ": " + error.what();
        }
    }
    return {};
}

void DropInPlates::TakeUp(const FileState& file) {
    const auto unusable = [&](const std::string& problem) {
        // What the user wrote stays as it was: it is not written until it can be used.
        Problem(problem + (slots_.empty() ? "; no virtual plate is offered"
                                          : "; the plates stay as they were"));
        std::lock_guard<std::mutex> lock(stateMutex_);
        known_ = file;
        usable_ = false;
    };
    std::string problem;
    const auto described = Describe(file, problem);
    if (!described)
        return unusable(problem);
    const std::vector<VirtualBridgePlateDescription>& descriptions = *described;
    if (descriptions.empty()) // empty, or comments only: not an error, but it looks like one
        Problem("describes no plate; no virtual plate is offered");

    Changes changes = Compare(descriptions);
    auto& before = changes.gone;
    auto& staying = changes.staying;
    auto& refreshed = changes.refreshed;
    auto& added = changes.added;

    // The new plates first, so that a plate the bus refuses leaves the plates as they were.
    if (const std::string refused = Attach(added); !refused.empty())
        return unusable(refused);
    // Unplugging takes the bus's lock: no frame reaches a plate gone once it returns.
    for (const auto& [identity, slot] : before) {
        bus_->Unplug(slot->device);
        slot->plate->SetFrameObserver({});
    }
    for (const auto& slot : added)
        slot->plate->SetFrameObserver(
            [this, raw = slot.get()](const VirtualBridgePlateFrame& frame) {
                OnFrame(*raw, frame);
            });

    // Device order: the bus lists the plates that stay first, in the order they came.
    Slots slots;
    for (const auto& slot : slots_)
        if (staying.count(slot))
            slots.push_back(slot);
    slots.insert(slots.end(), added.begin(), added.end());

    std::lock_guard<std::mutex> lock(stateMutex_);
    for (const auto& [slot, place] : staying)
        slot->place = place;
    for (const auto& [slot, eeprom] : refreshed) {
        // The cells the file changed; one this process wrote and could not keep yet stays.
        for (size_t i = 0; i < eeprom.size(); ++i)
            if (eeprom[i] != slot->inFile.eeprom[i])
                slot->plate->SetEepromByte(static_cast<uint8_t>(i), eeprom[i]);
        slot->inFile.eeprom = eeprom;
    }
    slots_ = std::move(slots);
    known_ = file;
    usable_ = true;
    // An EEPROM write that waited for this edit to be taken up.
    SaveIfChanged();
}

bool DropInPlates::TakesCellsInPlace(const Slot& slot,
                                     const VirtualBridgePlateDescription& description) const {
    if (held_.count(slot.lockByte))
        return false;
    VirtualBridgePlateDescription known = slot.inFile;
    known.eeprom = description.eeprom;
    return known == description;
}

void DropInPlates::BeforeSearch() {
    std::lock_guard<std::mutex> lock(openMutex_);
    std::optional<FileState> changed;
    {
        // Read under the lock, so that a write-back cannot come between the read and known_.
        std::lock_guard<std::mutex> state(stateMutex_);
        FileState file = ReadPlatesFileBetweenWrites();
        if (!(file == known_))
            changed = std::move(file);
    }
    if (changed)
        TakeUp(*changed);
    for (const auto& slot : slots_)
        if (!bus_->IsAttached(slot->device) && slot->inFile.replugAtNextSearch)
            bus_->Replug(slot->device);
}

std::shared_ptr<DropInPlates::Slot> DropInPlates::SlotAtIndex(int index) const {
    int attached = 0;
    for (const auto& slot : slots_)
        if (bus_->IsAttached(slot->device) && attached++ == index)
            return slot;
    return nullptr;
}

FtStatus DropInPlates::Open(int index, FtHandle* handle) {
    std::lock_guard<std::mutex> lock(openMutex_);
    const std::shared_ptr<Slot> slot = SlotAtIndex(index);
    if (!slot)
        return bus_->Open(index, handle); // FT_DEVICE_NOT_FOUND, from the bus
    const uint32_t byte = slot->lockByte;
    auto held = held_.find(byte);
    if (held == held_.end()) {
        // Not this process's yet: another program's first. (Within the process the bus refuses
        // a second open itself.)
        PlateLock::Outcome outcome = PlateLock::Outcome::Failed;
        std::string why;
        auto plateLock = PlateLock::Take(LockPath(), byte, outcome, &why);
        if (outcome == PlateLock::Outcome::Held)
            return FT_DEVICE_NOT_OPENED;
        if (outcome == PlateLock::Outcome::Failed && !lockProblemReported_) {
            lockProblemReported_ = true;
            Problem(why + "; other programs are not kept off the plates");
        }
        held = held_.emplace(byte, Held{std::move(plateLock)}).first;
    }
    const FtStatus status = bus_->Open(index, handle);
    if (status == FT_OK) {
        ++held->second.handles;
        handleBytes_[*handle] = byte;
    } else if (held->second.handles == 0) {
        held_.erase(held);
    }
    return status;
}

FtStatus DropInPlates::Close(FtHandle handle) {
    std::lock_guard<std::mutex> lock(openMutex_);
    const FtStatus status = bus_->Close(handle);
    // The bus lets go of the handle when it closes and when its plate was unplugged.
    if (status != FT_OK && status != FT_IO_ERROR)
        return status;
    const auto found = handleBytes_.find(handle);
    if (found == handleBytes_.end())
        return status;
    const auto held = held_.find(found->second);
    handleBytes_.erase(found);
    if (held != held_.end() && --held->second.handles == 0)
        held_.erase(held);
    return status;
}

void DropInPlates::OnFrame(Slot& slot, const VirtualBridgePlateFrame& frame) {
    std::optional<std::string> interrupt;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (++slot.frames == slot.inFile.interruptAtFrame.value_or(0))
            interrupt = slot.inFile.interruptSignal;
    }
    if (interrupt && interrupt_)
        interrupt_(*interrupt);
    if (frame.bytes.empty() || frame.bytes[0] != kPlateWriteEeprom)
        return;
    std::lock_guard<std::mutex> lock(stateMutex_);
    SaveIfChanged();
}

void DropInPlates::SaveIfChanged() {
    if (!usable_)
        return;
    // What this process wrote since the file last had it: only its own plates' cells differ.
    std::vector<Written> written;
    for (const auto& slot : slots_) {
        VirtualBridgePlateDescription::Eeprom eeprom = slot->plate->Eeprom();
        if (eeprom != slot->inFile.eeprom)
            written.push_back({slot.get(), eeprom});
    }
    if (!written.empty())
        Save(written);
}

std::optional<size_t>
DropInPlates::PlaceNow(const std::vector<VirtualBridgePlateDescription>& descriptions,
                       const Slot& slot) {
    size_t ordinal = 0;
    for (size_t place = 0; place < descriptions.size(); ++place) {
        if (descriptions[place].serial != slot.inFile.serial || ordinal++ != slot.ordinal)
            continue;
        VirtualBridgePlateDescription known = slot.inFile;
        known.eeprom = descriptions[place].eeprom;
        if (known == descriptions[place])
            return place;
        return std::nullopt;
    }
    return std::nullopt;
}

bool DropInPlates::Save(const std::vector<Written>& written) {
    // One program at a time reads, merges and replaces the file.
    const auto lock = WriteBackLock();

    // Onto what the file holds now: another program may have written its plates meanwhile.
    const FileState file = ReadPlatesFile();
    std::string problem;
    auto described = Describe(file, problem);
    // A file that cannot be used: the next device search that finds it mended writes.
    if (!described)
        return false;
    std::vector<VirtualBridgePlateDescription>& descriptions = *described;
    std::vector<Written> kept;
    for (const Written& plate : written) {
        // A plate the edit removed or changed waits for the edit to be taken up.
        const std::optional<size_t> place = PlaceNow(descriptions, *plate.slot);
        if (!place)
            continue;
        auto& cells = descriptions[*place].eeprom;
        for (size_t i = 0; i < cells.size(); ++i)
            if (plate.eeprom[i] != plate.slot->inFile.eeprom[i])
                cells[i] = plate.eeprom[i];
        kept.push_back(plate);
    }
    if (kept.empty())
        return false;
    const std::string text = WriteVirtualBridgePlates(descriptions);

    // A name of this process's own: a write cut short elsewhere never meets this one.
    const std::string temporary = path_ + "." + std::to_string(ProcessId()) + ".tmp";
    if (!WriteWhole(temporary, text)) {
        Problem("cannot write " + temporary + "; the EEPROM write is not kept");
        std::remove(temporary.c_str());
        return false;
    }
    if (const std::string error = Replace(temporary, path_); !error.empty()) {
        Problem("cannot replace the file (" + error + "); the EEPROM write is not kept");
        std::remove(temporary.c_str());
        return false;
    }
    for (const Written& plate : kept)
        plate.slot->inFile.eeprom = plate.eeprom;
    // When another program wrote the file meanwhile, it stays unknown, so that the next device
    // search takes up its plates as they now are.
    if (file == known_)
        known_ = {FileRead::Read, text};
    return true;
}

} // namespace reflash
