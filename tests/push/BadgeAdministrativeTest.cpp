// Silent administrative pushes: which region lists reach the host for each payload shape, and the
// shapes that never call the completion.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"
#include "TempAppGroup.h"
#include "core/NorviaState.h"
#include "core/Storage.h"

namespace norvia {
namespace {

using platform::notifications::UserInfo;

// Feeds hand-built payloads to the administrative push call and checks what its completion
// receives. Each payload goes through hand, which stores one Handed entry per completion call, so
// the size of the vector tells whether the completion ran and the entry tells which list arrived.
// The fixture turns nv_push on before each test, because the call hands nothing over without it.
// The JSON constants are paired with the parsed regions expected from them.
struct Handed {
    std::optional<Geofences> geofences;
    std::optional<Beacons> beacons;
};

class AdministrativePushTest : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so group_ is already in place when the state
    // is reset and the switch is stored. The destructor body likewise runs while group_ still
    // exists.
    AdministrativePushTest() {
        NorviaState::resetForTesting();
        // Without this, the tests that expect silence because of the payload's shape would pass
        // for the wrong reason.
        StorageManager().set(true, StorageKey::nv_push);
    }
    ~AdministrativePushTest() override { NorviaState::resetForTesting(); }

    // What the completion received; empty when it was not called. It runs on the caller's thread.
    static std::vector<Handed> hand(const UserInfo& payload) {
        std::vector<Handed> handed;
        // The lambda holds handed by reference, which works only because the completion has
        // finished when hand returns. One kept for later would write into a dead vector.
        NorviaVaask::didReciveAdministrativeNotificationWith(payload,
                                                             [&](std::optional<Geofences> g, std::optional<Beacons> b) {
                                                                 handed.push_back({g, b});
                                                             });
        return handed;
    }
    // An alert of {"gl":[]} becomes {"aps":{"alert":{"gl":[]}}}.
    static UserInfo withAlert(const UserInfo& alert) { return UserInfo{{"aps", UserInfo{{"alert", alert}}}}; }

    test::TempAppGroup group_;
};

const UserInfo kGeofence = {{"id", "home"}, {"c", {"52.52", "13.40"}}, {"r", 150}, {"er", true}};
const UserInfo kBeacon = {{"id", "door"}, {"ib", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"}, {"major", 1}, {"minor", 2}};
// What kGeofence must parse to: c, er, r and id come through, and the two options its JSON lacks
// stay absent.
const Gl kHome{{"52.52", "13.40"}, std::nullopt, true, std::nullopt, 150, "home"};
const B kDoor{"door", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0", 1, 2, std::nullopt};

TEST_F(AdministrativePushTest, RegionListsReachTheHost) {
    // The empty c still counts as present, so the element is kept, and the text in r reads as no
    // value instead of dropping the whole region.
    const UserInfo kShop = {{"id", "shop"}, {"c", UserInfo::array()}, {"r", "wide"}};  // a wrong-typed option
    const Gl shop{{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "shop"};
    const struct {
        const char* name;
        UserInfo alert;
        // nullopt means the completion got no list of this kind, while Geofences{} means it got an
        // empty one. An empty gl list still wins over a filled bl; only a gl that is not a list of
        // objects lets bl through.
        std::optional<Geofences> geofences;
        std::optional<Beacons> beacons;
    } cases[] = {
        {"geofences only", {{"gl", {kGeofence, kShop}}}, Geofences{{kHome, shop}}, std::nullopt},
        {"beacons only", {{"bl", {kBeacon}}}, std::nullopt, Beacons{{kDoor}}},
        {"both: only the geofences", {{"bl", {kBeacon}}, {"gl", {kGeofence}}}, Geofences{{kHome}}, std::nullopt},
        {"empty geofence list", {{"gl", UserInfo::array()}, {"bl", {kBeacon}}}, Geofences{}, std::nullopt},
        {"empty beacon list", {{"bl", UserInfo::array()}}, std::nullopt, Beacons{}},
        {"geofences that are not a list of objects: the beacons",
         {{"gl", {kGeofence, 3}}, {"bl", {kBeacon}}},
         std::nullopt,
         Beacons{{kDoor}}},
        {"geofences as an object: the beacons", {{"gl", kGeofence}, {"bl", {kBeacon}}}, std::nullopt, Beacons{{kDoor}}},
        {"elements without a region are skipped",
         {{"gl", {UserInfo{{"id", "no-coordinates"}}, kGeofence, UserInfo{{"c", {"1"}}, {"id", 7}}}}},
         Geofences{{kHome}},
         std::nullopt},
        {"objects that are no regions at all: an empty list",
         {{"gl", UserInfo::array({UserInfo{{"gl", UserInfo::array({UserInfo::object()})}}})}},
         Geofences{},
         std::nullopt},
        {"beacons without an ib are skipped",
         {{"bl", {UserInfo{{"id", "x"}}, kBeacon, UserInfo::object()}}},
         std::nullopt,
         Beacons{{kDoor}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto handed = hand(withAlert(c.alert));
        // Must be an ASSERT: the next lines index handed[0], which does not exist when the
        // completion was not called.
        ASSERT_EQ(handed.size(), 1u);
        EXPECT_EQ(handed[0].geofences, c.geofences);
        EXPECT_EQ(handed[0].beacons, c.beacons);
    }
}

TEST_F(AdministrativePushTest, OtherShapesNeverCallTheCompletion) {
    // In the last row a single null beside a good beacon disqualifies the whole list, unlike an
    // object without ib, which is merely skipped.
    const struct {
        const char* name;
        UserInfo payload;
    } cases[] = {
        {"empty payload", UserInfo::object()},
        {"not an object", UserInfo::array({1, 2})},
        {"null", UserInfo()},
        {"aps is text", {{"aps", "gl"}}},
        {"aps is a list", {{"aps", {{{"alert", {{"gl", UserInfo::array()}}}}}}}},
        {"no alert", {{"aps", {{"content-available", 1}}}}},
        {"alert is text", {{"aps", {{"alert", "hello"}}}}},
        {"alert is null", {{"aps", {{"alert", nullptr}}}}},
        {"alert without lists", withAlert({{"title", "hi"}})},
        {"lists of the wrong kind", withAlert({{"gl", "home"}, {"bl", 5}})},
        {"beacons with a non-object element", withAlert({{"bl", {kBeacon, nullptr}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(hand(c.payload).empty());
    }
}

TEST_F(AdministrativePushTest, PushOffOrAbsentNeverCallsTheCompletion) {
    const UserInfo payload = withAlert({{"gl", {kGeofence}}});
    StorageManager().set(false, StorageKey::nv_push);
    EXPECT_TRUE(hand(payload).empty());
    // A missing key is a different stored state from false, but must have the same outcome.
    StorageManager().defaultStorage()->removeObject("nv_push");
    EXPECT_TRUE(hand(payload).empty());
    // A null completion is accepted.
    StorageManager().set(true, StorageKey::nv_push);
    // With the switch on and a valid list, the call gets as far as handing over. The check is
    // simply that it returns.
    NorviaVaask::didReciveAdministrativeNotificationWith(payload, nullptr);
}

TEST_F(AdministrativePushTest, BeaconProximityHasNoEffect) {
    platform::location::Beacon beacon;
    beacon.major = 3;
    NorviaVaask::sendiBeaconProximity(beacon);
    // Expects nullopt and not 0: the call must not even create the counter.
    EXPECT_EQ(StorageManager().getIntFromStorage(StorageKey::nv_badge), std::nullopt);
}

}  // namespace
}  // namespace norvia
