// The core's process-wide state: its values at load time (as every test's app group switch
// restores them), the UTM dictionary read once from the suite, and writes from several threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ManualClockScope.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "TempAppGroup.h"
#include "core/Analytics.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "core/Track.h"

namespace norvia {
namespace {

// Every test gets a new group, which puts the statics back to their load-time values. Members are
// built in order, so the manual clock is already in place when the group is set up.
class CoreStateTest : public ::testing::Test {
protected:
    static StorageManager storage() { return StorageManager(); }

    test::ManualClockScope clock_{1700000000.75};
    test::TempAppGroup group_;
};

TEST_F(CoreStateTest, StaticsStartWithTheirInitialValues) {
    EXPECT_EQ(NorviaState::config(), nullptr);
    EXPECT_FALSE(NorviaState::initialized());
    // The counter starts at 5, not 0; the thread test below counts on from the same number.
    EXPECT_EQ(NorviaTrack::sendTrackCounter().load(), 5);
    EXPECT_EQ(NorviaAnalytics::currentPage(), "");
    EXPECT_EQ(NorviaAnalytics::referrerPage(), "");
    EXPECT_FALSE(NorviaState::shouldPresentCustomPromt());
    EXPECT_TRUE(NorviaTrack::trackingDict().empty());
    EXPECT_EQ(NorviaState::sessionHelper(), nullptr);
    ASSERT_NE(NorviaState::bundle(), nullptr);
    // The state's bundle is compared by identifier with the one in the build directory, so that
    // bundle must have been built before this test runs.
    auto built = platform::Bundle::atPath(std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle");
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(NorviaState::bundle()->bundleIdentifier(), built->bundleIdentifier());
}

TEST_F(CoreStateTest, UtmIsLoadedOnceFromStorage) {
    // The value must be in the suite before the first utm() call, because that call loads the
    // dictionary and keeps it. The second write reaches the suite but no longer changes what utm()
    // returns.
    storage().set(StringMap{{"utm_ht", "k1"}}, StorageKey::nv_utm);
    EXPECT_EQ(NorviaState::utm(), (StringMap{{"utm_ht", "k1"}}));
    storage().set(StringMap{{"utm_ht", "k2"}}, StorageKey::nv_utm);
    EXPECT_EQ(NorviaState::utm(), (StringMap{{"utm_ht", "k1"}}));
}

// The statics that callback queues write while host threads read them.
TEST_F(CoreStateTest, StateWrittenFromOtherThreadsIsRaceFree) {
    // Both configurations are built before the threads start, so the threads only swap between two
    // non-null values and config() can never be null.
    auto a = NorviaBuilder("a").build();
    auto b = NorviaBuilder("b").build();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Threads with an even and an odd t store different configurations in the same
                // round: for i = 0, thread 0 stores b and thread 1 stores a.
                NorviaState::setConfig((i + t) % 2 ? a : b);
                EXPECT_NE(NorviaState::config(), nullptr);
                NorviaAnalytics::setCurrentPage("page" + std::to_string(i));
                NorviaAnalytics::setReferrerPage(NorviaAnalytics::currentPage());
                // Each thread writes a key of its own, k0 to k3, so exactly four entries must be
                // left.
                NorviaTrack::updateTrackingDict([&](StringMap& d) { d["k" + std::to_string(t)] = std::to_string(i); });
                NorviaTrack::sendTrackCounter().fetch_add(1);
                NorviaState::setShouldPresentCustomPromt(i % 2 == 0);
                (void)NorviaState::shouldPresentCustomPromt();
                (void)NorviaState::storageManager();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(NorviaTrack::trackingDict().size(), 4u);
    // 5 + 4 * 200 = 805; an increment lost between two threads would leave less.
    EXPECT_EQ(NorviaTrack::sendTrackCounter().load(), 5 + 4 * 200);
}

}  // namespace
}  // namespace norvia
