// The location manager: UUID texts, beacon regions and what belongs to them, the test drivers'
// events reaching a weakly held delegate on the main queue only for watched regions, region state
// requests, and the authorization request with its scripted answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Location.h"

using namespace norvia::platform;
using namespace norvia::platform::location;

namespace {

// Both texts hold nothing but digits and dashes, so upper-casing leaves them as they are and tests
// can compare uuidString() directly with these constants.
constexpr const char* kFirstUUID = "00000000-0000-0000-0000-000000000330";
constexpr const char* kSecondUUID = "00000000-0000-0000-0000-000000000340";

// Records each call as one line, and whether every call came on the main thread.
struct Recorder : LocationManagerDelegate {
    // The status is written as its number, so a change to denied reads "auth 2", which the
    // authorization test relies on.
    void locationManagerDidChangeAuthorization(LocationManager&, AuthorizationStatus status) override {
        add("auth " + std::to_string(static_cast<int>(status)));
    }
    void locationManagerDidEnterRegion(LocationManager&, const Region& region) override {
        add("enter " + region.identifier());
    }
    void locationManagerDidExitRegion(LocationManager&, const Region& region) override {
        add("exit " + region.identifier());
    }
    void locationManagerDidDetermineState(LocationManager&, RegionState state, const Region& region) override {
        add("state " + std::to_string(static_cast<int>(state)) + " " + region.identifier());
    }
    // The list is stored after add() has released the mutex, so lastBeacons is to be read on the
    // thread that delivers. The ranging test does so after draining the main queue.
    void locationManagerDidRangeBeacons(LocationManager&, const std::vector<Beacon>& beacons,
                                        const BeaconRegion& region) override {
        add("ranged " + std::to_string(beacons.size()) + " " + region.identifier());
        lastBeacons = beacons;
    }
    // Checks the thread it is called on, not one named by the caller. offMain is never set back,
    // so a single call from elsewhere marks the recorder for good.
    void add(std::string line) {
        std::lock_guard<std::mutex> lk(m);
        if (!dispatch::isMainThread()) offMain = true;
        lines.push_back(std::move(line));
    }
    // Returns a copy made under the lock and leaves the lines in place. Expectations therefore see
    // everything since the recorder was made, not just what came since the last look.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lk(m);
        return lines;
    }
    std::mutex m;
    std::vector<std::string> lines;
    std::vector<Beacon> lastBeacons;
    bool offMain = false;
};

class LocationManagerTest : public ::testing::Test {
protected:
    // Status, beacon support, the scripted answer and the request count are static and outlive a
    // test. Draining after the reset also runs whatever is still queued, before the test makes its
    // own managers.
    void SetUp() override {
        LocationManager::resetForTesting();
        dispatch::RunLoop::main().drain();
    }
    // The drain comes first here, so events a test left queued run while its settings still stand.
    // The reset then clears them for the next test.
    void TearDown() override {
        dispatch::RunLoop::main().drain();
        LocationManager::resetForTesting();
    }
    // EXPECT is used because gtest's ASSERT macros need a function returning void. A refused text
    // is therefore reported but still returned as null, so callers that dereference the result
    // must pass a valid UUID. Without a major or minor, the region takes in any beacon of that
    // UUID.
    static std::shared_ptr<BeaconRegion> region(const char* uuid, const char* id) {
        auto r = BeaconRegion::make(uuid, id);
        EXPECT_TRUE(r) << uuid;
        return r;
    }
};

