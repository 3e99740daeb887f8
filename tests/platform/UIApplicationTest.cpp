/*
 * Drives the shared application and device objects by hand and checks what observers, completions
 * and counters report. Both objects outlive a test, so the fixture resets the application on
 * either side of it and the device after it. Lifecycle notifications pass through the default
 * notification center into one list, which keeps their order across names. URL completions arrive
 * only once the test pumps the main run loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/NotificationCenter.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIDevice.h"

using namespace norvia::platform;
using namespace norvia::platform::ui;

namespace {

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override { Application::shared().resetForTesting(); }
    void TearDown() override {
        // Observers go before the resets: some capture locals that died with the test body, so
        // nothing posted from here on may reach them.
        for (auto& t : tokens_) NotificationCenter::defaultCenter().removeObserver(t);
        Application::shared().resetForTesting();
        Device::current().resetForTesting();
    }
    // Records every lifecycle notification posted.
    void recordLifecycle() {
        for (const char* name : {ApplicationDidBecomeActiveNotification, ApplicationWillResignActiveNotification,
                                 ApplicationDidEnterBackgroundNotification, ApplicationWillEnterForegroundNotification,
                                 ApplicationWillTerminateNotification})
            tokens_.push_back(
                NotificationCenter::defaultCenter().addObserver(name, nullptr, [this](const Notification& n) {
                    EXPECT_EQ(n.object, &Application::shared());
                    // One list for all five names, so the order between different notifications is
                    // checked, not just how often each came.
                    seen_.push_back(n.name);
                }));
    }
    std::vector<std::shared_ptr<ObserverToken>> tokens_;
    std::vector<std::string> seen_;
};

}  // namespace

TEST_F(ApplicationTest, LifecycleDriversPostThePlatformSequence) {
    recordLifecycle();
    auto& app = Application::shared();
    EXPECT_EQ(app.applicationState(), ApplicationState::inactive);
    // Six driver calls give seven notifications: this one posts the first, the repeat none,
    // entering the background from active two (resign, then background), returning two
    // (foreground, then active), and the last two calls one each.
    app.becomeActive();
    app.becomeActive();  // already active: nothing
    app.enterBackground();
    EXPECT_EQ(app.applicationState(), ApplicationState::background);
    app.becomeActive();
    app.resignActive();
    app.terminate();
    EXPECT_EQ(seen_, (std::vector<std::string>{
                         "UIApplicationDidBecomeActiveNotification", "UIApplicationWillResignActiveNotification",
                         "UIApplicationDidEnterBackgroundNotification", "UIApplicationWillEnterForegroundNotification",
                         "UIApplicationDidBecomeActiveNotification", "UIApplicationWillResignActiveNotification",
                         "UIApplicationWillTerminateNotification"}));
    // Terminating adds no state of its own: the application stays inactive, as resigning left it.
    EXPECT_EQ(app.applicationState(), ApplicationState::inactive);
}

TEST_F(ApplicationTest, ExpiryHandlerRunsOnceAndCanEndItsTask) {
    auto& app = Application::shared();
    int expired = 0;
    BackgroundTaskIdentifier id = BackgroundTaskInvalid;
    // The handler captures the identifier by reference because the value is only known once this
    // call has returned; it is read at expiry.
    id = app.beginBackgroundTask("ksession", [&] {
        ++expired;
        app.endBackgroundTask(id);  // no deadlock: no lock is held while the handler runs
        id = BackgroundTaskInvalid;
    });
    int otherExpired = 0;
    auto other = app.beginBackgroundTask("other", [&] { ++otherExpired; });
    EXPECT_NE(id, BackgroundTaskInvalid);
    EXPECT_NE(id, other);
    EXPECT_EQ(app.activeBackgroundTasks(), (std::vector<std::string>{"ksession", "other"}));

    app.expireBackgroundTasks();
    // The second expiry must run neither handler again, although "other" is still listed at that
    // point.
    app.expireBackgroundTasks();
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(otherExpired, 1);
    EXPECT_EQ(id, BackgroundTaskInvalid);
    // The task its handler did not end stays listed until ended.
    EXPECT_EQ(app.activeBackgroundTasks(), (std::vector<std::string>{"other"}));
    app.endBackgroundTask(other);
    app.endBackgroundTask(other);  // twice: nothing
    // Ending the invalid identifier is accepted and changes nothing.
    app.endBackgroundTask(BackgroundTaskInvalid);
    EXPECT_TRUE(app.activeBackgroundTasks().empty());
}

TEST_F(ApplicationTest, OpenRecordsURLsAndCompletesOnMainQueue) {
    auto& app = Application::shared();
    EXPECT_TRUE(app.canOpenURL("https://example.com/x"));
    EXPECT_TRUE(app.canOpenURL("myapp://deep"));
    // Without a predicate a URL needs a non-empty scheme: any scheme will do, but "://nothing" has
    // an empty one.
    EXPECT_FALSE(app.canOpenURL("not a url"));
    EXPECT_FALSE(app.canOpenURL("://nothing"));

    std::vector<bool> outcomes;
    app.open("https://example.com/x", [&](bool ok) {
        EXPECT_TRUE(dispatch::isMainThread());
        outcomes.push_back(ok);
    });
    app.open("no scheme", [&](bool ok) { outcomes.push_back(ok); });
    // Installed after the first open, whose URL it would refuse. That open still reports true, so
    // the handler does not apply to calls made before it.
    app.setURLHandler([](const std::string& url) { return url.rfind("myapp:", 0) == 0; });
    app.open("myapp://deep");
    // Refused by the handler, so it must be missing from the opened URLs below. Neither of these
    // two opens has a completion, which is why only two outcomes are awaited.
    app.open("https://refused.example");
    EXPECT_TRUE(outcomes.empty());  // completions wait for the main queue
    dispatch::RunLoop::main().runUntil([&] { return outcomes.size() == 2; });
    EXPECT_EQ(outcomes, (std::vector<bool>{true, false}));
    EXPECT_EQ(app.openedURLs(), (std::vector<std::string>{"https://example.com/x", "myapp://deep"}));

    app.setCanOpenURLPredicate([](const std::string&) { return false; });
    EXPECT_FALSE(app.canOpenURL("https://example.com"));
}

TEST_F(ApplicationTest, BadgeAndRegistrationAreThreadSafe) {
    auto& app = Application::shared();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // Which thread writes last is not fixed, so the badge is compared only after the
                // join, with a fresh value.
                app.setApplicationIconBadgeNumber(t * 100 + i);
                (void)app.applicationIconBadgeNumber();
                app.registerForRemoteNotifications();
            }
        });
    for (auto& th : threads) th.join();
    // 4 threads x 100 calls: an increment lost to a race would leave the count below 400.
    EXPECT_EQ(app.registerForRemoteNotificationsCount(), 400);
    EXPECT_TRUE(app.isRegisteredForRemoteNotifications());
    app.unregisterForRemoteNotifications();
    EXPECT_FALSE(app.isRegisteredForRemoteNotifications());
    EXPECT_EQ(app.unregisterForRemoteNotificationsCount(), 1);
    app.setApplicationIconBadgeNumber(3);
    EXPECT_EQ(app.applicationIconBadgeNumber(), 3);
}

TEST_F(ApplicationTest, DeviceReportsVersionMachineAndOrientationChanges) {
    auto& device = Device::current();
    EXPECT_EQ(device.systemVersion(), "17.0");
    EXPECT_FALSE(device.machineIdentifier().empty());
    // A std::string can carry NULs, so this catches an identifier copied together with its
    // terminator or padding.
    EXPECT_EQ(device.machineIdentifier().find('\0'), std::string::npos);
    device.setSystemVersion("11.4");
    EXPECT_TRUE(device.isSystemVersionAtLeast(11));
    EXPECT_TRUE(device.isSystemVersionAtLeast(11, 4));
    EXPECT_FALSE(device.isSystemVersionAtLeast(12));
    // A third component must not upset the comparison: 12.0.1 counts as at least 12.
    device.setSystemVersion("12.0.1");
    EXPECT_TRUE(device.isSystemVersionAtLeast(12));
    device.setMachineIdentifierOverride("iPhone14,2");
    EXPECT_EQ(device.machineIdentifier(), "iPhone14,2");

    int changes = 0;
    // Kept with the fixture's tokens so that TearDown removes the observer, which refers to a
    // local.
    tokens_.push_back(NotificationCenter::defaultCenter().addObserver(DeviceOrientationDidChangeNotification, nullptr,
                                                                      [&](const Notification&) { ++changes; }));
    device.setOrientation(DeviceOrientation::landscapeLeft);
    device.setOrientation(DeviceOrientation::landscapeLeft);
    device.setOrientation(DeviceOrientation::faceUp);
    // Three calls but two changes: setting landscapeLeft a second time posts nothing.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(device.orientation(), DeviceOrientation::faceUp);

    EXPECT_EQ(Screen::main().bounds(), Rect(0, 0, 390, 844));
}
