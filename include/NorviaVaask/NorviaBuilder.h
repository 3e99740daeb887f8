// The host's description of the services it wants: NorviaBuilder collects the switches and build()
// turns them into a NorviaConfig, which persists them in the shared suite as it is created.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "NorviaVaask/Export.h"

namespace norvia {

// The SDK's handle of the shared suite (internal to the SDK).
class StorageManager;
class NorviaBuilder;

// A configuration made by NorviaBuilder::build(). Hosts cannot create one directly; it is handed
// around as std::shared_ptr<NorviaConfig>. The object does not change after construction, so any
// thread may read it.
class NORVIA_API NorviaConfig {
public:
    ~NorviaConfig();
    NorviaConfig(const NorviaConfig&) = delete;
    NorviaConfig& operator=(const NorviaConfig&) = delete;

    // The configuration's own handle of the shared suite; the switches are read back through it.
    const std::shared_ptr<StorageManager>& storeManager() const { return storeManager_; }

    // The reminder scheduler is on (scheduleNotifications() was called on the builder).
    bool schedule() const { return schedule_; }
    // In-app ads are on.
    bool tavo() const { return tavo_; }
    // Consent flag; the builder never sets it.
    bool consent() const { return consent_; }

    const std::string& apiKey() const { return apiKey_; }

    // The switches as the builder set them; an absent one was not set (and was not persisted).
    std::optional<bool> crashSwitch() const { return crash_; }
    bool analyticsSwitch() const { return analytics_; }
    std::optional<bool> pushSwitch() const { return push_; }
    std::optional<bool> geofenceSwitch() const { return geofence_; }
    std::optional<bool> beaconSwitch() const { return beacon_; }
    std::optional<bool> customSwitch() const { return custom_; }
    std::optional<bool> locationSwitch() const { return location_; }

    // The switches as Booleans (an absent switch reads as off).
    bool crash() const { return crash_.value_or(false); }
    bool analytics() const { return analytics_; }
    bool push() const { return push_.value_or(false); }
    bool geofence() const { return geofence_.value_or(false); }
    bool beacon() const { return beacon_.value_or(false); }
    bool custom() const { return custom_.value_or(false); }
    bool location() const { return location_.value_or(false); }

    // Stores every switch as off in the shared suite (crash, analytics, push, geofence, beacon,
    // custom, location), synchronizing after each write. The object itself is unchanged.
    void disableServices() const;
    // Persists this configuration's switches again, as its creation did.
    void enableServices() const;

private:
    friend class NorviaBuilder;

    NorviaConfig(std::string apiKey, std::optional<bool> crash, bool analytics, std::optional<bool> push,
                 std::optional<bool> geofence, std::optional<bool> beacon, std::optional<bool> custom,
                 std::optional<bool> location, bool schedule, bool tavo, bool consent);

    void persistSwitches() const;

    const std::shared_ptr<StorageManager> storeManager_;
    const bool schedule_;
    const bool tavo_;
    const bool consent_;
    const std::string apiKey_;
    const std::optional<bool> crash_;
    const bool analytics_;
    const std::optional<bool> push_;
    const std::optional<bool> geofence_;
    const std::optional<bool> beacon_;
    const std::optional<bool> custom_;
    const std::optional<bool> location_;
};

// Collects the switches of a configuration. Each switch method returns the builder, so calls chain:
//   auto config = NorviaBuilder("key").push().beacon(true).build();
class NORVIA_API NorviaBuilder {
public:
    // The API key passed, or else the main bundle's Info.plist string "NorviaVaaskApiKey", or else "".
    explicit NorviaBuilder(std::optional<std::string> apiKey = std::nullopt);

    NorviaBuilder& crash();
    NorviaBuilder& tavo();
    NorviaBuilder& push();
    NorviaBuilder& custom();
    // The same as custom().
    NorviaBuilder& customNotificationHandling();
    NorviaBuilder& analytics(bool enabled);
    NorviaBuilder& geofence(bool enabled);
    NorviaBuilder& beacon(bool enabled);
    NorviaBuilder& locationTracking(bool enabled);
    // Turns the reminder scheduler on and stores the interval (seconds) under "nv_sch_int" at once.
    NorviaBuilder& scheduleNotifications(double interval);

    // Push off.
    NorviaBuilder& disablePushFromConfig();
    // Analytics off.
    NorviaBuilder& disableAnalitycsFromConfig();
    // Every switch off: analytics false and each optional switch present and false.
    NorviaBuilder& disableServices();

    // A new configuration; creating it persists its switches. Without scheduleNotifications() a
    // stored reminder is cancelled first.
    std::shared_ptr<NorviaConfig> build();

    const std::string& apiKey() const { return apiKey_; }
    bool schedulerEnabled() const { return schedulerEnabled_; }

private:
    std::string apiKey_;
    std::optional<bool> crash_;
    bool analytics_ = true;
    std::optional<bool> push_;
    std::optional<bool> geofence_;
    std::optional<bool> beacon_;
    std::optional<bool> custom_;
    std::optional<bool> location_;
    bool schedulerEnabled_ = false;
    bool tavo_ = false;
    bool consent_ = false;
};

}  // namespace norvia
