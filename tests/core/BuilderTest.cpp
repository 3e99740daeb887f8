// The builder and the configuration: which switches creating a configuration persists and the API key
// source. The stored reminder that build() cancels unless the scheduler is on is tested with the
// reminder (tests/push/ReminderTest.cpp).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ManualClockScope.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "TempAppGroup.h"
#include "core/NorviaConfigImpl.h"
#include "core/NorviaState.h"
#include "core/Storage.h"

namespace norvia {
namespace {

using platform::PlistValue;
using platform::notifications::UserNotificationCenter;
using test::TempAppGroup;

// The checks loop over this list, not over a case's expected map. A switch key missing here would
// go unchecked even if a case named it.
const std::vector<StorageKey> kSwitchKeys = {StorageKey::nv_crash,    StorageKey::nv_analytics, StorageKey::nv_push,
                                             StorageKey::nv_geofence, StorageKey::nv_beacon,    StorageKey::nv_custom,
                                             StorageKey::nv_location};

class BuilderTest : public ::testing::Test {
protected:
    // The notification centre is one object for the process. Resetting it on both sides keeps
    // earlier tests from affecting this one and this one from affecting later tests.
    void SetUp() override { UserNotificationCenter::current().resetForTesting(); }
    void TearDown() override { UserNotificationCenter::current().resetForTesting(); }

    // What the suite holds under each switch key: absent, or the stored value.
    std::map<StorageKey, std::optional<PlistValue>> storedSwitches() const {
        // Reads the suite through a storage manager of its own instead of a configuration's, so
        // only values that really reached the suite count. object() gives an optional, which keeps
        // a missing key apart from a stored false.
        auto suite = StorageManager().defaultStorage();
        std::map<StorageKey, std::optional<PlistValue>> out;
        for (StorageKey key : kSwitchKeys) out[key] = suite->object(rawValue(key));
        return out;
    }

