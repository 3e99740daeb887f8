// PushState: what the push subsystem keeps for the process, each value behind an accessor that is
// safe from any thread: the beacon monitor and the beacon throttle table it mirrors.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace norvia {

class NorviaBeaconManager;

class PushState {
public:
    PushState() = delete;

    // The beacon monitor, present while push and beacons are on; start-up sets it. Replacing it
    // releases the previous monitor (which stops with its location manager) outside the lock.
    static std::shared_ptr<NorviaBeaconManager> beaconMonitor();
    static void setBeaconMonitor(std::shared_ptr<NorviaBeaconManager> monitor);

    // The beacon throttle table as the monitor last stored it (proximity UUID -> end of its window).
    static std::map<std::string, double> beaconThrottle();
    static void setBeaconThrottle(std::map<std::string, double> table);

    // No monitor and an empty throttle table, as at load time. For tests, which link the SDK's
    // objects; the library does not export it.
    static void resetForTesting();
};

}  // namespace norvia
