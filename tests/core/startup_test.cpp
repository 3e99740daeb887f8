// Start-up: session counters, default endpoints, the missing-key banner, the screen-view hook, the
// weakly held delegate, and the small public calls of the facade.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleCapture.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"
#include "TempAppGroup.h"
#include "core/FacadeInternal.h"
#include "core/ScreenViews.h"

namespace norvia {
namespace {

using platform::notifications::NotificationContent;
using platform::notifications::NotificationRequest;
using platform::notifications::TimeIntervalNotificationTrigger;
using platform::notifications::UserNotificationCenter;
using test::TempAppGroup;

// The lambda runs once while the program's statics are initialised, so the hook is in place before
// a test builds its first TempAppGroup. The variable itself is never read.
[[maybe_unused]] const bool kHooks = [] {
    TempAppGroup::addResetHook([] {
        StorageManager::resetBundleIdForTesting();
        // Without this the configuration, delegate or UTM values one test left in the facade's
        // statics would show up in the next, and StaticsStartWithTheirInitialValues would depend
        // on test order.
        facade::resetForTesting();
    });
    return true;
}();

// Members are built before SetUp runs: first the clock, then the app group, so each test starts at
// a fixed time with its own storage. Nothing here calls initialize; a test that needs a started
// SDK does so itself.
class StartupTest : public ::testing::Test {
protected:
    // The notification centre and the application object are process-wide and not covered by the
    // reset hook above, so they are cleared by hand. Exact counts such as the single
    // unregistration below rely on this.
    void SetUp() override {
        UserNotificationCenter::current().reset();
        platform::ui::Application::shared().resetForTesting();
    }
    void TearDown() override { UserNotificationCenter::current().reset(); }

    // Each call makes a new manager, yet all of them see the same stored values: the tests write
    // through one and read through another or through the facade.
    static StorageManager storage() { return StorageManager(); }

    // The fraction shows that times are cut to whole seconds: 1700000000.75 must be stored as
    // "1700000000", where rounding would give "1700000001".
    test::ManualClockScope clock_{1700000000.75};
    TempAppGroup group_;
};

TEST_F(StartupTest, SessionCountersOnTheFirstAndALaterStart) {
    NorviaVaask::initialize(NorviaBuilder("key").build());

    auto s = storage();
    EXPECT_EQ(s.getIntFromStorage(StorageKey::nv_session_num), std::optional<int64_t>(1));
    EXPECT_EQ(s.getIntFromStorage(StorageKey::nv_visitedPCount), std::optional<int64_t>(0));
    const auto uniq = s.getStringFromStorage(StorageKey::nv_uniq_session_id);
    const auto firstTime = s.getStringFromStorage(StorageKey::nv_uniq_session_first_time);
    const auto sessionId = s.getStringFromStorage(StorageKey::nv_session_id);
    // The three optionals are dereferenced below, so a missing value has to end the test here.
    ASSERT_TRUE(uniq && firstTime && sessionId);
    EXPECT_EQ(*firstTime, "1700000000");
    // The unique id is the first-start time, a dot and exactly ten digits, for example
    // "1700000000.0123456789".
    const auto dot = uniq->find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(uniq->substr(0, dot), *firstTime);
    const std::string digits = uniq->substr(dot + 1);
    EXPECT_EQ(digits.size(), 10u);
    // isdigit is undefined for negative values, which a plain char can hold, hence the cast.
    for (char ch : digits) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch))) << *uniq;
    // The session id is read from the clock before the first-start time: the same second or one before.
    const long long sid = std::stoll(*sessionId), first = std::stoll(*firstTime);
    EXPECT_TRUE(sid == first || sid == first - 1) << sid << " vs " << first;

    // A later start: one more start, a new session id, the page count reset, the unique values kept.
    s.set(int64_t{7}, StorageKey::nv_visitedPCount);
    // The clock moves to 1700000125.75, so the new session id is "1700000125".
    clock_->advance(125);
    NorviaVaask::initialize(NorviaBuilder("key").build());
    EXPECT_EQ(s.getIntFromStorage(StorageKey::nv_session_num), std::optional<int64_t>(2));
    // The 7 stored before this start makes the 0 meaningful: the count was reset, not merely left
    // alone.
    EXPECT_EQ(s.getIntFromStorage(StorageKey::nv_visitedPCount), std::optional<int64_t>(0));
    EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_session_id), std::optional<std::string>("1700000125"));
    // Both sides are optionals, but the ASSERT above showed the first start's values to be
    // present, so two missing values cannot pass as equal.
    EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_uniq_session_id), uniq);
    EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_uniq_session_first_time), firstTime);
}

