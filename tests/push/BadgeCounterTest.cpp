// The badge counter: its three calls against the stored "nv_badge", where the counter is applied
// (the content or the app icon) and the push switch that gates them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ManualClockScope.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"
#include "TempAppGroup.h"
#include "core/NorviaState.h"
#include "core/Storage.h"

namespace norvia {
namespace {

using platform::notifications::MutableNotificationContent;
using platform::ui::Application;

// Puts the push switch, the stored counter and the app icon into a known state, makes one badge
// call, then checks the places where a number can land: storage, the content's badge and the icon.
// Call selects the operation for a row of the main table. Later tests cover the content's narrower
// range, the switch being off, a stored value of the wrong type and concurrent callers. State is
// reset before and after each test because the application object is shared by them.
enum class Call { add, decrease, set };

class BadgeTest : public ::testing::Test {
protected:
    BadgeTest() {
        NorviaState::resetForTesting();
        Application::shared().resetForTesting();
    }
    // Runs before clock_ and group_ are destroyed, so both resets still have them in place.
    ~BadgeTest() override {
        Application::shared().resetForTesting();
        NorviaState::resetForTesting();
    }

    // A new manager for each use is enough: what one stores, the next reads back.
    static StorageManager storage() { return StorageManager(); }
    // nullopt removes the key, so a test can start with no counter at all, which the calls treat
    // differently from a stored 0.
    static void setBadge(std::optional<std::int64_t> value) {
        if (value) storage().set(*value, StorageKey::nv_badge);
        else storage().defaultStorage()->removeObject("nv_badge");
    }

    test::ManualClockScope clock_;
    test::TempAppGroup group_;
};

TEST_F(BadgeTest, CountersAreAppliedToTheContentOrTheAppIcon) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Decreasing does nothing when no counter is stored, yet takes a stored 0 to -1. Adding at
    // kMax leaves kMax in place instead of overflowing. setValue matters only to the set rows.
    const struct {
        const char* name;
        Call call;
        std::optional<std::int64_t> stored;
        bool withContent;
        std::int64_t setValue;
        std::optional<std::int64_t> storedAfter;
        std::optional<long> applied;  // absent: nothing applied
    } cases[] = {
        {"add, none stored", Call::add, std::nullopt, false, 0, 1, 1},
        {"add, 4 stored", Call::add, 4, false, 0, 5, 5},
        {"add, -3 stored, to a content", Call::add, -3, true, 0, -2, -2},
        {"add at the top of the range", Call::add, kMax, false, 0, kMax, kMax},
        {"decrease, none stored", Call::decrease, std::nullopt, false, 0, std::nullopt, std::nullopt},
        {"decrease, none stored, with a content", Call::decrease, std::nullopt, true, 0, std::nullopt, std::nullopt},
        {"decrease, 0 stored", Call::decrease, 0, false, 0, -1, -1},
        {"decrease, 7 stored, to a content", Call::decrease, 7, true, 0, 6, 6},
        {"set", Call::set, 9, false, 3, 3, 3},
        {"set below zero, none stored", Call::set, std::nullopt, false, -5, -5, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storage().set(true, StorageKey::nv_push);
        setBadge(c.stored);
        // 42 is neither a stored nor an expected value in the table, so finding it afterwards
        // shows that the icon was not touched.
        Application::shared().setApplicationIconBadgeNumber(42);
        // A null content is what sends the number to the app icon.
        auto content = c.withContent ? std::make_shared<MutableNotificationContent>() : nullptr;
        switch (c.call) {
            case Call::add: NorviaVaask::addNotificationCount(content); break;
            case Call::decrease: NorviaVaask::decreseNotificationCount(content); break;
            case Call::set: NorviaVaask::setAppBadge(c.setValue); break;
        }
        EXPECT_EQ(storage().getIntFromStorage(StorageKey::nv_badge), c.storedAfter);
        if (c.withContent) {
            // Only the content's badge: the app icon keeps its number.
            EXPECT_EQ(content->badge(), c.applied ? std::optional<int>(static_cast<int>(*c.applied)) : std::nullopt);
            EXPECT_EQ(Application::shared().applicationIconBadgeNumber(), 42);
        } else {
            // A row with nothing applied must leave the 42 set above.
            EXPECT_EQ(Application::shared().applicationIconBadgeNumber(), c.applied.value_or(42));
        }
    }
}

TEST_F(BadgeTest, ContentBadgeBeyondItsRangeIsTheNearestItHolds) {
    storage().set(true, StorageKey::nv_push);
    // 2^40 fits the stored 64-bit counter but not the int that a content's badge holds.
    setBadge(std::int64_t{1} << 40);
    auto content = std::make_shared<MutableNotificationContent>();
    NorviaVaask::addNotificationCount(content);
    EXPECT_EQ(content->badge(), std::numeric_limits<int>::max());
    // Only the content's copy is limited; the store still counts exactly, from 1099511627776 to
    // 1099511627777.
    EXPECT_EQ(storage().getIntFromStorage(StorageKey::nv_badge), (std::int64_t{1} << 40) + 1);
}

// With the switch off or absent none of the three calls changes anything.
TEST_F(BadgeTest, PushOffOrAbsentChangesNothing) {
    // Each call would show if it went through: from 4 the counter would become 5, 3 or 8.
    const std::function<void()> calls[] = {
        [] { NorviaVaask::addNotificationCount(); },
        [] { NorviaVaask::decreseNotificationCount(); },
        [] { NorviaVaask::setAppBadge(8); },
    };
    for (std::optional<bool> push : {std::optional<bool>(false), std::optional<bool>()}) {
        if (push) storage().set(*push, StorageKey::nv_push);
        else storage().defaultStorage()->removeObject("nv_push");
        for (const auto& call : calls) {
            // Set again before each call, so that a change made by one call cannot hide or cause a
            // failure in the next.
            setBadge(4);
            Application::shared().setApplicationIconBadgeNumber(42);
            call();
            EXPECT_EQ(storage().getIntFromStorage(StorageKey::nv_badge), std::optional<std::int64_t>(4));
            EXPECT_EQ(Application::shared().applicationIconBadgeNumber(), 42);
        }
    }
}

// A counter of another kind reads as none: adding starts again at 1, decreasing leaves it alone.
TEST_F(BadgeTest, CounterOfAnotherKindCountsAsNone) {
    storage().set(true, StorageKey::nv_push);
    storage().set("three", StorageKey::nv_badge);
    // Decreasing has to come first, since adding replaces the text with a number and would leave
    // nothing of the other kind to test.
    NorviaVaask::decreseNotificationCount();
    EXPECT_EQ(storage().getStringFromStorage(StorageKey::nv_badge), std::optional<std::string>("three"));
    NorviaVaask::addNotificationCount();
    EXPECT_EQ(storage().getIntFromStorage(StorageKey::nv_badge), std::optional<std::int64_t>(1));
}

// Increments from several threads are each counted once: the read-modify-write is one transaction.
TEST_F(BadgeTest, ConcurrentIncrementsAreAllCounted) {
    storage().set(true, StorageKey::nv_push);
    // 4 threads of 25 calls, starting with no counter, must end at exactly 100; a lost update
    // would leave less. Each call gets a content of its own, so the threads share only the stored
    // counter and leave the app icon alone.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 25; ++i)
                NorviaVaask::addNotificationCount(std::make_shared<MutableNotificationContent>());
        });
    // The total is final only once every thread has finished, and destroying a thread that is
    // still joinable would end the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(storage().getIntFromStorage(StorageKey::nv_badge), std::optional<std::int64_t>(100));
}

}  // namespace
}  // namespace norvia
