// Start-up: initialize() and the steps it runs on the host's thread, the completion that finishes
// start-up once the remote configuration has been fetched, and forgetting the installation. It sits
// above the subsystems because it starts several of them (analytics, sessions, screen views and the
// push subsystem's beacon monitor); it names the state holders of those layers (NorviaState,
// PushState) where it sets their values.
#pragma once

#include <memory>

#include "NorviaVaask/NorviaBuilder.h"

namespace norvia {

class NorviaStartup {
public:
    NorviaStartup() = delete;

    // The console banner of an initialize() without an API key.
    static constexpr const char* kMissingApiKeyBanner = "\n***************\n Missing ApiKey! \n***************\n";

    // The host's initialize(): advances the session counters, hooks screen views, installs the
    // configuration, stores the default endpoints while the installation is not registered, and
    // fetches the remote configuration (an empty API key prints the missing-key banner instead).
    static void initialize(std::shared_ptr<NorviaConfig> config);

    // Unregisters from remote notifications and stores "nv_reg" = false.
    static void clearInstallationData();

    // Start-up's fetch; its completion runs finishStartUp.
    static void startRemoteConfiguration(const std::shared_ptr<NorviaConfig>& hostConfig);
    // The end of start-up: the host's configuration in force, initialised, UTM key and session
    // helper, install or open activity, and the beacon monitor when push and beacons are on.
    static void finishStartUp(const std::shared_ptr<NorviaConfig>& hostConfig,
                              const std::shared_ptr<NorviaConfig>& fetched);

    // Step 1 of start-up: the session counters in the shared suite.
    static void updateSession();
    // The steps that decide on what is stored: the default endpoints while not registered, then the
    // remote configuration (or the missing-key banner).
    static void decideOnStoredState(const std::shared_ptr<NorviaConfig>& config);
};

}  // namespace norvia
