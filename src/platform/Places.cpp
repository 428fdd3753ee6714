#include "platform/Places.h"

namespace reflash {

namespace {

class OperatingSystemPlaces final : public Places {
public:
    bool MayCreateFilesIn(const std::filesystem::path& folder) const override {
        return reflash::MayCreateFilesIn(folder);
    }
    std::optional<std::filesystem::path> MachineConfigFolder() const override {
        return reflash::MachineConfigFolder();
    }
    std::optional<std::filesystem::path> UserConfigFolder() const override {
        return reflash::UserConfigFolder();
    }
    std::optional<std::filesystem::path> UserStateFolder() const override {
        return reflash::UserStateFolder();
    }
};

} // namespace

const Places& SystemPlaces() {
    static const OperatingSystemPlaces places;
    return places;
}

} // namespace reflash
