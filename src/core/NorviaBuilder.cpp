// The builder and the configuration it makes. Creating a configuration persists its switches in the
// shared suite at once; the scheduler, ad and consent flags stay in the object.
#include "NorviaVaask/NorviaBuilder.h"

#include <utility>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Unicode.h"
#include "core/ScheduledReminder.h"
#include "core/Storage.h"

namespace norvia {

// ---- NorviaConfig ------------------------------------------------------------------------------

NorviaConfig::NorviaConfig(std::string apiKey, std::optional<bool> crash, bool analytics, std::optional<bool> push,
                           std::optional<bool> geofence, std::optional<bool> beacon, std::optional<bool> custom,
                           std::optional<bool> location, bool schedule, bool tavo, bool consent)
    : storeManager_(std::make_shared<StorageManager>()),
      schedule_(schedule),
      tavo_(tavo),
      consent_(consent),
      apiKey_(std::move(apiKey)),
      crash_(crash),
      analytics_(analytics),
      push_(push),
      geofence_(geofence),
      beacon_(beacon),
      custom_(custom),
      location_(location) {
    persistSwitches();
}

NorviaConfig::~NorviaConfig() = default;

void NorviaConfig::persistSwitches() const {
    auto& storage = *storeManager_;
    auto persist = [&storage](StorageKey key, std::optional<bool> value) {
        if (!value) return;  // an absent switch keeps what an earlier configuration stored
        storage.set(*value, key);
        storage.sync();
    };
    persist(StorageKey::nv_crash, crash_);
    persist(StorageKey::nv_analytics, analytics_);
    persist(StorageKey::nv_push, push_);
    persist(StorageKey::nv_geofence, geofence_);
    persist(StorageKey::nv_beacon, beacon_);
    persist(StorageKey::nv_custom, custom_);
    persist(StorageKey::nv_location, location_);
}

void NorviaConfig::disableServices() const {
    auto& storage = *storeManager_;
    for (StorageKey key : {StorageKey::nv_crash, StorageKey::nv_analytics, StorageKey::nv_push, StorageKey::nv_geofence,
                           StorageKey::nv_beacon, StorageKey::nv_custom, StorageKey::nv_location}) {
        storage.set(false, key);
        storage.sync();
    }
}

void NorviaConfig::enableServices() const { persistSwitches(); }

// ---- NorviaBuilder -----------------------------------------------------------------------------

namespace {

std::string apiKeyFromInfoPlist() {
    auto mainBundle = platform::Bundle::main();
    if (!mainBundle) return {};
    return mainBundle->stringForInfoKey("NorviaVaaskApiKey").value_or(std::string{});
}

}  // namespace

// The key is stored (as the UTM value "utm_ht") and sent (in the configuration file's path and in
// every record), so it is made well-formed UTF-8 without NUL once, here.
NorviaBuilder::NorviaBuilder(std::optional<std::string> apiKey)
    : apiKey_(platform::toValidUTF8(apiKey ? *apiKey : apiKeyFromInfoPlist(), /*replaceNul=*/true)) {}

NorviaBuilder& NorviaBuilder::crash() {
    crash_ = true;
    return *this;
}

NorviaBuilder& NorviaBuilder::tavo() {
    tavo_ = true;
    return *this;
}

NorviaBuilder& NorviaBuilder::push() {
    push_ = true;
    return *this;
}

NorviaBuilder& NorviaBuilder::custom() {
    custom_ = true;
    return *this;
}

NorviaBuilder& NorviaBuilder::customNotificationHandling() { return custom(); }

NorviaBuilder& NorviaBuilder::analytics(bool enabled) {
    analytics_ = enabled;
    return *this;
}

NorviaBuilder& NorviaBuilder::geofence(bool enabled) {
    geofence_ = enabled;
    return *this;
}

NorviaBuilder& NorviaBuilder::beacon(bool enabled) {
    beacon_ = enabled;
    return *this;
}

NorviaBuilder& NorviaBuilder::locationTracking(bool enabled) {
    location_ = enabled;
    return *this;
}

NorviaBuilder& NorviaBuilder::scheduleNotifications(double interval) {
    schedulerEnabled_ = true;
    StorageManager storage;
    storage.set(interval, StorageKey::nv_sch_int);
    storage.sync();
    return *this;
}

NorviaBuilder& NorviaBuilder::disablePushFromConfig() {
    push_ = false;
    return *this;
}

NorviaBuilder& NorviaBuilder::disableAnalitycsFromConfig() {
    analytics_ = false;
    return *this;
}

NorviaBuilder& NorviaBuilder::disableServices() {
    analytics_ = false;
    crash_ = push_ = geofence_ = beacon_ = custom_ = location_ = false;
    return *this;
}

std::shared_ptr<NorviaConfig> NorviaBuilder::build() {
    if (!schedulerEnabled_ && StorageManager().getScheduledId()) ScheduledReminder::cancelScheduledNotifications();
    return std::shared_ptr<NorviaConfig>(new NorviaConfig(apiKey_, crash_, analytics_, push_, geofence_, beacon_,
                                                          custom_, location_, schedulerEnabled_, tavo_, consent_));
}

}  // namespace norvia