    test::ManualClockScope clock_;
    TempAppGroup group_;
};

using Configure = std::function<void(NorviaBuilder&)>;

// One row of the table. The builds run in order against the same suite, and the expected values
// are compared once, after the last build.
struct SwitchCase {
    const char* name;
    std::vector<Configure> builds;        // one configuration built after another
    std::map<StorageKey, bool> expected;  // switch keys not listed must be absent
};

TEST_F(BuilderTest, CreatingAConfigurationPersistsTheSetSwitchesAndAlwaysAnalytics) {
    // Touches no switch, so whatever it leaves in the suite comes from build() itself.
    const Configure bare = [](NorviaBuilder&) {};
    // Rows with two builds show what carries over. With analytics(false) and then bare, the second
    // build writes true over the stored false, because analytics counts as on when unset. With
    // push().beacon(false) and then bare, push stays true and beacon stays false, because an unset
    // switch is not written at all.
    const std::vector<SwitchCase> cases = {
        {"nothing set", {bare}, {{StorageKey::nv_analytics, true}}},
        {"every switch on",
         {[](NorviaBuilder& b) { b.crash().push().custom().geofence(true).beacon(true).locationTracking(true); }},
         {{StorageKey::nv_crash, true},
          {StorageKey::nv_analytics, true},
          {StorageKey::nv_push, true},
          {StorageKey::nv_geofence, true},
          {StorageKey::nv_beacon, true},
          {StorageKey::nv_custom, true},
          {StorageKey::nv_location, true}}},
        {"a present switch is written even when false",
         {[](NorviaBuilder& b) { b.geofence(false).beacon(false).locationTracking(false); }},
         {{StorageKey::nv_analytics, true},
          {StorageKey::nv_geofence, false},
          {StorageKey::nv_beacon, false},
          {StorageKey::nv_location, false}}},
        {"analytics off", {[](NorviaBuilder& b) { b.analytics(false); }}, {{StorageKey::nv_analytics, false}}},
        {"a later configuration without analytics() stores true again",
         {[](NorviaBuilder& b) { b.analytics(false); }, bare},
         {{StorageKey::nv_analytics, true}}},
        {"an absent switch keeps what an earlier configuration stored",
         {[](NorviaBuilder& b) { b.push().beacon(false); }, bare},
         {{StorageKey::nv_analytics, true}, {StorageKey::nv_push, true}, {StorageKey::nv_beacon, false}}},
        {"custom()",
         {[](NorviaBuilder& b) { b.custom(); }},
         {{StorageKey::nv_analytics, true}, {StorageKey::nv_custom, true}}},
        {"customNotificationHandling()",
         {[](NorviaBuilder& b) { b.customNotificationHandling(); }},
         {{StorageKey::nv_analytics, true}, {StorageKey::nv_custom, true}}},
        {"tavo, scheduler and consent stay in the object",
         {[](NorviaBuilder& b) { b.tavo().scheduleNotifications(120); }},
         {{StorageKey::nv_analytics, true}}},
        {"disableServices()",
         {[](NorviaBuilder& b) { b.push().disableServices(); }},
         {{StorageKey::nv_crash, false},
          {StorageKey::nv_analytics, false},
          {StorageKey::nv_push, false},
          {StorageKey::nv_geofence, false},
          {StorageKey::nv_beacon, false},
          {StorageKey::nv_custom, false},
          {StorageKey::nv_location, false}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppGroup fresh;  // an empty suite per case
        for (const auto& configure : c.builds) {
            // A new builder for each configuration means no switch is carried over in memory. What
            // survives from one build to the next survives in the suite.
            NorviaBuilder builder("key");
            configure(builder);
            // build() is the step that stores the switches. A null result ends the whole test, so
            // the remaining cases do not run.
            ASSERT_NE(builder.build(), nullptr);
        }
        const auto stored = storedSwitches();
        for (StorageKey key : kSwitchKeys) {
            SCOPED_TRACE(rawValue(key));
            auto it = c.expected.find(key);
            // A key the case does not list has to be absent, and a stored false would fail here
            // too.
            if (it == c.expected.end()) {
                EXPECT_FALSE(stored.at(key).has_value());
            } else {
                EXPECT_EQ(stored.at(key), std::optional<PlistValue>(PlistValue(it->second)));
            }
        }
    }
}

TEST_F(BuilderTest, ConfigurationKeepsTheBuilderValues) {
    // Mixes switches set to true, set to false and left alone, so the getters below can be checked
    // for all three states.
    auto config =
        NorviaBuilder("abc").tavo().customNotificationHandling().beacon(false).scheduleNotifications(90).build();
    EXPECT_EQ(config->apiKey(), "abc");
    EXPECT_TRUE(config->tavo());
    EXPECT_TRUE(config->schedule());
    EXPECT_FALSE(config->consent());
    // analytics() was not called above, so this is the default value.
    EXPECT_TRUE(config->analyticsSwitch());
    EXPECT_EQ(config->customSwitch(), std::optional<bool>(true));
    EXPECT_EQ(config->beaconSwitch(), std::optional<bool>(false));
    // The optional keeps "not set" apart from false, while push() on the next line turns the unset
    // switch into plain false.
    EXPECT_EQ(config->pushSwitch(), std::nullopt);
    EXPECT_FALSE(config->push());
    ASSERT_NE(storeManagerOf(*config), nullptr);
    // customNotificationHandling() sets the same switch as custom(), and the value can be read
    // back through the configuration's own store.
    EXPECT_TRUE(storeManagerOf(*config)->getBool(StorageKey::nv_custom));
}

// Each case builds with an optional argument and an optional Info.plist entry, then compares the
// key the configuration reports.
TEST_F(BuilderTest, ApiKeyComesFromTheArgumentElseFromTheInfoPlistString) {
    struct KeyCase {
        const char* name;
        std::optional<PlistValue> plistValue;  // "NorviaVaaskApiKey" in the host's Info.plist
        std::optional<std::string> argument;
        std::string expected;
    };
    // What decides is whether the argument is present, not whether it has text. An argument of ""
    // gives the key "" although the plist holds "plist-key", while std::nullopt falls back to the
    // plist. The number 42 is not turned into text and gives "".
    const std::vector<KeyCase> cases = {
        {"no key anywhere", std::nullopt, std::nullopt, ""},
        {"Info.plist string", PlistValue("plist-key"), std::nullopt, "plist-key"},
        {"Info.plist value that is not a string", PlistValue(int64_t{42}), std::nullopt, ""},
        {"the argument wins", PlistValue("plist-key"), std::string("arg-key"), "arg-key"},
        {"an empty argument is a key", PlistValue("plist-key"), std::string(""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppGroup fresh;
        // Without a plist value the host info is left alone, so the entry is really missing
        // instead of present and empty.
        if (c.plistValue) fresh.setHostInfo({{"NorviaVaaskApiKey", *c.plistValue}});
        auto config = NorviaBuilder(c.argument).build();
        EXPECT_EQ(config->apiKey(), c.expected);
    }
}

}  // namespace
}  // namespace norvia
