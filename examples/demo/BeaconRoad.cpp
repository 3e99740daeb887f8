// The beacon road of the demo: start-up with beacons on, region events through the location manager,
// the notifications they post, and the throttle table of a ranging report.
#include "BeaconRoad.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Location.h"
#include "NorviaPlatform/UserDefaults.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"

namespace demo {

namespace {

using namespace norvia;
namespace location = platform::location;
namespace notifications = platform::notifications;
using platform::dispatch::RunLoop;

// The beacon regions the SDK watches: a host cannot name the SDK's own location manager, but the
// device's events reach every manager that watches a region, so the road looks among the live ones.
std::vector<std::pair<std::shared_ptr<location::LocationManager>, std::shared_ptr<const location::BeaconRegion>>>
watchedBeaconRegions() {
    std::vector<std::pair<std::shared_ptr<location::LocationManager>, std::shared_ptr<const location::BeaconRegion>>>
        found;
    for (const auto& manager : location::LocationManager::liveManagers())
        for (const auto& region : manager->monitoredRegions())
            if (auto beacon = std::dynamic_pointer_cast<const location::BeaconRegion>(region))
                found.emplace_back(manager, beacon);
    return found;
}

std::string describe(const notifications::NotificationRequest& r) {
    std::string text = r.identifier + ": \"" + r.content.title + "\" / \"" + r.content.body + "\"";
    if (r.trigger)
        text += " after " + std::to_string(r.trigger->timeInterval).substr(0, 3) + " s" +
                (r.trigger->repeats ? ", repeating" : "");
    return text;
}

bool isBeaconNotification(const notifications::NotificationRequest& r) {
    return r.identifier.rfind("notification.id.", 0) == 0;
}

}  // namespace

void runBeaconRoad(const Backend& backend) {
    std::cout << "\n== Beacon notifications\n" << std::flush;
    auto config = NorviaBuilder().push().beacon(true).build();
    // The app starts again with beacons on; start-up ends once the configuration fetch has answered.
    const int before = backend.requestCount();
    NorviaVaask::initialize(config);
    RunLoop::main().runUntil([] { return watchedBeaconRegions().size() >= 2; }, 5.0);
    RunLoop::main().runUntil([&] { return backend.requestCount() > before; }, 5.0);
    RunLoop::main().runFor(0.2);  // the monitor's authorization request and state answers
    const auto regions = watchedBeaconRegions();
    if (regions.size() < 2) {
        std::cout << "The beacon monitor did not start\n";
        return;
    }
    std::cout << "Location permission: "
              << (location::LocationManager::authorizationStatus() == location::AuthorizationStatus::authorizedAlways
                      ? "always"
                      : "not always")
              << "\n";
    for (const auto& [manager, region] : regions)
        std::cout << "Watching beacon region " << region->identifier() << " (" << region->proximityUUID().uuidString()
                  << ")\n";

    auto& [manager, first] = regions[0];
    const auto& second = regions[1].second;
    std::cout << "[device] enters " << first->identifier() << ", leaves it, is found inside " << second->identifier()
              << ", then outside it\n";
    manager->deliverEnter(*first);
    manager->deliverExit(*first);
    manager->deliverState(*second, location::RegionState::inside);
    manager->deliverState(*second, location::RegionState::outside);
    RunLoop::main().runFor(0.1);

    auto& center = notifications::UserNotificationCenter::current();
    std::cout << "Posted by the SDK:\n";
    size_t posted = 0;
    for (const auto& r : center.pendingRequests())
        if (isBeaconNotification(r)) {
            std::cout << "  " << describe(r) << "\n";
            ++posted;
        }
    auto shown = [&] {
        size_t n = 0;
        for (const auto& d : center.deliveredNotifications()) n += isBeaconNotification(d.request);
        return n;
    };
    RunLoop::main().runUntil([&] { return shown() >= posted; }, 3.0);
    std::cout << "Shown a second later: " << shown() << " of " << posted << "\n";

    // Ranging: the first report of an installation lays the throttle table down, the next one opens
    // a five-second window for the beacon's proximity UUID.
    location::Beacon nearby{first->proximityUUID(), 1, 2, location::Proximity::near, 1.5, -60};
    manager->deliverRangedBeacons(*first, {nearby});
    manager->deliverRangedBeacons(*first, {nearby});
    RunLoop::main().runFor(0.1);
    auto suite = platform::UserDefaults::suite("group." + platform::Bundle::main()->bundleIdentifier().value_or("") +
                                               ".norviaVaask");
    const auto table = suite ? suite->dictionary("nv_beacon_interval") : std::nullopt;
    std::cout << "Throttle table (nv_beacon_interval):";
    if (!table || table->empty()) std::cout << " (empty)";
    if (table)
        for (const auto& [uuid, until] : *table)
            std::cout << " " << uuid << " open until " << std::to_string(until.doubleValue().value_or(0));
    std::cout << "\n" << std::flush;
}

}  // namespace demo
