// The reminder notification's cancellation, which the builder, the facade's cancel call and the
// scheduler update share: the delivered and pending request stored under "nv_sch_id" and the key go,
// other requests stay.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ManualClockScope.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"
#include "TempAppGroup.h"
#include "core/Storage.h"

namespace norvia {
namespace {

using platform::notifications::NotificationContent;
using platform::notifications::NotificationRequest;
using platform::notifications::TimeIntervalNotificationTrigger;
using platform::notifications::UserNotificationCenter;

// A stored reminder: "nv_sch_id" plus a delivered and a pending notification under that identifier,
// and one unrelated pending request.
class ReminderTest : public ::testing::Test {
protected:
    void SetUp() override { storeReminder(); }
    // The center is reached through one shared current() instance, so what a test leaves in it
    // would otherwise still be there for the next test.
    void TearDown() override { UserNotificationCenter::current().resetForTesting(); }

    // Starts from an empty center, so it can be called again in the middle of a test. It writes
    // only the identifier, never the scheduler interval, so a test that needs an interval must
    // store it itself.
    static void storeReminder() {
        auto& center = UserNotificationCenter::current();
        center.resetForTesting();
        NotificationContent content;
        content.title = "Hey, we are missing you!";
        center.add(NotificationRequest("reminder-1", content));  // delivered at once
        center.add(NotificationRequest("reminder-1", content, TimeIntervalNotificationTrigger(3600, true)));
        center.add(NotificationRequest("other", content, TimeIntervalNotificationTrigger(60, false)));
        StorageManager storage;
        storage.set(std::string("reminder-1"), StorageKey::nv_sch_id);
        storage.sync();
        // Checks the starting state: "reminder-1" delivered once and pending once, plus the
        // pending "other". Without both copies of the reminder, a later check that they are gone
        // would prove nothing.
        ASSERT_EQ(center.deliveredNotifications().size(), 1u);
        ASSERT_EQ(center.pendingRequests().size(), 2u);
    }

    // Keeps the center's order, and the tests compare whole vectors, so order and duplicates count
    // as well as membership.
    static std::vector<std::string> pendingIds() {
        std::vector<std::string> ids;
        for (const auto& r : UserNotificationCenter::current().pendingRequests()) ids.push_back(r.identifier);
        return ids;
    }

    // No test here advances this clock, so the 60 and 3600 second triggers do not fire and the
    // pending requests stay pending while a test looks at them.
    test::ManualClockScope clock_;
    test::TempAppGroup group_;
};

TEST_F(ReminderTest, EveryCancelRemovesTheStoredReminderAndNothingElse) {
    struct Case {
        const char* name;
        std::function<void()> cancel;
    };
    const std::vector<Case> cases = {
        {"build() without the scheduler", [] { EXPECT_FALSE(NorviaBuilder("key").build()->schedule()); }},
        {"the facade's cancel", [] { NorviaVaask::cancelScheduledNotifications(); }},
        {"updateScheduler() with a stored interval",
         [] {
             // The interval has to be stored first, because updateScheduler() leaves the reminder
             // alone without one. storeReminder() does not clear it, so it would carry over into a
             // case added after this one.
             StorageManager().set(3600.0, StorageKey::nv_sch_int);
             NorviaVaask::updateScheduler();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each cancel uses the reminder up. Without storing it again, the later cases would find
        // only "other" pending and pass without cancelling anything.
        storeReminder();
        c.cancel();
        EXPECT_EQ(pendingIds(), std::vector<std::string>{"other"});
        EXPECT_TRUE(UserNotificationCenter::current().deliveredNotifications().empty());
        // Looks the key up by its raw name, so the entry itself must be gone from the storage.
        EXPECT_FALSE(StorageManager().defaultStorage()->object("nv_sch_id").has_value());

        // Nothing stored any more: cancelling again changes nothing.
        NorviaVaask::cancelScheduledNotifications();
        EXPECT_EQ(pendingIds(), std::vector<std::string>{"other"});
    }
}

TEST_F(ReminderTest, BuildWithSchedulerKeepsTheReminderAndStoresTheInterval) {
    NorviaBuilder builder("key");
    builder.scheduleNotifications(7200);
    // The interval is stored when scheduleNotifications() is called, before build().
    EXPECT_EQ(StorageManager().getScheduledTime(), std::optional<double>(7200));
    auto config = builder.build();
    EXPECT_TRUE(config->schedule());
    // The opposite of the cancel cases: with the scheduler on, build() leaves both copies of the
    // reminder and its stored identifier as they were.
    EXPECT_EQ(pendingIds(), (std::vector<std::string>{"reminder-1", "other"}));
    EXPECT_EQ(UserNotificationCenter::current().deliveredNotifications().size(), 1u);
    EXPECT_EQ(StorageManager().getScheduledId(), std::optional<std::string>("reminder-1"));
    EXPECT_EQ(StorageManager().getScheduledTime(), std::optional<double>(7200));
}

TEST_F(ReminderTest, UpdateSchedulerWithoutAStoredIntervalDoesNothing) {
    // The fixture has stored an identifier but no interval, which is the only difference from the
    // updateScheduler() case above that does cancel.
    NorviaVaask::updateScheduler();
    EXPECT_EQ(pendingIds(), (std::vector<std::string>{"reminder-1", "other"}));
    EXPECT_EQ(UserNotificationCenter::current().deliveredNotifications().size(), 1u);
    EXPECT_EQ(StorageManager().getScheduledId(), std::optional<std::string>("reminder-1"));
}

}  // namespace
}  // namespace norvia
