// Location: the location manager with its authorization, region monitoring, beacon ranging and
// region state requests; regions, beacon regions and beacons. There are no radios here: the events
// come from drivers on the manager (the host's, standing in for the device), which hand them to the
// delegate on the main queue, and
// only for regions the manager is monitoring (enter, exit, state) or ranging (beacons), while the
// app is authorized and the device supports beacons. A manager may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/Export.h"

namespace norvia::platform::location {

// A UUID read from its text form (8-4-4-4-12 hexadecimal digits, either case); written back in
// upper case, the form beacons and regions report.
class NORVIA_PLATFORM_API UUID {
public:
    UUID() = default;  // all zeros
    // Absent for anything but the canonical text form (no braces, no missing or extra digits).
    static std::optional<UUID> make(const std::string& text);
    std::string uuidString() const;
    bool operator==(const UUID&) const = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

// The platform's raw values, which hosts compare against.
enum class AuthorizationStatus {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorizedAlways = 3,
    authorizedWhenInUse = 4,
};

enum class RegionState { unknown = 0, inside = 1, outside = 2 };

enum class Proximity { unknown = 0, immediate = 1, near = 2, far = 3 };

// A region the manager can watch, known by its identifier: monitoring a region whose identifier is
// already monitored replaces the earlier one. The manager keeps its own copy, so changing a region
// after handing it over changes nothing there.
class NORVIA_PLATFORM_API Region {
public:
    explicit Region(std::string identifier) : identifier_(std::move(identifier)) {}
    virtual ~Region() = default;

    const std::string& identifier() const { return identifier_; }
    // Whether entering (leaving) the region is reported; both on by default.
    bool notifyOnEntry() const { return notifyOnEntry_; }
    bool notifyOnExit() const { return notifyOnExit_; }
    void setNotifyOnEntry(bool on) { notifyOnEntry_ = on; }
    void setNotifyOnExit(bool on) { notifyOnExit_ = on; }

    virtual std::shared_ptr<Region> clone() const { return std::make_shared<Region>(*this); }

private:
    std::string identifier_;
    bool notifyOnEntry_ = true;
    bool notifyOnExit_ = true;
};

struct Beacon {
    UUID proximityUUID;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    Proximity proximity = Proximity::unknown;
    double accuracy = -1.0;  // metres; negative when unknown
    int rssi = 0;            // dBm; 0 when unknown
    bool operator==(const Beacon&) const = default;
};

// The beacons of one proximity UUID, optionally narrowed to one major value, and then to one minor.
class NORVIA_PLATFORM_API BeaconRegion : public Region {
public:
    // nullptr when the UUID text is not a UUID, or a minor value is given without a major one.
    static std::shared_ptr<BeaconRegion> make(const std::string& proximityUUID, std::string identifier,
                                              std::optional<std::uint16_t> major = std::nullopt,
                                              std::optional<std::uint16_t> minor = std::nullopt);
    BeaconRegion(UUID proximityUUID, std::string identifier, std::optional<std::uint16_t> major = std::nullopt,
                 std::optional<std::uint16_t> minor = std::nullopt);

    const UUID& proximityUUID() const { return uuid_; }
    std::optional<std::uint16_t> major() const { return major_; }
    std::optional<std::uint16_t> minor() const { return minor_; }
    // Whether the beacon belongs to this region.
    bool matches(const Beacon& beacon) const;