TEST_F(StartupTest, DefaultEndpointsAreStoredOnlyWhileNotRegistered) {
    // The expected hosts come from the built bundle's own info keys, so the test follows the
    // build's settings instead of repeating them.
    auto sdkBundle = platform::Bundle::atPath(std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle");
    ASSERT_NE(sdkBundle, nullptr);
    const std::string tracking = sdkBundle->stringForInfoKey("NorviaTrackingHost").value_or("?");
    const std::string cdn = sdkBundle->stringForInfoKey("NorviaConfigHost").value_or("?");

    struct Case {
        const char* name;
        // An absent value leaves the key unset, which is a different stored state from an explicit
        // false. Both must count as not registered.
        std::optional<bool> registered;  // "nv_reg" before start-up
        bool expectDefaults;
    };
    for (const Case& c : {Case{"never registered", std::nullopt, true}, Case{"registration cleared", false, true},
                          Case{"registered", true, false}}) {
        SCOPED_TRACE(c.name);
        // Each case opens its own group inside the fixture's, before it touches storage, so
        // neither stored values nor facade state carry over from the previous case.
        TempAppGroup fresh;
        auto s = storage();
        if (c.registered) s.set(*c.registered, StorageKey::nv_reg);
        // All four endpoints are filled in beforehand, so the checks can tell an overwritten value
        // from a kept one in either direction.
        s.set(std::string("https://remote.example/activity"), StorageKey::nv_activity_url);
        s.set(std::string("https://remote.example/users"), StorageKey::nv_user_url);
        s.set(std::string("https://remote.example/crash"), StorageKey::nv_crash_url);
        s.set(std::string("https://remote.example/conf"), StorageKey::nv_config_url);

        NorviaVaask::initialize(NorviaBuilder("key").build());

        // The crash endpoint gets the same default as the activity one, and only the configuration
        // endpoint is built from the second host.
        if (c.expectDefaults) {
            EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_activity_url), tracking + "/v2/activity?type=mobile");
            EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_user_url), tracking + "/v2/users?type=mobile");
            EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_crash_url), tracking + "/v2/activity?type=mobile");
            EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_config_url), cdn + "/tag");
        } else {
            EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_activity_url), "https://remote.example/activity");
            EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_user_url), "https://remote.example/users");
            EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_crash_url), "https://remote.example/crash");
            EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_config_url), "https://remote.example/conf");
        }
        // The crash switch is not one of the endpoints.
        EXPECT_FALSE(s.defaultStorage()->object("nv_crash").has_value());
    }
}

TEST_F(StartupTest, EmptyApiKeyPrintsTheBannerAndStaysUninitialised) {
    // The capture has to exist before initialize is called, or the banner would be missed.
    test::ConsoleCapture console;
    auto config = NorviaBuilder("").build();
    NorviaVaask::initialize(config);

    // The whole list is compared: the banner arrives as one entry with its line feeds inside, and
    // nothing else is printed.
    EXPECT_EQ(console.lines(), std::vector<std::string>{"\n***************\n Missing ApiKey! \n***************\n"});
    EXPECT_FALSE(NorviaVaask::initialized());
    // Steps before the key check have run.
    EXPECT_EQ(NorviaVaask::config(), config);
    // A start without a key therefore still counts as a session.
    EXPECT_EQ(storage().getIntFromStorage(StorageKey::nv_session_num), std::optional<int64_t>(1));
}

TEST_F(StartupTest, StartUpWithAKeyIsNotCompleteBeforeTheConfigurationFetch) {
    test::ConsoleCapture console;
    auto config = NorviaBuilder("key").push().build();
    NorviaVaask::initialize(config);
    EXPECT_EQ(NorviaVaask::config(), config);
    // This is false with a key as well, so initialized() right after the call cannot reveal a
    // missing key; here only the banner's absence tells the two starts apart.
    EXPECT_FALSE(NorviaVaask::initialized());
    EXPECT_FALSE(console.contains("Missing ApiKey!"));
}

