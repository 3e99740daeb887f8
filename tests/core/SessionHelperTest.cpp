// The session helper against the platform's application: lifecycle bookkeeping, the "ksession"
// background task (begun, expired, ended), the session end at termination, and a helper that has
// been replaced.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleCapture.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/NotificationCenter.h"
#include "NorviaPlatform/UIApplication.h"
#include "core/NorviaState.h"
#include "core/SessionHelper.h"

namespace norvia {
namespace {

using platform::NotificationCenter;
using platform::ui::Application;
using platform::ui::BackgroundTaskInvalid;

// The quarter second has an exact binary form, so sums such as kStart + 10 are exact too and
// stamps can be compared with EXPECT_EQ, without a tolerance.
constexpr double kStart = 1700000000.25;  // 2023-11-14 22:13:20 +0000

// The application is one object per process, so it is reset before and after each test. clock_ is
// a member and therefore exists before the constructor body runs and until after the destructor
// body, which puts both resets under the manual clock.
class SessionHelperTest : public ::testing::Test {
protected:
    SessionHelperTest() { app().resetForTesting(); }
    ~SessionHelperTest() override {
        // The state may still own a helper that a test stored there. It is dropped first, so that
        // it cannot reach the next test through NorviaState.
        NorviaState::setSessionHelper(nullptr);
        app().resetForTesting();
    }

    static Application& app() { return Application::shared(); }
    static std::vector<std::string> tasks() { return app().activeBackgroundTasks(); }

    // The caller has to keep the returned pointer: the listener registrations do not keep a helper
    // alive, as ReplacedHelperIsNeverCalledAndLeavesNoTask shows.
    std::shared_ptr<SessionHelper> makeRegistered() {
        auto helper = SessionHelper::make(3);
        helper->registerListeners();
        return helper;
    }

