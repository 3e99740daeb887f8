// The state behind NorviaConfig and NorviaBuilder (kept out of the public classes' layout).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "NorviaVaask/NorviaBuilder.h"
#include "core/Storage.h"

namespace norvia {

struct NorviaBuilder::Switches {
    std::string apiKey;
    std::optional<bool> crash;
    bool analytics = true;
    std::optional<bool> push;
    std::optional<bool> geofence;
    std::optional<bool> beacon;
    std::optional<bool> custom;
    std::optional<bool> location;
    bool schedulerEnabled = false;
    bool tavo = false;
    bool consent = false;
};

struct NorviaConfig::Impl {
    // The configuration's own handle of the shared suite; the switches are read back through it.
    std::shared_ptr<StorageManager> storeManager;
    NorviaBuilder::Switches switches;
};

// The configuration's own handle of the shared suite.
inline const std::shared_ptr<StorageManager>& storeManagerOf(const NorviaConfig& config) {
    return config.impl().storeManager;
}

}  // namespace norvia
