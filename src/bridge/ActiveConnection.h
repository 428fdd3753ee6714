#pragma once
#include "bridge/zgen15.h"

#include <memory>

namespace reflash {

// The bridge-plate connection of one command, from its creation to its release: ActiveZgen15
// names it for exactly as long as it exists, so the reference never outlives the object.
class ActiveConnection {
public:
    ActiveConnection() : plate_(std::make_unique<TZGEN15>()) { ActiveZgen15 = plate_.get(); }
    ~ActiveConnection() {
        plate_.reset();
        ActiveZgen15 = nullptr;
    }
    ActiveConnection(const ActiveConnection&) = delete;
    ActiveConnection& operator=(const ActiveConnection&) = delete;
    TZGEN15& operator*() { return *plate_; }
    TZGEN15* operator->() { return plate_.get(); }

private:
    std::unique_ptr<TZGEN15> plate_;
};

} // namespace reflash
