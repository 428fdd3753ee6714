// The D2xx port's contract on the portable backends: the drop-in library of virtual plates,
// loaded as the program loads the maker's library, and the stand-in for a library that is
// missing.
#include "platform/D2xxLibrary.h"
#include "platform/MissingBridgeLibrary.h"
#include "support/ChildProcess.h"
#include "support/ConformancePlate.h"
#include "support/D2xxConformance.h"
#include "support/TempFolder.h"
#include "virtual/dropin/DropInPlates.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace reflash {
namespace {

// The built library copied into a folder of its own with its plates file, so that each case
// loads a library of its own. A plate is plugged in or pulled out by the plates file, which the
// library takes up at its next device search: Unplug searches once, as the library's user would.
class DropInTarget final : public test::D2xxConformanceTarget {
public:
    DropInTarget() {
#if defined(_WIN32)
        const std::filesystem::path built = test::TestProgramFolder() / D2xxLibrary::kFileName;
#else
        const std::filesystem::path built = REFLASH_DROPIN_LIBRARY;
#endif
        std::filesystem::copy_file(built, folder_ / D2xxLibrary::kFileName);
        WritePlates();
        std::string why;
        library_ = D2xxLibrary::Load(folder_.Folder(), /*searchSystemPath=*/false, &why);
        if (!library_)
            throw std::runtime_error("the drop-in library did not load: " + why);
    }

    D2xx& Port() override {
        return *library_;
    }
    void Plug(const std::vector<test::ConformanceChip>& chips) override {
        for (const test::ConformanceChip& chip : chips) {
            VirtualBridgePlateDescription plate = test::PlateFor(chip);
            // The library runs on the system clock: answers that come at once need no waiting.
            plate.answerDelay = VirtualDuration::zero();
            plate.byteTime = VirtualDuration::zero();
            plates_.push_back(plate);
        }
        plugged_.assign(plates_.size(), true);
        WritePlates();
    }
    void Unplug(size_t n) override {
        plugged_.at(n) = false;
        WritePlates();
        uint32_t count = 0;
        library_->ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY);
    }

private:
    void WritePlates() const {
        std::vector<VirtualBridgePlateDescription> plugged;
        for (size_t n = 0; n < plates_.size(); ++n)
            if (plugged_[n])
                plugged.push_back(plates_[n]);
        test::WriteBytes(folder_ / DropInPlates::kFileName,
                         "# the conformance suite's plates\n" + WriteVirtualBridgePlates(plugged));
    }

    test::TempFolder folder_;
    std::vector<VirtualBridgePlateDescription> plates_;
    std::vector<bool> plugged_;
    std::unique_ptr<D2xxLibrary> library_;
};

class MissingLibraryTarget final : public test::D2xxConformanceTarget {
public:
    D2xx& Port() override { return library_; }
    std::string CannotPlug() const override {
        return "no bridge library was loaded: no device is ever attached";
    }
    void Plug(const std::vector<test::ConformanceChip>&) override {}
    void Unplug(size_t) override {}

private:
    MissingBridgeLibrary library_{D2xxLibrary::kFileName, [](const std::string&) { return true; }};
};

INSTANTIATE_TEST_SUITE_P(
    Backends, D2xxConformance,
    ::testing::Values(test::D2xxConformanceAdapter{"DropInLibrary",
                                                   [] { return std::make_unique<DropInTarget>(); }},
                      test::D2xxConformanceAdapter{
                          "MissingLibrary",
                          [] { return std::make_unique<MissingLibraryTarget>(); }}),
    test::D2xxConformanceName);

} // namespace
} // namespace reflash
