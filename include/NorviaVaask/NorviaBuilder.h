// The host's description of the services it wants: NorviaBuilder collects the switches and build()
// turns them into a NorviaConfig, which persists them in the shared suite as it is created.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "NorviaVaask/Export.h"

namespace norvia {

class NorviaBuilder;

// A configuration made by NorviaBuilder::build(). Hosts cannot create one directly; it is handed
// around as std::shared_ptr<NorviaConfig>. The object does not change after construction, so any
// thread may read it.
class NORVIA_API NorviaConfig {
public:
    ~NorviaConfig();
    NorviaConfig(const NorviaConfig&) = delete;
    NorviaConfig& operator=(const NorviaConfig&) = delete;

    // The reminder scheduler is on (scheduleNotifications() was called on the builder).
    bool schedule() const;
    // In-app ads are on.
    bool tavo() const;
    // Consent flag; the builder never sets it.
    bool consent() const;

    const std::string& apiKey() const;

    // The switches as the builder set them; an absent one was not set (and was not persisted).
    std::optional<bool> crashSwitch() const;
    bool analyticsSwitch() const;
    std::optional<bool> pushSwitch() const;
    std::optional<bool> geofenceSwitch() const;
    std::optional<bool> beaconSwitch() const;
    std::optional<bool> customSwitch() const;
    std::optional<bool> locationSwitch() const;

    // The switches as Booleans (an absent switch reads as off).
    bool crash() const;
    bool analytics() const;
    bool push() const;
    bool geofence() const;
    bool beacon() const;
    bool custom() const;
    bool location() const;

    // Stores every switch as off in the shared suite (crash, analytics, push, geofence, beacon,
    // custom, location), synchronizing after each write. The object itself is unchanged.
    void disableServices() const;
    // Persists this configuration's switches again, as its creation did.
    void enableServices() const;

    // The configuration's state, known to the SDK only.
    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    friend class NorviaBuilder;
    explicit NorviaConfig(std::unique_ptr<Impl> impl);

    const std::unique_ptr<Impl> impl_;
};

// Collects the switches of a configuration. Each switch method returns the builder, so calls chain:
//   auto config = NorviaBuilder("key").push().beacon(true).build();
class NORVIA_API NorviaBuilder {
public:
    // The API key passed, or else the main bundle's Info.plist string "NorviaVaaskApiKey", or else "".
    explicit NorviaBuilder(std::optional<std::string> apiKey = std::nullopt);
    ~NorviaBuilder();
    NorviaBuilder(const NorviaBuilder& other);
    NorviaBuilder& operator=(const NorviaBuilder& other);

    NorviaBuilder& crash();
    // Turns in-app ads on. Ads are requested with the publisher id, the string "NorviaVaaskTrackID"
    // of the app's Info.plist; without it no ad is requested (build() says so once on the console).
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
    // stored reminder is cancelled first. Set-up mistakes it can see (an app bundle without
    // CFBundleIdentifier, ads on without the publisher id) are printed once each.
    std::shared_ptr<NorviaConfig> build();

    const std::string& apiKey() const;
    bool schedulerEnabled() const;

    // What the builder collected so far, known to the SDK only.
    struct Switches;

private:
    std::unique_ptr<Switches> switches_;  // never null
};

}  // namespace norvia
