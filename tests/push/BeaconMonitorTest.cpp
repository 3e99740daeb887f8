// The beacon monitor: what it asks of the location manager when it starts, the local notifications
// of region events (and what it ignores), its release, and start-up creating it only with both the
// push and the beacon switch on.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BeaconFixture.h"
#include "ChildChecks.h"
#include "ConsoleLines.h"
#include "EnvScope.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaVaask/NorviaVaask.h"
#include "core/Storage.h"

namespace norvia {
namespace {

using platform::dispatch::RunLoop;
using test::location::AuthorizationStatus;
using test::location::LocationManager;
using test::location::Region;
using test::location::RegionState;
using Request = platform::notifications::NotificationRequest;

// Keeps the order of its input, so a caller can check the order in which regions were registered.
// It takes the shared pointers the manager hands out and dereferences each one, so the list must
// hold no null entry.
std::vector<std::string> identifiers(const auto& regions) {
    std::vector<std::string> ids;
    for (const auto& r : regions) ids.push_back(r->identifier());
    return ids;
}

// Adds no set-up of its own. The base resets the platform but starts no monitor, which lets a test
// change the platform's answers before calling startMonitor().
class BeaconMonitorTest : public test::BeaconFixture {};

// Everything checked before the drain is read while the main queue has not yet run, so the
// requests must have been made during make() itself, on the calling thread.
TEST_F(BeaconMonitorTest, StartsByAskingAlwaysAuthorizationThenWatchesBothRegionsInOrder) {
    auto monitor = startMonitor();
    auto& manager = *monitor->locationManager();

    EXPECT_EQ(manager.delegate(), monitor);
    EXPECT_EQ(LocationManager::authorizationRequestCount(), 1);
    EXPECT_EQ(LocationManager::authorizationStatus(), AuthorizationStatus::authorizedAlways);
    const auto monitored = manager.monitoredRegions();
    // An assertion rather than an expectation, because the next lines index entries 0 and 1.
    ASSERT_EQ(identifiers(monitored), (std::vector<std::string>{firstId(), secondId()}));
    // The manager lists its regions through the base type, so only the cast shows whether a beacon
    // region was registered.
    const auto* first = dynamic_cast<const test::location::BeaconRegion*>(monitored[0].get());
    const auto* second = dynamic_cast<const test::location::BeaconRegion*>(monitored[1].get());
    ASSERT_TRUE(first && second) << "both are beacon regions";
    EXPECT_EQ(first->proximityUUID().uuidString(), "00000000-0000-0000-0000-000000000330");
    EXPECT_EQ(second->proximityUUID().uuidString(), "00000000-0000-0000-0000-000000000340");
    // With neither number set, a region matches every beacon that carries its UUID.
    EXPECT_FALSE(first->major() || first->minor() || second->major() || second->minor());
    EXPECT_EQ(identifiers(manager.rangedRegions()), (std::vector<std::string>{firstId(), secondId()}));
    EXPECT_EQ(manager.stateRequests(), (std::vector<std::string>{firstId(), secondId()}));
    // The counter holds the number the next notification will take, not how many were posted, so
    // it starts at 1.
    EXPECT_EQ(monitor->notifCounter(), 1);

    // The two state answers (unknown: nothing has happened yet) post nothing.
    RunLoop::main().drain();
    EXPECT_TRUE(added().empty());
    EXPECT_TRUE(console_.lines().empty());
}

// One monitor goes through all the steps, and both its counter and the ranged set carry over from
// step to step. Moving or adding a step therefore changes what the later ones must expect.
TEST_F(BeaconMonitorTest, RegionEventsPostNumberedBeaconNotificationsAndIgnoreTheRest) {
    auto monitor = startMonitor();
    auto& manager = *monitor->locationManager();
    const auto first = firstRegion(), second = secondRegion();
    ASSERT_TRUE(first && second);
    const Region geofence("geofence-home");  // a region that is not a beacon region
    manager.startMonitoring(geofence);
    RunLoop::main().drain();

    struct Step {
        const char* name;
        std::function<bool()> drive;      // returns whether the event was queued
        std::optional<std::string> body;  // absent: nothing posted
        std::vector<std::string> ranged;  // the ranged regions afterwards, sorted
    };
    // The identifiers come from the settings, so their alphabetical order is not known here. The
    // list is put in sorted order to match the sorted copy that each step compares it with.
    const std::string id1 = firstId(), id2 = secondId();
    const std::vector<std::string> both =
        std::min(id1, id2) == id1 ? std::vector<std::string>{id1, id2} : std::vector<std::string>{id2, id1};
    const std::vector<Step> steps = {
        {"first region's state unknown", [&] { return manager.deliverState(*first, RegionState::unknown); },
         std::nullopt, both},
        {"enter the first region", [&] { return manager.deliverEnter(*first); }, "ENTERED, " + id1, both},
        {"outside the first region, its ranging stopped before",
         [&] {
             // Ranging is stopped first so that the result tells something: the region must still
             // be missing afterwards, which shows that an outside state does not start ranging
             // again. The later inside step brings it back.
             manager.stopRangingBeacons(*first);
             return manager.deliverState(*first, RegionState::outside);
         },
         std::nullopt,
         {id2}},
        {"leave the first region", [&] { return manager.deliverExit(*first); }, "Exit , " + id1, {id2}},
        {"inside the first region ranges it again", [&] { return manager.deliverState(*first, RegionState::inside); },
         "INSIDE, " + id1, both},
        {"enter the geofence", [&] { return manager.deliverEnter(geofence); }, std::nullopt, both},
        {"leave the geofence", [&] { return manager.deliverExit(geofence); }, std::nullopt, both},
        {"inside the geofence", [&] { return manager.deliverState(geofence, RegionState::inside); }, std::nullopt,
         both},
        {"inside the second region, its ranging stopped before",
         [&] {
             // Without this stop the region would be ranged already, and finding both afterwards
             // would not prove that the inside event started it.
             manager.stopRangingBeacons(*second);
             return manager.deliverState(*second, RegionState::inside);
         },
         "INSIDE, " + id2, both},
        {"enter the second region", [&] { return manager.deliverEnter(*second); }, "ENTERED, " + id2, both},
        {"a plain region under the first region's identifier",
         [&] {
             // It has the right identifier but the plain type, so this step fails if the monitor
             // recognizes its regions by name alone. It replaces the real first region in the
             // manager, which is why it comes last.
             const Region impostor(id1);
             manager.startMonitoring(impostor);  // replaces the beacon region of that name
             return manager.deliverEnter(impostor) && manager.deliverState(impostor, RegionState::inside);
         },
         std::nullopt, both},
    };

    // Grows only on steps that post, so ignored events must use up no number. The steps post, in
    // order, enter first (1), exit first (2), inside first (3), inside second (4) and enter second
    // (5).
    std::vector<Request> expected;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.drive());
        RunLoop::main().drain();
        if (step.body) expected.push_back(beaconRequest(static_cast<int>(expected.size()) + 1, *step.body));
        // Compares the whole history after each step, so a duplicate or an unexpected post is
        // caught at the step that caused it.
        EXPECT_EQ(added(), expected);
        auto ranged = identifiers(manager.rangedRegions());
        // A region that was stopped and ranged again may come back at another position, so only
        // membership is compared.
        std::sort(ranged.begin(), ranged.end());
        EXPECT_EQ(ranged, step.ranged);
    }
    // Five notifications were posted, so the next number is 6.
    EXPECT_EQ(monitor->notifCounter(), static_cast<int>(expected.size()) + 1);
    EXPECT_TRUE(console_.lines().empty()) << console_.text();

