// Creating the repeating reminder: its interval, content and identifier as the notification center
// holds them, the push switch that gates it, its text, and the scheduler update that replaces it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"
#include "TempAppGroup.h"
#include "core/NorviaState.h"
#include "core/ScheduledReminder.h"
#include "core/Storage.h"

namespace norvia {
namespace {

using platform::notifications::NotificationRequest;
using platform::notifications::NotificationSound;
using platform::notifications::TimeIntervalNotificationTrigger;
using platform::notifications::UserNotificationCenter;

class ReminderCreationTest : public ::testing::Test {
protected:
    ReminderCreationTest() {
        NorviaState::resetForTesting();
        UserNotificationCenter::current().resetForTesting();
        setPush(true);
    }
    ~ReminderCreationTest() override {
        UserNotificationCenter::current().resetForTesting();
        NorviaState::resetForTesting();
    }

    static StorageManager storage() { return StorageManager(); }
    static void setPush(bool on) { storage().set(on, StorageKey::nv_push); }
    static std::vector<NotificationRequest> pending() { return UserNotificationCenter::current().pendingRequests(); }

    test::ManualClockScope clock_;
    test::TempAppGroup group_;
    test::ConsoleCapture console_;
};

// The trigger repeats every interval, never more often than every 60 s; an interval that is not a
// finite number gives 60 s, so the identifier stored always names a scheduled request.
TEST_F(ReminderCreationTest, IntervalAndIdentifierOfTheScheduledReminder) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const struct {
        double interval;
        double repeatsEvery;
    } cases[] = {
        {30, 60}, {3600, 3600},       {60, 60},   {60.5, 60.5}, {0, 60},
        {-5, 60}, {std::nan(""), 60}, {kInf, 60}, {-kInf, 60},  {1e12, 1e12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "interval " << c.interval);
        UserNotificationCenter::current().resetForTesting();
        storage().defaultStorage()->removeObject("nv_sch_id");

        ScheduledReminder::createScheduledNotification(c.interval);
        const auto requests = pending();
        ASSERT_EQ(requests.size(), 1u);
        ASSERT_TRUE(requests[0].trigger.has_value());
        EXPECT_EQ(*requests[0].trigger, TimeIntervalNotificationTrigger(c.repeatsEvery, true));
        EXPECT_EQ(storage().getScheduledId(), std::optional<std::string>(requests[0].identifier));
    }
}

TEST_F(ReminderCreationTest, ContentUsesTheStoredTextOrTheDefault) {
    ScheduledReminder::createScheduledNotification(3600);
    auto requests = pending();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].content.title, "Hey, we are missing you!");
    EXPECT_EQ(requests[0].content.subtitle, "Check our app again.");
    EXPECT_EQ(requests[0].content.body, "");
    EXPECT_EQ(requests[0].content.sound, NotificationSound::defaultSound());
    // The identifier is a fresh UUID text (8-4-4-4-12).
    const std::string id = requests[0].identifier;
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-');

    NorviaVaask::setNotification("Come back for your reward");
    NorviaVaask::cancelScheduledNotifications();
    ScheduledReminder::createScheduledNotification(3600);
    requests = pending();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].content.title, "Come back for your reward");
    EXPECT_NE(requests[0].identifier, id);

    // Setting the text needs no push switch.
    setPush(false);
    NorviaVaask::setNotification("");
    EXPECT_EQ(storage().getStringFromStorage(StorageKey::nv_notification_text), std::optional<std::string>(""));
}

TEST_F(ReminderCreationTest, PushOffPrintsAndSchedulesNothing) {
    for (bool absent : {false, true}) {
        if (absent) storage().defaultStorage()->removeObject("nv_push");
        else setPush(false);
        console_.clear();
        ScheduledReminder::createScheduledNotification(3600);
        EXPECT_EQ(console_.lines(), std::vector<std::string>{"Cannot schedule notifications, please enable push"});
        EXPECT_TRUE(pending().empty());
        EXPECT_FALSE(storage().getScheduledId());
    }
}

// updateScheduler() replaces the reminder with one of the stored interval: one pending at a time.
TEST_F(ReminderCreationTest, UpdateSchedulerReplacesTheReminder) {
    storage().set(7200.0, StorageKey::nv_sch_int);
    NorviaVaask::updateScheduler();
    auto first = pending();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(*first[0].trigger, TimeIntervalNotificationTrigger(7200, true));

    storage().set(std::numeric_limits<double>::infinity(), StorageKey::nv_sch_int);
    NorviaVaask::updateScheduler();
    auto second = pending();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].identifier, first[0].identifier);
    EXPECT_EQ(*second[0].trigger, TimeIntervalNotificationTrigger(60, true));
    EXPECT_EQ(storage().getScheduledId(), std::optional<std::string>(second[0].identifier));

    // The reminder fires on the clock and keeps repeating.
    clock_->advance(60);
    EXPECT_TRUE(platform::dispatch::RunLoop::main().runUntil(
        [] { return UserNotificationCenter::current().deliveredNotifications().size() == 1; }, 10.0));
    EXPECT_EQ(pending().size(), 1u);

    // With push off the old one is still cancelled, and nothing replaces it.
    setPush(false);
    NorviaVaask::updateScheduler();
    EXPECT_TRUE(pending().empty());
    EXPECT_FALSE(storage().getScheduledId());
}

}  // namespace
}  // namespace norvia