TEST(LocationUUID, AcceptsOnlyTheCanonicalTextAndWritesItInUpperCase) {
    struct Case {
        const char* text;
        const char* written;  // nullptr: not a UUID
    };
    // The refused texts each break one thing: braces, missing dashes, a digit too few or too many,
    // a letter past F. In "DFFB48D2--B060" a dash is moved while the length stays 36, so a length
    // check alone would not do. The leading space and plus sign are ones that strtoul-style number
    // parsing would accept.
    const Case cases[] = {
        {"00000000-0000-0000-0000-000000000330", "00000000-0000-0000-0000-000000000330"},
        {"e2c56db5-dffb-48d2-b060-d0f5a71096e0", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"},
        {"E2c56Db5-DFFB-48d2-B060-d0F5A71096E0", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"},
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
        {"", nullptr},
        {"{E2C56DB5-DFFB-48D2-B060-D0F5A71096E0}", nullptr},
        {"E2C56DB5DFFB48D2B060D0F5A71096E0", nullptr},
        {"E2C56DB5-DFFB-48D2-B060-D0F5A71096E", nullptr},
        {"E2C56DB5-DFFB-48D2-B060-D0F5A71096E00", nullptr},
        {"E2C56DB5-DFFB-48D2-B060-D0F5A71096EG", nullptr},
        {"E2C56DB5-DFFB48D2--B060-D0F5A71096E0", nullptr},
        {"E2C56DB5 DFFB 48D2 B060 D0F5A71096E0", nullptr},
        {" 2C56DB5-DFFB-48D2-B060-D0F5A71096E0", nullptr},
        {"+2C56DB5-DFFB-48D2-B060-D0F5A71096E0", nullptr},
    };
    for (const auto& c : cases) {
        const auto uuid = UUID::make(c.text);
        // "absent" stands for no UUID on both sides. This keeps a null written out of the string
        // comparison and makes a wrongly accepted or wrongly refused text show up as a plain
        // mismatch.
        EXPECT_EQ(uuid ? uuid->uuidString() : "absent", c.written ? c.written : "absent") << c.text;
        // The region factory has to accept exactly the texts that UUID::make accepts, and gives
        // null for the others.
        EXPECT_EQ(BeaconRegion::make(c.text, "r") != nullptr, c.written != nullptr) << c.text;
    }
    EXPECT_EQ(UUID().uuidString(), "00000000-0000-0000-0000-000000000000");
    EXPECT_NE(UUID::make(kFirstUUID), UUID::make(kSecondUUID));
}

TEST(LocationBeaconRegion, BeaconsBelongByUUIDThenMajorThenMinor) {
    const auto uuid = *UUID::make(kFirstUUID);
    const auto other = *UUID::make(kSecondUUID);
    // The three regions nest: each has the UUID of the one before and adds one more number, so a
    // beacon in "one" is also in "group" and "any".
    auto any = BeaconRegion::make(kFirstUUID, "any");
    auto group = BeaconRegion::make(kFirstUUID, "group", 7);
    auto one = BeaconRegion::make(kFirstUUID, "one", 7, 0);
    ASSERT_TRUE(any && group && one);
    // A minor narrows within a major, so a minor given without one is refused with null.
    EXPECT_EQ(BeaconRegion::make(kFirstUUID, "minor alone", std::nullopt, 3), nullptr);
    // Zero is a real minor, distinct from none given. The 7/1 beacon below falls outside "one" for
    // that reason, though it belongs to "group".
    EXPECT_EQ(one->minor(), 0);
    EXPECT_EQ(any->major(), std::nullopt);
    EXPECT_TRUE(any->notifyOnEntry() && any->notifyOnExit());

    struct Case {
        UUID uuid;
        std::uint16_t major, minor;
        bool inAny, inGroup, inOne;
    };
    // Each row fails at a different step. 8/0 has the minor of "one" but the wrong major, 0/0 and
    // 65535/65535 are the ends of the 16-bit range, and the other UUID with 7/0 belongs nowhere
    // although both numbers fit.
    const Case cases[] = {
        {uuid, 7, 0, true, true, true},   {uuid, 7, 1, true, true, false},          {uuid, 8, 0, true, false, false},
        {uuid, 0, 0, true, false, false}, {uuid, 65535, 65535, true, false, false}, {other, 7, 0, false, false, false},
    };
    for (const auto& c : cases) {
        const Beacon b{c.uuid, c.major, c.minor};
        EXPECT_EQ(any->matches(b), c.inAny) << c.major << "/" << c.minor;
        EXPECT_EQ(group->matches(b), c.inGroup) << c.major << "/" << c.minor;
        EXPECT_EQ(one->matches(b), c.inOne) << c.major << "/" << c.minor;
    }
}

TEST_F(LocationManagerTest, DriversReachTheDelegateOnTheMainQueueOnlyForWatchedRegions) {
    enum class Drive { enter, exit, inside, outside, ranged };
    // These are bits to be combined: monitor | range is 3 and starts both, while 0 leaves the
    // region unwatched. monitorThenStop does its own start, so it is used without monitor.
    enum Watch { monitor = 1, range = 2, monitorThenStop = 4 };
    struct Case {
        const char* name;
        Drive drive;
        int watch;
        AuthorizationStatus status;
        bool beacons;
        bool notifies;     // the monitored copy's notifyOnEntry and notifyOnExit
        // Also gives the expected return of the deliver call: with nullptr the call must return
        // false and the delegate must hear nothing.
        const char* told;  // nullptr: nothing
    };
    const auto always = AuthorizationStatus::authorizedAlways;
    const auto inUse = AuthorizationStatus::authorizedWhenInUse;
    const auto denied = AuthorizationStatus::denied;
    // Taken together, the rows say that region events need authorizedAlways while ranging also
    // works when in use, that monitoring and ranging do not stand in for each other, and that
    // missing beacon support stops both. The notify flags silence enter and exit but not a state
    // report.
    const Case cases[] = {
        {"enter monitored", Drive::enter, monitor, always, true, true, "enter first"},
        {"exit monitored", Drive::exit, monitor | range, always, true, true, "exit first"},
        {"inside monitored", Drive::inside, monitor, always, true, true, "state 1 first"},
        {"outside monitored", Drive::outside, monitor, always, true, true, "state 2 first"},
        {"ranged ranged", Drive::ranged, range, always, true, true, "ranged 1 first"},
        {"enter only ranged", Drive::enter, range, always, true, true, nullptr},
        {"state only ranged", Drive::inside, range, always, true, true, nullptr},
        {"ranged only monitored", Drive::ranged, monitor, always, true, true, nullptr},
        {"enter not watched", Drive::enter, 0, always, true, true, nullptr},
        {"enter after stop", Drive::enter, monitorThenStop, always, true, true, nullptr},
        {"enter without entry notice", Drive::enter, monitor, always, true, false, nullptr},
        {"exit without exit notice", Drive::exit, monitor, always, true, false, nullptr},
        {"state without notices", Drive::inside, monitor, always, true, false, "state 1 first"},
        {"enter in use", Drive::enter, monitor, inUse, true, true, nullptr},
        {"ranged in use", Drive::ranged, range, inUse, true, true, "ranged 1 first"},
        {"enter denied", Drive::enter, monitor, denied, true, true, nullptr},
        {"ranged denied", Drive::ranged, range, denied, true, true, nullptr},
        {"ranged undetermined", Drive::ranged, range, AuthorizationStatus::notDetermined, true, true, nullptr},
        {"enter no beacons", Drive::enter, monitor, always, false, true, nullptr},
        {"ranged no beacons", Drive::ranged, range, always, false, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Status and support are static and carry over from the previous row, so each row sets
        // both. The drain comes before the manager exists, so that notice of a status change
        // cannot add an "auth" line to a recorder whose lines must match exactly.
        LocationManager::setAuthorizationStatus(c.status);
        LocationManager::setBeaconSupport(c.beacons);
        dispatch::RunLoop::main().drain();
        auto manager = LocationManager::make();
        auto delegate = std::make_shared<Recorder>();
        manager->setDelegate(delegate);
        auto first = region(kFirstUUID, "first");
        auto second = region(kSecondUUID, "second");
        first->setNotifyOnEntry(c.notifies);
        first->setNotifyOnExit(c.notifies);
        // The second region is monitored in every row. The "enter not watched" row thus shows an
        // event refused for its own region, not because the manager watches nothing.
        manager->startMonitoring(*second);
        // Either bit starts monitoring and just one of them stops it again. With monitorThenStop,
        // 4 & 5 is nonzero and starts it, 4 & 2 is zero and skips ranging, and 4 & 4 stops it.
        if (c.watch & (monitor | monitorThenStop)) manager->startMonitoring(*first);
        if (c.watch & range) manager->startRangingBeacons(*first);
        if (c.watch & monitorThenStop) manager->stopMonitoring(*first);
        // The manager holds its own copy: changing the caller's region afterwards changes nothing.
        first->setNotifyOnEntry(!c.notifies);
        first->setNotifyOnExit(!c.notifies);

        bool queued = false;
        // The region passed in now carries the opposite flags from the monitored copy. In "enter
        // without entry notice" it says to notify, yet nothing may be told, because the flags of
        // the copy decide.
        switch (c.drive) {
            case Drive::enter: queued = manager->deliverEnter(*first); break;
            case Drive::exit: queued = manager->deliverExit(*first); break;
            case Drive::inside: queued = manager->deliverState(*first, RegionState::inside); break;
            case Drive::outside: queued = manager->deliverState(*first, RegionState::outside); break;
            case Drive::ranged:
                // The region has no major or minor, so this beacon belongs by UUID alone and is
                // counted in "ranged 1 first".
                queued = manager->deliverRangedBeacons(*first, {Beacon{*UUID::make(kFirstUUID), 1, 2}});
                break;
        }
        EXPECT_EQ(queued, c.told != nullptr);
        // The test itself runs on the main thread, so this catches a deliver call that would call
        // the delegate directly instead of queuing.
        EXPECT_TRUE(delegate->taken().empty()) << "told before the main queue ran";
        dispatch::RunLoop::main().drain();
        EXPECT_EQ(delegate->taken(), c.told ? std::vector<std::string>{c.told} : std::vector<std::string>{});
        EXPECT_FALSE(delegate->offMain);
    }
}

TEST_F(LocationManagerTest, RegionsAreKnownByIdentifierAndTheDelegateGetsTheMonitoredCopy) {
    LocationManager::setAuthorizationStatus(AuthorizationStatus::authorizedAlways);
    auto manager = LocationManager::make();
    auto delegate = std::make_shared<Recorder>();
    manager->setDelegate(delegate);

    struct Seen : Recorder {
        // The delegate is handed a plain Region, so the cast shows whether the beacon part of the
        // monitored copy survived. The base call keeps the line recorded as well.
        void locationManagerDidEnterRegion(LocationManager& m, const Region& region) override {
            auto beacon = dynamic_cast<const BeaconRegion*>(&region);
            uuid = beacon ? beacon->proximityUUID().uuidString() : "not a beacon region";
            Recorder::locationManagerDidEnterRegion(m, region);
        }
        std::string uuid;
    };
    auto seen = std::make_shared<Seen>();
    // Takes the place of the first recorder, which the test still owns. Its empty list at the end
    // therefore means it was replaced, not that it had expired.
    manager->setDelegate(seen);

    manager->startMonitoring(*region(kFirstUUID, "shared id"));
    manager->startMonitoring(*region(kSecondUUID, "shared id"));  // replaces the first
    manager->startMonitoring(Region("plain"));
    manager->startRangingBeacons(*region(kFirstUUID, "shared id"));
    manager->startRangingBeacons(*region(kSecondUUID, "shared id"));
    // Three starts leave two monitored regions, "shared id" and "plain", since the second start
    // under "shared id" took over the first. Ranging keeps its own list, where two starts leave
    // one.
    ASSERT_EQ(manager->monitoredRegions().size(), 2u);
    ASSERT_EQ(manager->rangedRegions().size(), 1u);
    EXPECT_EQ(manager->rangedRegions()[0]->proximityUUID().uuidString(), kSecondUUID);

    // The event names the region by identifier only; the delegate sees what is monitored under it.
    EXPECT_TRUE(manager->deliverEnter(*region(kFirstUUID, "shared id")));
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(seen->uuid, kSecondUUID);
    EXPECT_TRUE(manager->deliverEnter(Region("plain")));
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(seen->uuid, "not a beacon region");
    EXPECT_EQ(seen->taken(), (std::vector<std::string>{"enter shared id", "enter plain"}));
    EXPECT_TRUE(delegate->taken().empty());

    // Stopping also goes by identifier alone: a plain Region ends the monitoring of a beacon
    // region, and the next line stops ranging with a region whose UUID is not the ranged one.
    manager->stopMonitoring(Region("shared id"));
    manager->stopRangingBeacons(*region(kFirstUUID, "shared id"));
    ASSERT_EQ(manager->monitoredRegions().size(), 1u);
    EXPECT_EQ(manager->monitoredRegions()[0]->identifier(), "plain");
    EXPECT_TRUE(manager->rangedRegions().empty());
}

TEST_F(LocationManagerTest, RequestStateAnswersWhatTheEventsLastSaidForMonitoredRegionsOnly) {
    LocationManager::setAuthorizationStatus(AuthorizationStatus::authorizedAlways);
    auto manager = LocationManager::make();
    auto delegate = std::make_shared<Recorder>();
    manager->setDelegate(delegate);
    auto first = region(kFirstUUID, "first");
    auto second = region(kSecondUUID, "second");
    manager->startMonitoring(*first);
    first->setNotifyOnEntry(false);
    manager->startMonitoring(*first);  // a silent entry still moves the state

    // Nothing is drained between these calls, yet each answer must fit its place in the sequence:
    // 0 before any event, 1 after the entry, 2 after the exit, not the last state three times. The
    // entry adds no line of its own because its notice is off, while the exit notice was left on.
    manager->requestState(*first);
    manager->deliverEnter(*first);
    manager->requestState(*first);
    manager->deliverExit(*first);
    manager->requestState(*first);
    manager->requestState(*second);
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(delegate->taken(),
              (std::vector<std::string>{"state 0 first", "state 1 first", "exit first", "state 2 first"}));
    // The request for the unmonitored second region is still noted here, although it got no answer
    // above.
    EXPECT_EQ(manager->stateRequests(), (std::vector<std::string>{"first", "first", "first", "second"}));
}

TEST_F(LocationManagerTest, RangingKeepsTheRegionsBeaconsInOrderWithTheirReadings) {
    LocationManager::setAuthorizationStatus(AuthorizationStatus::authorizedWhenInUse);
    auto manager = LocationManager::make();
    auto delegate = std::make_shared<Recorder>();
    manager->setDelegate(delegate);
    auto group = BeaconRegion::make(kFirstUUID, "group", 7);
    manager->startRangingBeacons(*group);

    const auto uuid = *UUID::make(kFirstUUID);
    const Beacon nearOne{uuid, 7, 2, Proximity::near, 1.5, -70};
    const Beacon otherGroup{uuid, 8, 2, Proximity::immediate, 0.1, -40};
    const Beacon otherUUID{*UUID::make(kSecondUUID), 7, 2, Proximity::far, 9.0, -90};
    // The readings are left out, so this beacon carries the defaults checked at the end: accuracy
    // -1.0 and unknown proximity.
    const Beacon unknownOne{uuid, 7, 1};
    // Two of the four remain: otherUUID fails on the UUID and otherGroup on major 8. The order
    // given is kept, with minor 2 ahead of minor 1, so the list is not sorted.
    EXPECT_TRUE(manager->deliverRangedBeacons(*group, {otherUUID, nearOne, otherGroup, unknownOne}));
    EXPECT_TRUE(manager->deliverRangedBeacons(*group, {otherUUID}));  // an empty report still comes
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(delegate->taken(), (std::vector<std::string>{"ranged 2 group", "ranged 0 group"}));

    // Delivered once more because the empty report was the last to arrive and overwrote
    // lastBeacons.
    manager->deliverRangedBeacons(*group, {otherUUID, nearOne, otherGroup, unknownOne});
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(delegate->lastBeacons, (std::vector<Beacon>{nearOne, unknownOne}));
    EXPECT_EQ(delegate->lastBeacons[1].accuracy, -1.0);
    EXPECT_EQ(delegate->lastBeacons[1].proximity, Proximity::unknown);
}

TEST_F(LocationManagerTest, AGoneDelegateOrManagerOrAStoppedRegionIsNotCalledForQueuedEvents) {
    LocationManager::setAuthorizationStatus(AuthorizationStatus::authorizedAlways);
    auto first = region(kFirstUUID, "first");
    // Hands back a manager with an entry and a ranging report queued but not yet delivered, so
    // each part below can change something before the drain. The recorder goes out through the
    // parameter because the caller has to own it, and assigning it lets go of the previous one.
    auto fresh = [&](std::shared_ptr<Recorder>& delegate) {
        auto manager = LocationManager::make();
        delegate = std::make_shared<Recorder>();
        manager->setDelegate(delegate);
        manager->startMonitoring(*first);
        manager->startRangingBeacons(*first);
        EXPECT_TRUE(manager->deliverEnter(*first));
        EXPECT_TRUE(manager->deliverRangedBeacons(*first, {}));
        return manager;
    };

    std::shared_ptr<Recorder> delegate;
    auto manager = fresh(delegate);
    std::weak_ptr<Recorder> weakDelegate = delegate;
    delegate.reset();  // the manager does not keep it alive
    EXPECT_TRUE(weakDelegate.expired());
    EXPECT_EQ(manager->delegate(), nullptr);
    // The two queued events now find no delegate. There is no recorder left to ask, so the drain
    // merely has to run through them.
    dispatch::RunLoop::main().drain();

    manager = fresh(delegate);
    // The reverse case: the recorder lives on and the manager goes, and its queued events go with
    // it.
    manager.reset();
    dispatch::RunLoop::main().drain();
    EXPECT_TRUE(delegate->taken().empty());

    manager = fresh(delegate);
    // Both deliver calls had already returned true, so the watch has to be looked up again when
    // the event is about to be told, not just when it is queued.
    manager->stopMonitoring(*first);
    manager->stopRangingBeacons(*first);
    dispatch::RunLoop::main().drain();
    EXPECT_TRUE(delegate->taken().empty());

    // A region started again under its identifier while the event waited is a new watch.
    manager = fresh(delegate);
    // Only monitoring is started again, so the entry queued for the old watch is dropped. The
    // ranging watch was not touched, and its report still arrives.
    manager->startMonitoring(*region(kSecondUUID, "first"));
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(delegate->taken(), std::vector<std::string>{"ranged 0 first"});
}

TEST_F(LocationManagerTest, AlwaysAuthorizationTakesTheScriptedAnswerOnceAndTellsEveryLiveManager) {
    using S = AuthorizationStatus;
    struct Case {
        S before, answer, after;
    };
    // The answer counts when the status is undetermined, and can raise when-in-use to always.
    // Denied, restricted and already-always stay as they were whatever the answer is.
    const Case cases[] = {
        {S::notDetermined, S::authorizedAlways, S::authorizedAlways},
        {S::notDetermined, S::denied, S::denied},
        {S::notDetermined, S::authorizedWhenInUse, S::authorizedWhenInUse},
        {S::authorizedWhenInUse, S::authorizedAlways, S::authorizedAlways},
        {S::authorizedWhenInUse, S::authorizedWhenInUse, S::authorizedWhenInUse},
        {S::denied, S::authorizedAlways, S::denied},
        {S::restricted, S::authorizedAlways, S::restricted},
        {S::authorizedAlways, S::denied, S::authorizedAlways},
    };
    for (const auto& c : cases) {
        // The trace number has the earlier status as its tens and the answer as its units, so a
        // row starting from denied shows a number in the twenties.
        SCOPED_TRACE(static_cast<int>(c.before) * 10 + static_cast<int>(c.answer));
        // Each row needs a fresh start, since the request count is expected to be exactly 1 and
        // the status left by the previous row would otherwise carry over.
        LocationManager::resetForTesting();
        LocationManager::setAuthorizationStatus(c.before);
        LocationManager::setAuthorizationAnswer(c.answer);
        dispatch::RunLoop::main().drain();
        auto asking = LocationManager::make();
        auto other = LocationManager::make();
        auto askingDelegate = std::make_shared<Recorder>();
        auto otherDelegate = std::make_shared<Recorder>();
        asking->setDelegate(askingDelegate);
        other->setDelegate(otherDelegate);

        asking->requestAlwaysAuthorization();
        // The new status can be read as soon as the request returns, while the delegates hear of
        // it on the next drain. The request is counted even when it changes nothing, as from
        // denied.
        EXPECT_EQ(LocationManager::authorizationStatus(), c.after);
        EXPECT_EQ(LocationManager::authorizationRequestCount(), 1);
        dispatch::RunLoop::main().drain();
        const auto expected = c.after == c.before
                                  ? std::vector<std::string>{}
                                  : std::vector<std::string>{"auth " + std::to_string(static_cast<int>(c.after))};
        EXPECT_EQ(askingDelegate->taken(), expected);
        // The manager that did not ask must be told the same, because the status belongs to the
        // program and not to one manager.
        EXPECT_EQ(otherDelegate->taken(), expected);
        EXPECT_FALSE(askingDelegate->offMain);
    }

    // A change in the settings is told too, and so is nothing when the status stays.
    LocationManager::resetForTesting();
    auto manager = LocationManager::make();
    auto delegate = std::make_shared<Recorder>();
    manager->setDelegate(delegate);
    LocationManager::setAuthorizationStatus(AuthorizationStatus::denied);
    // Setting the same status again is no change, so two calls give a single "auth 2" line.
    LocationManager::setAuthorizationStatus(AuthorizationStatus::denied);
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(delegate->taken(), std::vector<std::string>{"auth 2"});
    EXPECT_FALSE(manager->deliverEnter(Region("any")));
}

TEST_F(LocationManagerTest, DriversAndWatchesFromOtherThreadsWhileTheMainQueueDelivers) {
    LocationManager::setAuthorizationStatus(AuthorizationStatus::authorizedAlways);
    auto manager = LocationManager::make();
    auto delegate = std::make_shared<Recorder>();
    manager->setDelegate(delegate);
    auto first = region(kFirstUUID, "first");
    auto second = region(kSecondUUID, "second");
    manager->startMonitoring(*first);
    manager->startRangingBeacons(*second);

    constexpr int kEach = 200;
    std::atomic<int> queued{0};
    std::thread entering([&] {
        // The deliver call returns a bool, which adds 0 or 1, so the total counts the accepted
        // events and must come to 400 for the two threads.
        for (int i = 0; i < kEach; ++i) queued += manager->deliverEnter(*first);
    });
    std::thread ranging([&] {
        for (int i = 0; i < kEach; ++i) queued += manager->deliverRangedBeacons(*second, {});
    });
    // Changes the region list and sets the delegate while the other threads deliver. It uses an
    // identifier of its own and sets the same delegate again, so none of the counted events may be
    // lost through it.
    std::thread churning([&] {
        auto plain = Region("churn");
        for (int i = 0; i < kEach; ++i) {
            manager->startMonitoring(plain);
            manager->stopMonitoring(plain);
            manager->setDelegate(delegate);
            (void)manager->monitoredRegions();
        }
    });
    // The main thread has to service its queue here, as a join would not run it. The result is
    // checked after the joins: an ASSERT returning early would destroy joinable threads, which
    // ends the program.
    const bool all = dispatch::RunLoop::main().runUntil([&] { return delegate->taken().size() == 2 * kEach; }, 30.0);
    entering.join();
    ranging.join();
    churning.join();
    // Runs anything still queued, so that the count below also shows there were no more than the
    // 400 expected events.
    dispatch::RunLoop::main().drain();
    EXPECT_TRUE(all);
    EXPECT_EQ(queued.load(), 2 * kEach);
    EXPECT_EQ(delegate->taken().size(), 2u * kEach);
    EXPECT_FALSE(delegate->offMain);
}

TEST_F(LocationManagerTest, LiveManagersListsEveryManagerStillOwnedOldestFirst) {
    // Other tests of this program may keep managers of their own alive, so only the order and
    // presence of this test's managers is checked.
    auto position = [](const std::shared_ptr<LocationManager>& m) {
        // The snapshot holds owning pointers, so it must end with the call or it would keep
        // "older" alive past its reset below. A manager that is not listed gives the list's size,
        // which is why a position below the size proves presence.
        const auto live = LocationManager::liveManagers();
        return std::find(live.begin(), live.end(), m) - live.begin();
    };
    auto older = LocationManager::make();
    auto newer = LocationManager::make();
    // Cast to a signed type because position() gives a signed difference.
    const auto size = static_cast<long>(LocationManager::liveManagers().size());
    EXPECT_LT(position(older), position(newer));
    EXPECT_LT(position(newer), size);
    std::weak_ptr<LocationManager> gone = older;
    older.reset();
    EXPECT_TRUE(gone.expired()) << "the list holds no manager of its own";
    // A manager that has gone must leave the list altogether, not stay behind as a null entry.
    for (const auto& m : LocationManager::liveManagers()) EXPECT_NE(m, nullptr);
    EXPECT_LT(position(newer), static_cast<long>(LocationManager::liveManagers().size()));
}

}  // namespace