    // Each is shown one second after it was posted, not before.
    auto& center = test::notifications::UserNotificationCenter::current();
    // The manual clock stood still during all the steps, so every request falls due at the same
    // moment: 0.5 s is too early, and the second half second reaches the 1 s trigger.
    clock_->advance(0.5);
    RunLoop::main().drain();
    EXPECT_TRUE(center.deliveredNotifications().empty());
    clock_->advance(0.5);
    ASSERT_TRUE(
        RunLoop::main().runUntil([&] { return center.deliveredNotifications().size() == expected.size(); }, 20.0));
    EXPECT_TRUE(center.pendingRequests().empty());
    const auto delivered = center.deliveredNotifications();
    // All requests share one due time, so this also checks that ties are delivered in posting
    // order.
    for (size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(delivered[i].request, expected[i]);
}

TEST_F(BeaconMonitorTest, WithoutLocationPermissionNothingIsReported) {
    // Must come before startMonitor(), because the monitor asks for authorization while it is
    // being made.
    LocationManager::setAuthorizationAnswer(AuthorizationStatus::denied);
    auto monitor = startMonitor();
    auto& manager = *monitor->locationManager();
    // The monitor asked, and watches its regions all the same; the platform delivers nothing.
    EXPECT_EQ(LocationManager::authorizationRequestCount(), 1);
    EXPECT_EQ(manager.monitoredRegions().size(), 2u);
    EXPECT_FALSE(manager.deliverEnter(*firstRegion()));
    EXPECT_FALSE(manager.deliverState(*secondRegion(), RegionState::inside));
    RunLoop::main().drain();
    EXPECT_TRUE(added().empty());
    EXPECT_TRUE(console_.lines().empty());
}

TEST_F(BeaconMonitorTest, ReleasePrintsOneLineAndEventsStillQueuedReachNobody) {
    auto monitor = startMonitor();
    // Copied while the monitor is alive: the text contains its address and is needed for the
    // comparison after the release.
    const std::string description = monitor->description();
    // "<NorviaBeaconManager: 0x" + the address in lower-case hex + ">"
    const std::string prefix = "<NorviaBeaconManager: 0x";
    // Ensures at least one hex digit and keeps the length computed below from wrapping around. The
    // prefix has 24 characters, so a description of 26 leaves 26 - 24 - 1 = 1 digit.
    ASSERT_GT(description.size(), prefix.size() + 1) << description;
    EXPECT_EQ(description.substr(0, prefix.size()), prefix);
    EXPECT_EQ(description.back(), '>');
    const std::string hex = description.substr(prefix.size(), description.size() - prefix.size() - 1);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << description;
    // A weak reference, so that the test itself does not keep the location manager alive past its
    // monitor.
    std::weak_ptr<LocationManager> manager = monitor->locationManager();
    // Queued but deliberately not drained, so the event is still waiting when the monitor goes
    // away.
    ASSERT_TRUE(monitor->locationManager()->deliverEnter(*firstRegion()));
    monitor.reset();
    EXPECT_TRUE(console_.lines().empty()) << "still held by the state";

    // Drops the last reference, so the line must appear at once, before the queue runs. A queued
    // event that owned the monitor would delay it.
    PushState::setBeaconMonitor(nullptr);
    EXPECT_EQ(console_.lines(), std::vector<std::string>{description + " DEINITED"});
    EXPECT_TRUE(manager.expired()) << "the location manager goes with its monitor";
    RunLoop::main().drain();
    EXPECT_TRUE(added().empty()) << "the queued entry reached no one";
    EXPECT_EQ(console_.lines().size(), 1u);
}

// Runs in a child process (the SDK bundle is looked up once per process): a host's SDK bundle whose
// first region's UUID is not a UUID. The monitor watches the second region alone.
[[noreturn]] void monitorWithABrokenRegionSetting() {
    test::ChildChecks check;
    {
        // The inner block makes the temporary group and the environment setting clean up before
        // check.exit(), which does not return and would leave them undestroyed.
        test::TempAppGroup group;
        auto built = platform::Bundle::atPath(std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle");
        if (!built) std::_Exit(2);
        platform::PlistDictionary info = built->infoDictionary();
        // The last group has 11 digits where the UUID text form needs 12. The other entries are
        // copied from the built bundle, so only this setting differs.
        info[settings::infoKey(Setting::BeaconFirstUUID)] = platform::PlistValue("00000000-0000-0000-0000-00000000033");
        const std::string dir = group.root() + "/NorviaVaask.bundle";
        test::TempAppGroup::writeInfoPlist(dir, info);
        test::EnvScope bundle("NORVIA_SDK_BUNDLE", dir);
        LocationManager::resetForTesting();
        // Shows that the altered bundle is really in use; otherwise the checks below would run
        // against the normal settings.
        check(setting(Setting::BeaconFirstUUID) == "00000000-0000-0000-0000-00000000033", "the host's bundle is read");

        auto monitor = NorviaBeaconManager::make();
        const auto monitored = identifiers(monitor->locationManager()->monitoredRegions());
        check(monitored == std::vector<std::string>{setting(Setting::BeaconSecondIdentifier)},
              "only the second region is watched");
        check(identifiers(monitor->locationManager()->rangedRegions()) == monitored, "and ranged");
        check(monitor->locationManager()->stateRequests() == monitored, "and its state asked");
        platform::dispatch::RunLoop::main().drain();
        check(platform::notifications::UserNotificationCenter::current().addedRequests().empty(), "nothing posted");
    }
    check.exit();
}

TEST(BeaconMonitorSettings, ARegionWhoseUUIDSettingIsNotAUUIDIsLeftOut) {
    test::ReexecutedDeathTests reexecuted;  // the child runs the test binary again
    // The child exits with 2 when the built bundle cannot be loaded, so that failure does not pass
    // as success.
    EXPECT_EXIT(monitorWithABrokenRegionSetting(), ::testing::ExitedWithCode(0), "");
}

// ---- start-up -----------------------------------------------------------------------------------------

class BeaconStartupTest : public test::BeaconFixture {
protected:
    // A registered installation with no configuration base or activity endpoint: start-up finishes
    // on the calling thread and sends nothing.
    static void prepareInstallation() {
        StorageManager storage;
        storage.set(true, StorageKey::nv_reg);
        storage.set("", StorageKey::nv_config_url);
        storage.sync();
    }
};

TEST_F(BeaconStartupTest, TheMonitorStartsOnlyWithPushAndBeaconsOn) {
    struct Case {
        const char* name;
        NorviaBuilder builder;
        bool monitor;
    };
    std::vector<Case> cases = {
        {"both off", NorviaBuilder("key"), false},
        {"push off, beacons on", NorviaBuilder("key").beacon(true), false},
        {"push on, beacons off", NorviaBuilder("key").push().beacon(false), false},
        {"push on, beacons not set", NorviaBuilder("key").push(), false},
        {"both on", NorviaBuilder("key").push().beacon(true), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempAppGroup fresh;
        // Clears the request count as well, so the 0 or 1 expected below belongs to this case
        // alone.
        LocationManager::resetForTesting();
        prepareInstallation();
        NorviaVaask::initialize(c.builder.build());
        ASSERT_TRUE(NorviaState::initialized());
        const auto monitor = PushState::beaconMonitor();
        ASSERT_EQ(monitor != nullptr, c.monitor);
        EXPECT_EQ(LocationManager::authorizationRequestCount(), c.monitor ? 1 : 0);
        if (!monitor) continue;
        ASSERT_TRUE(monitor->locationManager()->deliverEnter(*firstRegion()));
        ASSERT_TRUE(RunLoop::main().runUntil([] { return !added().empty(); }, 20.0));
        EXPECT_EQ(added(), std::vector<Request>{beaconRequest(1, "ENTERED, " + firstId())});
    }
}

TEST_F(BeaconStartupTest, StartUpOnAnotherThreadWhileTheMainQueueDeliversAndALaterStartUpReplacesTheMonitor) {
    prepareInstallation();
    auto config = NorviaBuilder("key").push().beacon(true).build();
    std::thread startUp([&] { NorviaVaask::initialize(config); });
    // The main queue runs meanwhile: the authorization change and the state answers reach the
    // monitor while start-up may still be making it.
    ASSERT_TRUE(RunLoop::main().runUntil([] { return PushState::beaconMonitor() != nullptr; }, 20.0));
    // The monitor can become visible before initialize() has returned, so start-up is allowed to
    // finish before the monitor is used.
    startUp.join();
    auto first = PushState::beaconMonitor();
    ASSERT_TRUE(first->locationManager()->deliverExit(*secondRegion()));
    ASSERT_TRUE(RunLoop::main().runUntil([] { return added().size() == 1; }, 20.0));
    EXPECT_EQ(added()[0], beaconRequest(1, "Exit , " + secondId()));
    const std::string firstDescription = first->description();
    std::weak_ptr<NorviaBeaconManager> gone = first;
    // Leaves the state as the only owner. If this reference stayed, replacing the monitor would
    // not release it and the expiry check below would fail.
    first.reset();

    // A second start-up: a new monitor, numbering from 1 again; the old one is released once.
    console_.clear();
    NorviaVaask::initialize(config);
    auto second = PushState::beaconMonitor();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(test::countLines(console_, firstDescription + " DEINITED"), 1u);
    // The exact match above finds the old monitor's line; counting by prefix also shows that the
    // new monitor was not released.
    EXPECT_EQ(test::countLinesStartingWith(console_, "<NorviaBeaconManager"), 1u);
    ASSERT_TRUE(second->locationManager()->deliverEnter(*secondRegion()));
    ASSERT_TRUE(RunLoop::main().runUntil([] { return added().size() == 2; }, 20.0));
    // The list of added requests still holds the one from the first monitor, so the new one is at
    // index 1, yet it carries number 1 and thus the same identifier, "notification.id.1".
    EXPECT_EQ(added()[1], beaconRequest(1, "ENTERED, " + secondId()));
}

}  // namespace
}  // namespace norvia