TEST_F(StartupTest, RepeatedInitializeKeepsTheScreenViewHook) {
    // Two starts (an even number: a repeated exchange would swap the methods back).
    NorviaVaask::initialize(NorviaBuilder("key").build());
    // The second start has no key, so the hook must also survive a start that stops at the key
    // check.
    NorviaVaask::initialize(NorviaBuilder("").build());

    auto controller = std::make_shared<platform::ui::ViewController>();
    // The counters are compared with a baseline, so views that appeared in earlier tests do not
    // matter.
    const auto appeared = screenviews::appearedCount();
    const auto disappeared = screenviews::disappearedCount();

    controller->viewDidAppear(false);
    EXPECT_EQ(screenviews::appearedCount(), appeared + 1);
    EXPECT_EQ(controller->baseViewDidAppearCount(), 1);  // the platform's own implementation still runs once

    controller->viewDidDisappear(false);
    EXPECT_EQ(screenviews::disappearedCount(), disappeared + 1);
    EXPECT_EQ(controller->baseViewDidDisappearCount(), 1);
    // Disappearing must leave the appeared count alone, which shows that the two hooks are not
    // crossed.
    EXPECT_EQ(screenviews::appearedCount(), appeared + 1);
}

// It overrides nothing, and can be instantiated only because every operation of the delegate
// interface has a default body.
class RecordingDelegate : public NorviaVaaskDelegate {};

TEST_F(StartupTest, DelegateIsHeldWeakly) {
    auto delegate = std::make_shared<RecordingDelegate>();
    NorviaVaask::setNorviaDelegate(delegate);
    EXPECT_EQ(NorviaVaask::norviaDelegate(), delegate);
    // The pointer returned in the line above is already gone, so a count of 1 means that neither
    // setter nor getter left an owner behind.
    EXPECT_EQ(delegate.use_count(), 1);

    std::weak_ptr<RecordingDelegate> watch = delegate;
    delegate.reset();
    EXPECT_TRUE(watch.expired());
    // Once its owner lets go, the getter gives null. A host must keep its delegate alive itself.
    EXPECT_EQ(NorviaVaask::norviaDelegate(), nullptr);

    // The defaults of every operation do nothing.
    RecordingDelegate plain;
    plain.notificationTokenChanged("t");
    plain.enteredGeofenceRegionWith("g");
    plain.enteredBeaconRegionWith("b");
    plain.norviaInited(true);
    plain.handleURL(*platform::URL::make("myapp://open"));
    plain.locationChanged(1.0, 2.0);
    plain.passLocation({});
}

TEST_F(StartupTest, ClearInstallationDataUnregistersAndForgetsTheRegistration) {
    auto& app = platform::ui::Application::shared();
    app.registerForRemoteNotifications();
    auto s = storage();
    s.set(true, StorageKey::nv_reg);
    s.set(std::string("https://remote.example/activity"), StorageKey::nv_activity_url);

    NorviaVaask::clearInstallationData();
    EXPECT_EQ(app.unregisterForRemoteNotificationsCount(), 1);
    EXPECT_FALSE(app.isRegisteredForRemoteNotifications());
    // The raw object is read to tell a stored false from a removed key: clearing writes false, the
    // "registration cleared" case of the endpoint test.
    EXPECT_EQ(s.defaultStorage()->object("nv_reg"), std::optional<platform::PlistValue>(false));

    // The next start stores the default endpoints again.
    NorviaVaask::initialize(NorviaBuilder("key").build());
    EXPECT_NE(s.getStringFromStorage(StorageKey::nv_activity_url), "https://remote.example/activity");
}

TEST_F(StartupTest, UpdateSchedulerActsOnlyOnAStoredInterval) {
    auto& center = UserNotificationCenter::current();
    NotificationContent content;
    content.title = "Hey, we are missing you!";
    // The request's identifier is what links it to the stored nv_sch_id; the two must match for
    // the reminder to be found.
    center.add(NotificationRequest("reminder-1", content, TimeIntervalNotificationTrigger(3600, true)));
    auto s = storage();
    s.set(std::string("reminder-1"), StorageKey::nv_sch_id);

    NorviaVaask::updateScheduler();  // no "nv_sch_int": nothing happens
    EXPECT_EQ(center.pendingRequests().size(), 1u);
    EXPECT_EQ(s.getScheduledId(), std::optional<std::string>("reminder-1"));

    s.set(3600.0, StorageKey::nv_sch_int);
    NorviaVaask::updateScheduler();  // the old reminder goes
    // Both the pending request and its stored id are gone, and no new reminder takes their place.
    EXPECT_TRUE(center.pendingRequests().empty());
    EXPECT_FALSE(s.getScheduledId().has_value());
}

