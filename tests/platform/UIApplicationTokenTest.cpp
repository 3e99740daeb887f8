// Remote-notification registration ends in the host's handlers on the main queue: the scripted
// token, or the scripted failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIApplication.h"

using namespace norvia::platform;
using namespace norvia::platform::ui;

namespace {

// Collects the handler calls in order of arrival. The lock lets a delivery on a wrong thread be
// recorded and reported instead of racing with the test.
struct Delivered {
    std::mutex m;
    std::vector<std::string> events;  // "token:<bytes as numbers>" or "failed:<description>"
    bool allOnMain = true;

    void add(std::string event) {
        std::lock_guard<std::mutex> lk(m);
        // Sticky: one delivery off the main thread leaves this false for the rest of the test.
        allOnMain = allOnMain && dispatch::isMainThread();
        events.push_back(std::move(event));
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lk(m);
        return events.size();
    }
};

// Puts a comma after each number, the last one too: {0, 15, 160} gives "0,15,160," and an empty
// token gives "".
std::string bytes(const std::vector<std::uint8_t>& token) {
    std::string text;
    for (auto b : token) text += std::to_string(b) + ",";
    return text;
}

class RemoteRegistrationTest : public ::testing::Test {
protected:
    RemoteRegistrationTest() {
        Application::shared().resetForTesting();
        Application::shared().setRemoteNotificationHandlers(
            [this](const std::vector<std::uint8_t>& token) { delivered_.add("token:" + bytes(token)); },
            [this](const std::string& error) { delivered_.add("failed:" + error); });
    }
    ~RemoteRegistrationTest() override {
        // Reset first, then drain: the reset drops queued deliveries and the drain empties the
        // main queue while delivered_ still exists, so no later test runs a block that refers to
        // this fixture.
        Application::shared().resetForTesting();
        dispatch::RunLoop::main().drain();
    }
    // Runs the main loop until at least n events have arrived in total, not n new ones; the result
    // is false if the time runs out first.
    bool pumpUntil(std::size_t n) {
        return dispatch::RunLoop::main().runUntil([&] { return delivered_.size() >= n; }, 10.0);
    }

    Delivered delivered_;
};

TEST_F(RemoteRegistrationTest, EachRegistrationDeliversTheScriptedOutcomeOnTheMainQueue) {
    auto& app = Application::shared();
    std::thread caller([&] { app.registerForRemoteNotifications(); });  // from any thread
    caller.join();
    EXPECT_EQ(delivered_.size(), 0u);  // waits for the main queue
    ASSERT_TRUE(pumpUntil(1));

    // The next three registrations are queued without pumping in between, so each must keep the
    // outcome scripted just before it; reading the script at delivery would give the last one
    // three times.
    app.scriptRegistrationFailure("no valid aps-environment entitlement");
    app.registerForRemoteNotifications();
    // Scripting a token also ends the scripted failure, and an empty token further down is still
    // delivered as a token.
    app.scriptDeviceToken({0x00, 0x0f, 0xa0});
    app.registerForRemoteNotifications();
    app.scriptDeviceToken({});
    app.registerForRemoteNotifications();
    ASSERT_TRUE(pumpUntil(4));

    std::vector<std::string> expected = {"token:" + bytes(Application::defaultDeviceToken()),
                                         "failed:no valid aps-environment entitlement", "token:0,15,160,", "token:"};
    EXPECT_EQ(delivered_.events, expected);
    EXPECT_TRUE(delivered_.allOnMain);
    EXPECT_EQ(Application::defaultDeviceToken().size(), 32u);
    EXPECT_EQ(app.registerForRemoteNotificationsCount(), 4);
    EXPECT_TRUE(app.isRegisteredForRemoteNotifications());
}

// The handlers in force at delivery are called; a delivery queued before a reset never arrives.
TEST_F(RemoteRegistrationTest, HandlersAreThoseOfTheDeliveryAndResetDropsQueuedOnes) {
    auto& app = Application::shared();
    app.registerForRemoteNotifications();
    std::atomic<int> replaced{0};
    // Swapped while the delivery is still queued: the new handler gets it and the fixture's gets
    // nothing.
    app.setRemoteNotificationHandlers([&](const std::vector<std::uint8_t>&) { ++replaced; }, nullptr);
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(replaced.load(), 1);
    EXPECT_EQ(delivered_.size(), 0u);

    app.scriptRegistrationFailure("offline");
    app.registerForRemoteNotifications();  // no failure handler: nothing happens
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(replaced.load(), 1);

    app.scriptDeviceToken({1});
    app.registerForRemoteNotifications();
    app.resetForTesting();
    // A handler is installed again before the drain, so the count staying at 1 shows that the
    // reset dropped the delivery itself, not merely that nobody was there to receive it.
    app.setRemoteNotificationHandlers([&](const std::vector<std::uint8_t>&) { ++replaced; }, nullptr);
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(replaced.load(), 1);
    EXPECT_EQ(app.registerForRemoteNotificationsCount(), 0);
}

}  // namespace
