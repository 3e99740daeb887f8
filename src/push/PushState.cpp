// The push subsystem's process-wide state. Every static lives for the process; each value has its
// own mutex, and no lock is held while anything outside this file runs.
#include "push/PushState.h"

#include "push/BeaconManager.h"
#include "util/Guarded.h"

namespace norvia {

namespace {

// Function-local statics: created on first use, thread-safe, alive for the process.
Guarded<std::shared_ptr<NorviaBeaconManager>>& beaconMonitorSlot() {
    static auto* slot = new Guarded<std::shared_ptr<NorviaBeaconManager>>();
    return *slot;
}
Guarded<std::map<std::string, double>>& beaconThrottleSlot() {
    static auto* slot = new Guarded<std::map<std::string, double>>();
    return *slot;
}

}  // namespace

std::shared_ptr<NorviaBeaconManager> PushState::beaconMonitor() { return beaconMonitorSlot().get(); }
void PushState::setBeaconMonitor(std::shared_ptr<NorviaBeaconManager> monitor) {
    beaconMonitorSlot().set(std::move(monitor));
}

std::map<std::string, double> PushState::beaconThrottle() { return beaconThrottleSlot().get(); }
void PushState::setBeaconThrottle(std::map<std::string, double> table) { beaconThrottleSlot().set(std::move(table)); }

void PushState::resetForTesting() {
    beaconMonitorSlot().set({});
    beaconThrottleSlot().set({});
}

}  // namespace norvia