TEST_F(StartupTest, LocationCallsDoNothing) {
    NorviaVaask::registerGeoLocations({nlohmann::json{{"id", "a"}}});
    NorviaVaask::sendLocationEnter({});
    NorviaVaask::sendLocationLeft({});
    // The store is empty only because this test never calls initialize, which would write the
    // session values.
    EXPECT_TRUE(storage().defaultStorage()->dictionaryRepresentation().empty());
}

// The values hold because building the fixture's app group runs the reset hooks, whatever earlier
// tests did.
TEST_F(StartupTest, StaticsStartWithTheirInitialValues) {
    EXPECT_EQ(NorviaVaask::config(), nullptr);
    EXPECT_FALSE(NorviaVaask::initialized());
    EXPECT_EQ(NorviaVaask::sendTrackCounter().load(), 5);
    EXPECT_EQ(NorviaVaask::contentExtNotif(), "nv_contentExt");
    EXPECT_EQ(NorviaVaask::currentPage(), "");
    EXPECT_EQ(NorviaVaask::referrerPage(), "");
    EXPECT_FALSE(NorviaVaask::shouldPresentCustomPromt());
    EXPECT_TRUE(NorviaVaask::trackingDict().empty());
    EXPECT_EQ(NorviaVaask::norviaBecon(), nullptr);
    EXPECT_EQ(NorviaVaask::sessionHelper(), nullptr);
    ASSERT_NE(NorviaVaask::bundle(), nullptr);
    auto built = platform::Bundle::atPath(std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle");
    ASSERT_NE(built, nullptr);
    // The test opens the bundle separately, so identifiers are compared rather than pointers.
    EXPECT_EQ(NorviaVaask::bundle()->bundleIdentifier(), built->bundleIdentifier());
}

TEST_F(StartupTest, UtmIsLoadedOnceFromStorage) {
    storage().set(StringMap{{"utm_ht", "k1"}}, StorageKey::nv_utm);
    EXPECT_EQ(NorviaVaask::utm(), (StringMap{{"utm_ht", "k1"}}));
    storage().set(StringMap{{"utm_ht", "k2"}}, StorageKey::nv_utm);
    // The first read fixed the value: a later write straight to storage does not reach utm().
    EXPECT_EQ(NorviaVaask::utm(), (StringMap{{"utm_ht", "k1"}}));
}

// The statics that callback queues write while host threads read them.
TEST_F(StartupTest, StateWrittenFromOtherThreadsIsRaceFree) {
    auto a = NorviaBuilder("a").build();
    auto b = NorviaBuilder("b").build();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes t while the threads run;
        // the rest is shared by reference and outlives them through the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Neighbouring threads store different configurations in the same round: at i = 0
                // thread 0 sets b and thread 1 sets a. The read that follows may return another
                // thread's choice, so only null is ruled out.
                NorviaVaask::setConfig((i + t) % 2 ? a : b);
                EXPECT_NE(NorviaVaask::config(), nullptr);
                NorviaVaask::setCurrentPage("page" + std::to_string(i));
                NorviaVaask::setReferrerPage(NorviaVaask::currentPage());
                // Each thread writes its own key, k0 to k3, so a lost insertion would leave fewer
                // than the four entries expected at the end.
                NorviaVaask::updateTrackingDict([&](StringMap& d) { d["k" + std::to_string(t)] = std::to_string(i); });
                NorviaVaask::sendTrackCounter().fetch_add(1);
                NorviaVaask::setShouldPresentCustomPromt(i % 2 == 0);
                (void)NorviaVaask::shouldPresentCustomPromt();
                (void)NorviaVaask::storageManager();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(NorviaVaask::trackingDict().size(), 4u);
    // The counter starts at 5 and gets 4 * 200 increments, so 805 shows that none was lost.
    EXPECT_EQ(NorviaVaask::sendTrackCounter().load(), 5 + 4 * 200);
}

}  // namespace
}  // namespace norvia