    std::shared_ptr<Region> clone() const override { return std::make_shared<BeaconRegion>(*this); }

private:
    UUID uuid_;
    std::optional<std::uint16_t> major_;
    std::optional<std::uint16_t> minor_;
};

class LocationManager;

// Held weakly by the manager: a delegate that is gone is not called. Every call comes on the main
// queue; the regions passed are the manager's own copies.
class NORVIA_PLATFORM_API LocationManagerDelegate {
public:
    virtual ~LocationManagerDelegate() = default;
    virtual void locationManagerDidChangeAuthorization(LocationManager&, AuthorizationStatus) {}
    virtual void locationManagerDidEnterRegion(LocationManager&, const Region&) {}
    virtual void locationManagerDidExitRegion(LocationManager&, const Region&) {}
    virtual void locationManagerDidDetermineState(LocationManager&, RegionState, const Region&) {}
    virtual void locationManagerDidRangeBeacons(LocationManager&, const std::vector<Beacon>&, const BeaconRegion&) {}
};

class NORVIA_PLATFORM_API LocationManager : public std::enable_shared_from_this<LocationManager> {
public:
    static std::shared_ptr<LocationManager> make();
    ~LocationManager();
    LocationManager(const LocationManager&) = delete;
    LocationManager& operator=(const LocationManager&) = delete;

    void setDelegate(std::weak_ptr<LocationManagerDelegate> delegate);
    std::shared_ptr<LocationManagerDelegate> delegate() const;

    // ---- authorization (one status for the whole app) ----
    static AuthorizationStatus authorizationStatus();
    // Asks the user once: an undetermined status, or one allowed only in use, becomes the scripted
    // answer. When the status changes, every live manager's delegate hears of it.
    void requestAlwaysAuthorization();

    // Whether the device can monitor and range beacon regions at all.
    static bool isMonitoringAvailable();
    static bool isRangingAvailable();

    // ---- monitoring, ranging, state ----
    void startMonitoring(const Region& region);
    void stopMonitoring(const Region& region);
    void startRangingBeacons(const BeaconRegion& region);
    void stopRangingBeacons(const BeaconRegion& region);
    // The state the device is known to be in for a monitored region is told to the delegate
    // (unknown until an event has said otherwise). A region not monitored gets no answer.
    void requestState(const Region& region);

    std::vector<std::shared_ptr<const Region>> monitoredRegions() const;
    std::vector<std::shared_ptr<const BeaconRegion>> rangedRegions() const;

    // ---- drivers of the user's answers and the device's events (for hosts) ----
    // The user's answer to the authorization request (authorizedAlways unless set).
    static void setAuthorizationAnswer(AuthorizationStatus answer);
    // A change made in the system settings: every live manager's delegate hears of it.
    static void setAuthorizationStatus(AuthorizationStatus status);
    // Whether the device supports beacons (it does unless set).
    static void setBeaconSupport(bool supported);
#ifdef NORVIA_TEST_DRIVERS
    static int authorizationRequestCount();
    // Undetermined status, answer authorizedAlways, beacons supported, no requests counted.
    static void resetForTesting();
#endif  // NORVIA_TEST_DRIVERS
    // The managers alive now, oldest first: the device's events reach every manager that watches the
    // region, also those a host cannot name (an SDK's own), so a driver can address each of them.
    static std::vector<std::shared_ptr<LocationManager>> liveManagers();

    // Each driver returns whether the event was queued for the delegate: the region (matched by
    // identifier) is monitored or ranged, monitoring needs "always" authorization, ranging either
    // kind, and the device supports beacons. Entering and leaving also set the state a later
    // requestState() reports; entering is told only when the region notifies on entry (leaving:
    // on exit). Ranged beacons that do not belong to the region are left out.
    bool deliverEnter(const Region& region);
    bool deliverExit(const Region& region);
    bool deliverState(const Region& region, RegionState state);
    bool deliverRangedBeacons(const BeaconRegion& region, std::vector<Beacon> beacons);
#ifdef NORVIA_TEST_DRIVERS
    // Identifiers of the regions whose state was requested, in order.
    std::vector<std::string> stateRequests() const;
#endif  // NORVIA_TEST_DRIVERS

private:
    struct Made {
        explicit Made() = default;
    };

public:
    explicit LocationManager(Made);

private:
    struct State;
    enum class Event { enter, exit, state };
    bool deliverRegionEvent(const Region& region, Event event, std::optional<RegionState> newState);
    std::unique_ptr<State> state_;
};

}  // namespace norvia::platform::location
