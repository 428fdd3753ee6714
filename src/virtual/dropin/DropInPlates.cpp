#include "virtual/dropin/DropInPlates.h"

#include "virtual/VirtualBridgePlateDescription.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace reflash {

namespace {

enum class FileRead { Absent, Read, Failed, TooLarge };

// Reads at most `limit` bytes; one byte more tells the file is larger than that.
FileRead ReadBounded(const std::string& path, size_t limit, std::string& text) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return FileRead::Absent;
    if (error || !std::filesystem::is_regular_file(status))
        return FileRead::Failed;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return FileRead::Failed;
    text.resize(limit + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad())
        return FileRead::Failed;
    const auto got = static_cast<size_t>(in.gcount());
    if (got > limit)
        return FileRead::TooLarge;
    text.resize(got);
    return FileRead::Read;
}

bool WriteWhole(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return !out.fail();
}

} // namespace

DropInPlates::DropInPlates(std::string path, Clock& clock, Report report, Interrupt interrupt)
    : path_(std::move(path)), report_(std::move(report)), interrupt_(std::move(interrupt)),
      bus_(std::make_unique<VirtualBridgeBus>(clock)) {
    Load();
}

DropInPlates::~DropInPlates() {
    for (const auto& plate : plates_)
        plate->SetFrameObserver({});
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

void DropInPlates::Load() {
    std::vector<VirtualBridgePlateDescription> descriptions;
    std::string text;
    switch (ReadBounded(path_, kMaxFileSize, text)) {
    case FileRead::Absent: descriptions.push_back(MakeVirtualBridgePlate(88, 48, 48)); break;
    case FileRead::Failed: Problem("cannot be read; no virtual plate is offered"); return;
    case FileRead::TooLarge:
        Problem("larger than " + std::to_string(kMaxFileSize) +
                " bytes; no virtual plate is offered");
        return;
    case FileRead::Read: try { descriptions = ParseVirtualBridgePlates(text);
        } catch (const VirtualBridgePlateFormatError& error) {
            Problem(std::string(error.what()) + "; no virtual plate is offered");
            return;
        }
        if (descriptions.empty()) {
            // Empty, or comments only: not an error, but worth a word, as it looks like one.
            Problem("describes no plate; no virtual plate is offered");
            return;
        }
        if (descriptions.size() > kMaxPlates) {
            Problem(std::to_string(descriptions.size()) + " plates, more than " +
                    std::to_string(kMaxPlates) + "; no virtual plate is offered");
            return;
        }
        break;
    }

    std::vector<std::shared_ptr<VirtualBridgePlate>> plates;
    std::vector<int> devices;
    for (size_t i = 0; i < descriptions.size(); ++i) {
        try {
            const AttachedVirtualBridgePlate attached =
                AttachVirtualBridgePlate(*bus_, descriptions[i]);
            plates.push_back(attached.plate);
            devices.push_back(attached.device);
        } catch (const std::exception& error) {
            // Plates already on the bus stay there; the library offers none of them.
            Problem("plate " + std::to_string(i + 1) + ": " + error.what() +
                    "; no virtual plate is offered");
            for (int device = 0; device < static_cast<int>(i); ++device)
                bus_->Unplug(device);
            return;
        }
    }
    plates_ = std::move(plates);
    devices_ = std::move(devices);
    persistent_ = true;
    frames_.assign(plates_.size(), 0);
    for (size_t i = 0; i < plates_.size(); ++i) {
        saved_.push_back(plates_[i]->Eeprom());
        plates_[i]->SetFrameObserver([this, i](const VirtualBridgePlateFrame& frame) {
            CountFrame(i);
            OnFrame(frame);
        });
    }
}

void DropInPlates::BeforeSearch() {
    for (size_t i = 0; i < plates_.size(); ++i)
        if (!bus_->IsAttached(devices_[i]) && plates_[i]->Description().replugAtNextSearch)
            bus_->Replug(devices_[i]);
}

std::optional<size_t> DropInPlates::PlateAtIndex(int index) const {
    int attached = 0;
    for (size_t i = 0; i < plates_.size(); ++i)
        if (bus_->IsAttached(devices_[i]) && attached++ == index)
            return i;
    return std::nullopt;
}

FtStatus DropInPlates::Open(int index, FtHandle* handle) {
    std::lock_guard<std::mutex> lock(openMutex_);
    const std::optional<size_t> plate = PlateAtIndex(index);
    if (!plate)
        return bus_->Open(index, handle); // FT_DEVICE_NOT_FOUND, from the bus
    auto held = held_.find(*plate);
    if (held == held_.end()) {
        // Not this process's yet: another program's first. (Within the process the bus refuses
        // a second open itself.)
        PlateLock::Outcome outcome = PlateLock::Outcome::Failed;
        std::string why;
        auto plateLock = PlateLock::Take(LockPath(), *plate, outcome, &why);
        if (outcome == PlateLock::Outcome::Held)
            return FT_DEVICE_NOT_OPENED;
        if (outcome == PlateLock::Outcome::Failed && !lockProblemReported_) {
            lockProblemReported_ = true;
            Problem(why + "; other programs are not kept off the plates");
        }
        held = held_.emplace(*plate, Held{std::move(plateLock)}).first;
    }
    const FtStatus status = bus_->Open(index, handle);
    if (status == FT_OK) {
        ++held->second.handles;
        handlePlates_[*handle] = *plate;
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
    const auto found = handlePlates_.find(handle);
    if (found == handlePlates_.end())
        return status;
    const auto held = held_.find(found->second);
    handlePlates_.erase(found);
    if (held != held_.end() && --held->second.handles == 0)
        held_.erase(held);
    return status;
}

void DropInPlates::CountFrame(size_t plate) {
    const auto& at = plates_[plate]->Description().interruptAtFrame;
    if (++frames_[plate] == at.value_or(0) && interrupt_)
        interrupt_(plates_[plate]->Description().interruptSignal);
}

void DropInPlates::OnFrame(const VirtualBridgePlateFrame& frame) {
    if (frame.bytes.empty() || frame.bytes[0] != kPlateWriteEeprom)
        return;
    std::lock_guard<std::mutex> lock(saveMutex_);
    bool changed = false;
    for (size_t i = 0; i < plates_.size(); ++i)
        changed |= plates_[i]->Eeprom() != saved_[i];
    if (changed)
        Save();
}

bool DropInPlates::Save() {
    std::vector<VirtualBridgePlateDescription> descriptions;
    std::vector<VirtualBridgePlateDescription::Eeprom> eeproms;
    for (const auto& plate : plates_) {
        descriptions.push_back(plate->Description());
        eeproms.push_back(descriptions.back().eeprom);
    }
    const std::string temporary = path_ + ".tmp";
    if (!WriteWhole(temporary, WriteVirtualBridgePlates(descriptions))) {
        Problem("cannot write " + temporary + "; the EEPROM write is not kept");
        std::remove(temporary.c_str());
        return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path_, error);
    if (error) {
        Problem("cannot replace the file (" + error.message() + "); the EEPROM write is not kept");
        std::remove(temporary.c_str());
        return false;
    }
    saved_ = std::move(eeproms);
    return true;
}

} // namespace reflash
