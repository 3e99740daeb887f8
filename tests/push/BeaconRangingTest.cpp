// The beacon monitor's ranging reports: the five-second window per proximity UUID in the throttle
// table ("nv_beacon_interval" in the shared suite, mirrored in memory) on the manual clock, what is
// stored before the first report, reports through the location manager, and a table written by
// another writer at the same time.
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BeaconFixture.h"
#include "core/Storage.h"

namespace norvia {
namespace {

using platform::dispatch::RunLoop;
using test::location::Beacon;
using test::location::UUID;

constexpr double kStart = 1700000000.0;  // the fixture's manual clock
constexpr double kTick = 1.0 / 1024;     // exact at this magnitude, so boundaries compare exactly

const std::string A = "00000000-0000-0000-0000-000000000330";  // the first region's UUID
const std::string B = "00000000-0000-0000-0000-000000000340";  // the second region's
const std::string C = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
const std::string D = "5A4BCFCE-174E-4BAC-A814-092E77F6B7E5";

Beacon beacon(const std::string& uuid, std::uint16_t major = 0, std::uint16_t minor = 0) {
    return Beacon{*UUID::make(uuid), major, minor};
}

std::vector<Beacon> beacons(const std::vector<std::string>& uuids) {
    std::vector<Beacon> out;
    for (const auto& u : uuids) out.push_back(beacon(u));
    return out;
}

// Offsets after kStart to absolute times.
DoubleMap absolute(const std::map<std::string, double>& offsets) {
    DoubleMap out;
    for (const auto& [k, v] : offsets) out[k] = kStart + v;
    return out;
}

class BeaconRangingTest : public test::BeaconFixture {
protected:
    static std::optional<DoubleMap> stored() {
        return StorageManager().getDictFromStorage(StorageKey::nv_beacon_interval);
    }
    // One ranging report handed to the monitor as the location manager hands it over.
    void report(NorviaBeaconManager& monitor, const std::vector<Beacon>& list) {
        monitor.locationManagerDidRangeBeacons(*monitor.locationManager(), list, *firstRegion());
    }
};

// The push layer's state at load time, as every test's app group restores it.
TEST_F(BeaconRangingTest, NoMonitorAndNoThrottleTableAtFirst) {
    EXPECT_EQ(PushState::beaconMonitor(), nullptr);
    EXPECT_TRUE(PushState::beaconThrottle().empty());
}

TEST_F(BeaconRangingTest, WindowsOpenForFiveSecondsAndAnOpenWindowEndsTheReport) {
    auto monitor = startMonitor();
    RunLoop::main().drain();
    struct Step {
        const char* name;
        double at;  // seconds after the start
        std::vector<std::string> uuids;
        std::map<std::string, double> table;  // afterwards: UUID -> end of its window, after the start
    };
    const Step steps[] = {
        {"the installation's first report only lays down the empty table", 0, {A}, {}},
        {"a new UUID opens its window; the same UUID next finds it open and ends the report", 0, {A, A, B}, {{A, 5}}},
        {"just before the window ends: open, the report ends at once", 5 - kTick, {A, B}, {{A, 5}}},
        {"when the window ends: still open", 5, {A, B}, {{A, 5}}},
        {"just after: renewed, and the report goes on", 5 + kTick, {A, B}, {{A, 10 + kTick}, {B, 10 + kTick}}},
        {"a new UUID ahead of an open one gets its window, one after it none",
         6,
         {C, B, D},
         {{A, 10 + kTick}, {B, 10 + kTick}, {C, 11}}},
        {"an empty report changes nothing", 30, {}, {{A, 10 + kTick}, {B, 10 + kTick}, {C, 11}}},
        {"every window passed: each one renewed, new ones opened",
         30,
         {B, A, D, C},
         {{A, 35}, {B, 35}, {C, 35}, {D, 35}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        clock_->setNow(kStart + step.at);
        report(*monitor, beacons(step.uuids));
        EXPECT_EQ(stored(), std::optional<DoubleMap>(absolute(step.table)));
        EXPECT_EQ(PushState::beaconThrottle(), absolute(step.table));
    }
    // Ranging posts nothing and prints nothing.
    RunLoop::main().drain();
    EXPECT_TRUE(added().empty());
    EXPECT_TRUE(console_.lines().empty()) << console_.text();
}

TEST_F(BeaconRangingTest, WhatIsStoredDecidesTheReport) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(StorageManager&)> before;  // the suite and memory before the report
        std::vector<std::string> uuids;
        std::map<std::string, double> table;  // stored and in memory afterwards
    };
    const std::vector<Case> cases = {
        {"nothing stored: the in-memory table is stored, the beacons are not looked at",
         [](StorageManager&) {
             PushState::setBeaconThrottle(absolute({{B, 3}}));
         },
         {A},
         {{B, 3}}},
        {"a value of another kind counts as nothing stored",
         [](StorageManager& s) { s.set(std::string("not a table"), StorageKey::nv_beacon_interval); },
         {A},
         {}},
        {"another launch's open window replaces the in-memory table and ends the report",
         [](StorageManager& s) {
             s.set(absolute({{A, 100}}), StorageKey::nv_beacon_interval);
         },
         {A, C},
         {{A, 100}}},
        {"another launch's passed window is renewed",
         [](StorageManager& s) {
             s.set(absolute({{A, -1}, {B, 7}}), StorageKey::nv_beacon_interval);
         },
         {A, C},
         {{A, 5}, {B, 7}, {C, 5}}},
        {"an entry that is not a number is renewed rather than closing its UUID for good",
         [nan](StorageManager& s) {
             s.set(DoubleMap{{A, nan}}, StorageKey::nv_beacon_interval);
         },
         {A},
         {{A, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempAppGroup fresh;  // also empties the in-memory table
        auto monitor = startMonitor();
        StorageManager storage;
        c.before(storage);
        report(*monitor, beacons(c.uuids));
        EXPECT_EQ(stored(), std::optional<DoubleMap>(absolute(c.table)));
        EXPECT_EQ(PushState::beaconThrottle(), absolute(c.table));
    }
}

TEST_F(BeaconRangingTest, ReportsThroughTheLocationManagerCarryOnlyEachRegionsBeacons) {
    auto monitor = startMonitor();
    auto& manager = *monitor->locationManager();
    const auto first = firstRegion(), second = secondRegion();
    // The first report of the installation; then one per region, each with a beacon of the other.
    ASSERT_TRUE(manager.deliverRangedBeacons(*first, {beacon(A)}));
    RunLoop::main().drain();
    EXPECT_EQ(stored(), std::optional<DoubleMap>(DoubleMap{}));

    // The time is read when the report reaches the monitor on the main queue.
    ASSERT_TRUE(manager.deliverRangedBeacons(*first, {beacon(B), beacon(A, 7, 9)}));
    clock_->setNow(kStart + 1);
    RunLoop::main().drain();
    ASSERT_TRUE(manager.deliverRangedBeacons(*second, {beacon(A), beacon(B, 65535, 65535)}));
    clock_->setNow(kStart + 2);
    RunLoop::main().drain();
    EXPECT_EQ(stored(), std::optional<DoubleMap>(absolute({{A, 6}, {B, 7}})));
    EXPECT_TRUE(added().empty());
}

TEST_F(BeaconRangingTest, AnotherWriterOfTheTableLosesNothingToTheReports) {
    // An extension or another thread of the app may write the stored table while reports come in:
    // each report reads and writes it in one transaction, so neither side's entries are lost.
    auto monitor = startMonitor();
    report(*monitor, {});  // lays the table down
    constexpr int kEach = 150;
    auto uuid = [](int side, int i) {
        char text[40];
        std::snprintf(text, sizeof text, "%08X-0000-0000-0000-%012X", side, i);
        return std::string(text);
    };
    std::thread writer([&] {
        StorageManager other;  // a handle of its own, as another process has
        for (int i = 0; i < kEach; ++i)
            other.update<DoubleMap>(StorageKey::nv_beacon_interval, [&](std::optional<DoubleMap>& table) {
                if (!table) table.emplace();
                (*table)[uuid(2, i)] = kStart + 1000;
            });
    });
    for (int i = 0; i < kEach; ++i) report(*monitor, {beacon(uuid(1, i))});
    writer.join();

    const auto table = stored();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), 2u * kEach);
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(table->count(uuid(1, i)), 1u) << i;
        EXPECT_EQ(table->count(uuid(2, i)), 1u) << i;
    }
}

}  // namespace
}  // namespace norvia
