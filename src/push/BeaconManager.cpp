// The beacon monitor: the two regions of the SDK's settings, the local notifications of region
// events, and the throttle table of ranged proximity UUIDs.
#include "push/BeaconManager.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UserNotifications.h"
#include "core/NorviaState.h"
#include "push/PushState.h"
#include "settings/Settings.h"

namespace norvia {

namespace location = platform::location;
namespace notifications = platform::notifications;

std::shared_ptr<NorviaBeaconManager> NorviaBeaconManager::make() {
    auto manager = std::make_shared<NorviaBeaconManager>(Made{});
    // The location manager holds its delegate weakly, so the monitor can only hand itself over once
    // a shared_ptr owns it.
    manager->locationManager_->setDelegate(manager->weak_from_this());
    manager->locationManager_->requestAlwaysAuthorization();
    manager->startTrackingBeaconRegion();
    return manager;
}

NorviaBeaconManager::NorviaBeaconManager(Made) : locationManager_(location::LocationManager::make()) {}

NorviaBeaconManager::~NorviaBeaconManager() { platform::console::print(description() + " DEINITED"); }

std::string NorviaBeaconManager::description() const {
    char addr[32];
    std::snprintf(addr, sizeof addr, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(this));
    return std::string("<NorviaBeaconManager: ") + addr + ">";
}

void NorviaBeaconManager::startTrackingBeaconRegion() {
    // Both regions are built before either is watched. The UUIDs come from the SDK bundle, which a
    // host may replace: a text that is not a UUID leaves its region out rather than watching nothing
    // under a made-up UUID.
    const std::shared_ptr<location::BeaconRegion> regions[] = {
        location::BeaconRegion::make(setting(Setting::BeaconFirstUUID), setting(Setting::BeaconFirstIdentifier)),
        location::BeaconRegion::make(setting(Setting::BeaconSecondUUID), setting(Setting::BeaconSecondIdentifier)),
    };
    for (const auto& region : regions) {
        if (!region) continue;
        locationManager_->startMonitoring(*region);
        locationManager_->startRangingBeacons(*region);
        locationManager_->requestState(*region);
    }
}

// ---- region events --------------------------------------------------------------------------------

void NorviaBeaconManager::locationManagerDidEnterRegion(location::LocationManager&, const location::Region& region) {
    if (dynamic_cast<const location::BeaconRegion*>(&region)) gimmePush("ENTERED, " + region.identifier());
}

void NorviaBeaconManager::locationManagerDidExitRegion(location::LocationManager&, const location::Region& region) {
    if (dynamic_cast<const location::BeaconRegion*>(&region)) gimmePush("Exit , " + region.identifier());
}

void NorviaBeaconManager::locationManagerDidDetermineState(location::LocationManager& manager,
                                                           location::RegionState state,
                                                           const location::Region& region) {
    const auto* beaconRegion = dynamic_cast<const location::BeaconRegion*>(&region);
    if (!beaconRegion || state != location::RegionState::inside) return;
    manager.startRangingBeacons(*beaconRegion);
    gimmePush("INSIDE, " + region.identifier());
}

void NorviaBeaconManager::gimmePush(const std::string& message) {
    notifications::NotificationContent content;
    content.title = "Beacon";
    content.body = message;
    // Events come on the main queue, but the counter is atomic so that a monitor driven from
    // elsewhere still numbers each notification once.
    const int number = notifCounter_.fetch_add(1);
    notifications::NotificationRequest request("notification.id." + std::to_string(number), std::move(content),
                                               notifications::TimeIntervalNotificationTrigger(1.0, false));
    notifications::UserNotificationCenter::current().add(std::move(request));
}

// ---- ranging ----------------------------------------------------------------------------------------

void NorviaBeaconManager::beaconDictHelper(DoubleMap& table, const std::string& uuid, double now) {
    table[uuid] = now + kBeaconWindow;
}

void NorviaBeaconManager::throttle(std::optional<DoubleMap>& stored, const DoubleMap& inMemory,
                                   const std::vector<location::Beacon>& beacons, double now) {
    if (!stored) {
        // The first report of an installation only lays the table down.
        stored = inMemory;
        return;
    }
    for (const auto& beacon : beacons) {
        const std::string key = beacon.proximityUUID.uuidString();
        // Still open (a time at or after now) ends the report. A new UUID opens its window; a time
        // that is not a number compares as neither, and is renewed like a passed one, so a damaged
        // entry cannot close a UUID for good.
        const auto entry = stored->find(key);
        if (entry != stored->end() && entry->second >= now) return;
        beaconDictHelper(*stored, key, now);
    }
}

void NorviaBeaconManager::locationManagerDidRangeBeacons(location::LocationManager&,
                                                         const std::vector<location::Beacon>& beacons,
                                                         const location::BeaconRegion&) {
    auto storage = NorviaState::storageManager();
    // Read before the transaction: its function runs under the suite's lock and takes no other.
    const DoubleMap inMemory = PushState::beaconThrottle();
    const double now = platform::dispatch::clock().now();
    // One transaction for the whole report, so an extension or another thread writing the table at
    // the same moment cannot have its entries overwritten by a stale copy.
    const auto table = storage->update<DoubleMap>(
        StorageKey::nv_beacon_interval,
        [inMemory, beacons, now](std::optional<DoubleMap>& stored) { throttle(stored, inMemory, beacons, now); });
    if (table) PushState::setBeaconThrottle(*table);
    storage->sync();
}

}  // namespace norvia