    test::ManualClockScope clock_{kStart};
};

// Comparing the whole list with this one also fails when a second task was left running beside the
// first.
const std::vector<std::string> kOneTask{"ksession"};

// startNewSession() is true from construction until the first activation clears it. That
// activation finds no task to end and no stamp to change, so both stay at their empty values.
TEST_F(SessionHelperTest, FreshHelperAndTheFirstActivation) {
    auto helper = makeRegistered();
    EXPECT_TRUE(helper->startNewSession());
    EXPECT_EQ(helper->becameInactiveAt(), std::nullopt);
    EXPECT_EQ(helper->bgTask(), BackgroundTaskInvalid);
    EXPECT_EQ(helper->sessionIdleTimeout(), 3u);

    app().becomeActive();
    EXPECT_FALSE(helper->startNewSession());
    EXPECT_TRUE(tasks().empty());
    EXPECT_EQ(helper->bgTask(), BackgroundTaskInvalid);
    EXPECT_EQ(helper->becameInactiveAt(), std::nullopt);
}

// Runs on one time line: resign-active at +10, background at +15, active again at +75. The stamp
// belongs to the moment of resigning, not to the later entry into the background.
TEST_F(SessionHelperTest, BackgroundPhaseKeepsOneTaskThatBecomingActiveEnds) {
    auto helper = makeRegistered();
    app().becomeActive();

    clock_->advance(10);
    app().resignActive();
    EXPECT_EQ(helper->becameInactiveAt(), kStart + 10);
    clock_->advance(5);
    app().enterBackground();  // already inactive: did-enter-background only
    EXPECT_EQ(helper->becameInactiveAt(), kStart + 10) << "the resign-active stamp stays";
    EXPECT_EQ(tasks(), kOneTask);
    EXPECT_NE(helper->bgTask(), BackgroundTaskInvalid);

    clock_->advance(60);
    app().becomeActive();
    EXPECT_TRUE(tasks().empty());
    EXPECT_EQ(helper->bgTask(), BackgroundTaskInvalid);
    // Coming back from the background does not raise the flag again. In these tests it is
    // termination that does.
    EXPECT_FALSE(helper->startNewSession());

    // Entering the background straight from active stamps the resign-active time again.
    app().enterBackground();
    // 10 + 5 + 60 = 75: the clock has not moved since the activation, so the new stamp replaces
    // the one at +10 with the present time.
    EXPECT_EQ(helper->becameInactiveAt(), kStart + 75);
    EXPECT_EQ(tasks(), kOneTask);
}

TEST_F(SessionHelperTest, ExpiredTaskIsEndedByItsOwnHandler) {
    auto helper = makeRegistered();
    app().becomeActive();
    app().enterBackground();
    // Without a running task the expiry below would prove nothing, hence the ASSERT.
    ASSERT_EQ(tasks(), kOneTask);

    app().expireBackgroundTasks();
    EXPECT_TRUE(tasks().empty()) << "the expiration handler ends the task";
    EXPECT_EQ(helper->bgTask(), BackgroundTaskInvalid);

    // The handler has already put the handle back to BackgroundTaskInvalid, so this activation
    // must cope with having nothing to end.
    app().becomeActive();
    EXPECT_TRUE(tasks().empty());
    EXPECT_EQ(helper->bgTask(), BackgroundTaskInvalid);
}

TEST_F(SessionHelperTest, EnteringTheBackgroundAgainReplacesTheTaskWithoutLeakingIt) {
    auto helper = makeRegistered();
    app().becomeActive();
    app().enterBackground();
    // Kept to tell the two tasks apart: both have the same name, so the list of names alone could
    // not show that the task was replaced.
    const auto first = helper->bgTask();
    app().enterForeground();  // inactive, no did-become-active
    app().enterBackground();
    EXPECT_EQ(tasks(), kOneTask) << "the earlier task is ended, not dropped";
    EXPECT_NE(helper->bgTask(), first);

    // The handler of the ended task is gone with it; expiring now ends the current task only.
    app().expireBackgroundTasks();
    EXPECT_TRUE(tasks().empty());
    EXPECT_EQ(helper->bgTask(), BackgroundTaskInvalid);
}

// Termination fills in the inactive stamp only when there is none from this phase, raises
// startNewSession() again and prints the session end.
TEST_F(SessionHelperTest, TerminationStampsOnlyWithoutAnEarlierStampAndDoesNotBlock) {
    struct Case {
        const char* name;
        bool resignFirst;
        double expectedStamp;
    };
    // The clock stands at 7 + 13 = 20 seconds when the application terminates. Still active, the
    // helper is stamped with kStart + 20; after a resign-active at 7 seconds it keeps kStart + 7.
    for (const Case& c :
         {Case{"no earlier resign-active", false, kStart + 20}, Case{"after a resign-active", true, kStart + 7}}) {
        SCOPED_TRACE(c.name);
        // Each case gets a clock of its own, since the 20 seconds of the first case would
        // otherwise shift the stamps of the second.
        test::ManualClockScope clock(kStart);
        app().resetForTesting();
        auto helper = makeRegistered();
        app().becomeActive();
        clock->advance(7);
        if (c.resignFirst) app().resignActive();
        clock->advance(13);

        test::ConsoleCapture console;
        // With a manual clock a timed wait could only end by a signal: returning at all shows that
        // termination is not held up.
        app().terminate();
        EXPECT_EQ(helper->becameInactiveAt(), c.expectedStamp);
        EXPECT_TRUE(helper->startNewSession());
        // The line carries the time of termination, 22:13:20 plus 20 seconds, and not the stamp,
        // so it is the same for both cases.
        EXPECT_EQ(console.lines(), std::vector<std::string>{"\"Session ended 2023-11-14 22:13:40 +0000\""});
        EXPECT_EQ(clock->pendingCount(), 0u);
    }
}

TEST_F(SessionHelperTest, ActivationAfterASessionEndEndsATaskStillRunning) {
    auto helper = makeRegistered();
    app().becomeActive();
    app().enterBackground();
    test::ConsoleCapture console;
    app().terminate();  // the system did not end the process after all
    // Termination leaves the background task running. The activation below therefore has a task to
    // end as well as a new session to begin.
    ASSERT_EQ(tasks(), kOneTask);

    app().becomeActive();
    EXPECT_FALSE(helper->startNewSession()) << "the first activation of the new session";
    EXPECT_TRUE(tasks().empty());
    EXPECT_EQ(helper->bgTask(), BackgroundTaskInvalid);
}

TEST_F(SessionHelperTest, ReplacedHelperIsNeverCalledAndLeavesNoTask) {
    auto& center = NotificationCenter::defaultCenter();
    // Other observers may be registered with the shared centre, so the counts below are relative
    // to this one.
    const size_t baseline = center.observerCount();
    {
        auto first = makeRegistered();
        // The second call must add nothing: the count stays at four above the baseline and does
        // not rise to eight.
        first->registerListeners();  // once per helper
        EXPECT_EQ(center.observerCount(), baseline + 4);
        // When the block ends, the local pointer goes and NorviaState is the only owner left.
        // Otherwise replacing the helper below could not destroy it.
        NorviaState::setSessionHelper(first);
    }
    app().becomeActive();
    app().enterBackground();
    ASSERT_EQ(tasks(), kOneTask);
    // A weak pointer, because a shared one held by the test would itself keep the old helper and
    // its task alive.
    std::weak_ptr<SessionHelper> firstWeak = NorviaState::sessionHelper();

    // Start-up completing again stores a new helper; the old one goes away with its task and its
    // registrations.
    auto second = makeRegistered();
    NorviaState::setSessionHelper(second);
    EXPECT_TRUE(firstWeak.expired());
    EXPECT_TRUE(tasks().empty());
    EXPECT_EQ(center.observerCount(), baseline + 4);

    test::ConsoleCapture console;
    app().terminate();
    EXPECT_EQ(console.lines().size(), 1u) << "only the live helper reports the session end";
}

// The expiration handler and the activation both want to end the same task, from two threads.
// Whichever comes first, no task and no stale handle may remain; fifty rounds give the two orders
// a chance to occur.
TEST_F(SessionHelperTest, ExpiryOnAnotherThreadWhileTheAppComesBack) {
    auto helper = makeRegistered();
    app().becomeActive();
    for (int round = 0; round < 50; ++round) {
        app().enterBackground();
        std::thread expirer([] { app().expireBackgroundTasks(); });
        app().becomeActive();
        // The join comes before the checks, as the expiry could still be at work, and an ASSERT
        // that left the test with an unjoined thread would end the program.
        expirer.join();
        ASSERT_TRUE(tasks().empty()) << "round " << round;
        ASSERT_EQ(helper->bgTask(), BackgroundTaskInvalid);
    }
}

}  // namespace
}  // namespace norvia
