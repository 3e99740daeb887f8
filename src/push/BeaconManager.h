// The beacon monitor: watches the SDK's two iBeacon regions with a location manager of its own, posts
// a local notification titled "Beacon" one second after the device enters or leaves one of them or
// is found inside one, and keeps a five-second window per ranged proximity UUID in the throttle
// table ("nv_beacon_interval", mirrored in PushState::beaconThrottle()). It calls no host delegate
// and sends nothing to a server.
//
// Threads: start-up creates the monitor wherever it completes (usually the configuration fetch's
// callback queue); the location manager calls the monitor on the main queue. The monitor's own
// state is the location manager (fixed once made, itself thread-safe) and an atomic counter; the
// throttle table changes in one storage transaction per ranging report.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/Location.h"
#include "core/Storage.h"

namespace norvia {

class NorviaBeaconManager final : public platform::location::LocationManagerDelegate,
                                  public std::enable_shared_from_this<NorviaBeaconManager> {
public:
    // How long a ranged proximity UUID's window stays open, in seconds.
    static constexpr double kBeaconWindow = 5.0;

    // Makes the monitor and starts everything: it becomes its location manager's delegate (held
    // weakly there), asks for "always" authorization, then monitors, ranges and asks the state of
    // the first region and then of the second. A region whose UUID setting is not a UUID is skipped.
    static std::shared_ptr<NorviaBeaconManager> make();
    ~NorviaBeaconManager() override;
    NorviaBeaconManager(const NorviaBeaconManager&) = delete;
    NorviaBeaconManager& operator=(const NorviaBeaconManager&) = delete;

    const std::shared_ptr<platform::location::LocationManager>& locationManager() const { return locationManager_; }
    // Running number of the next posted notification (starts at 1 with every monitor).
    int notifCounter() const { return notifCounter_.load(); }
    // "<NorviaBeaconManager: 0x" + address in hex + ">"
    std::string description() const;

    // ---- the location manager's calls (main queue) ----
    // Entering, leaving, or being found inside a beacon region posts "ENTERED, ", "Exit , " or
    // "INSIDE, " + the region's identifier; being inside also ranges the region again. Regions that
    // are not beacon regions, and the outside and unknown states, do nothing.
    void locationManagerDidEnterRegion(platform::location::LocationManager& manager,
                                       const platform::location::Region& region) override;
    void locationManagerDidExitRegion(platform::location::LocationManager& manager,
                                      const platform::location::Region& region) override;
    void locationManagerDidDetermineState(platform::location::LocationManager& manager,
                                          platform::location::RegionState state,
                                          const platform::location::Region& region) override;
    // One ranging report: the throttle table is read and updated (see throttle()); nothing is posted.
    void locationManagerDidRangeBeacons(platform::location::LocationManager& manager,
                                        const std::vector<platform::location::Beacon>& beacons,
                                        const platform::location::BeaconRegion& region) override;

    // Posts a notification titled "Beacon" with the body, identifier "notification.id." + the
    // counter, after 1.0 s, not repeating; the counter goes up by one. No completion is asked for.
    void gimmePush(const std::string& message);

private:
    struct Made {
        explicit Made() = default;
    };

public:
    explicit NorviaBeaconManager(Made);

private:
    void startTrackingBeaconRegion();
    // The throttle rule of one ranging report over the stored table, as stored: absent (nothing
    // stored yet) becomes the in-memory table and the beacons are not looked at; otherwise beacons
    // are taken in order, a UUID without an entry or whose window has passed gets now + 5 s, and the
    // first one whose window is still open (its time at or after now) ends the report.
    static void throttle(std::optional<DoubleMap>& stored, const DoubleMap& inMemory,
                         const std::vector<platform::location::Beacon>& beacons, double now);
    // Opens the UUID's window anew: now + 5 s.
    static void beaconDictHelper(DoubleMap& table, const std::string& uuid, double now);

    const std::shared_ptr<platform::location::LocationManager> locationManager_;
    std::atomic<int> notifCounter_{1};
};

}  // namespace norvia
