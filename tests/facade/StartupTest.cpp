// Start-up: session counters, default endpoints, the missing-key banner, the screen-view hook, the
// weakly held delegate, the small public calls of the facade, and the end of start-up once the
// remote configuration has been fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildChecks.h"
#include "CompletionWaiter.h"
#include "ConsoleCapture.h"
#include "ConsoleLines.h"
#include "EnvScope.h"
#include "Eventually.h"
#include "HookProbe.h"
#include "LoopbackServer.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"
#include "TempAppGroup.h"
#include "core/NorviaState.h"
#include "core/ScreenViews.h"
#include "core/Storage.h"
#include "facade/Startup.h"
#include "push/PushState.h"

namespace norvia {
using norvia::test::eventually;

namespace {

using platform::notifications::UserNotificationCenter;
using test::TempAppGroup;

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        UserNotificationCenter::current().resetForTesting();
        platform::ui::Application::shared().resetForTesting();
    }
    void TearDown() override { UserNotificationCenter::current().resetForTesting(); }

    static StorageManager storage() { return StorageManager(); }

    test::ManualClockScope clock_{1700000000.75};
    TempAppGroup group_;
};

TEST_F(StartupTest, SessionCountersOnTheFirstAndALaterStart) {
    // Without a key start-up stops after these steps, so nothing is fetched.
    NorviaVaask::initialize(NorviaBuilder("").build());

    auto s = storage();
    EXPECT_EQ(s.getIntFromStorage(StorageKey::nv_session_num), std::optional<int64_t>(1));
    EXPECT_EQ(s.getIntFromStorage(StorageKey::nv_visitedPCount), std::optional<int64_t>(0));
    const auto uniq = s.getStringFromStorage(StorageKey::nv_uniq_session_id);
    const auto firstTime = s.getStringFromStorage(StorageKey::nv_uniq_session_first_time);
    const auto sessionId = s.getStringFromStorage(StorageKey::nv_session_id);
    ASSERT_TRUE(uniq && firstTime && sessionId);
    EXPECT_EQ(*firstTime, "1700000000");
    const auto dot = uniq->find('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_EQ(uniq->substr(0, dot), *firstTime);
    const std::string digits = uniq->substr(dot + 1);
    EXPECT_EQ(digits.size(), 10u);
    for (char ch : digits) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch))) << *uniq;
    // The session id is read from the clock before the first-start time: the same second or one before.
    const long long sid = std::stoll(*sessionId), first = std::stoll(*firstTime);
    EXPECT_TRUE(sid == first || sid == first - 1) << sid << " vs " << first;

    // A later start: one more start, a new session id, the page count reset, the unique values kept.
    s.set(int64_t{7}, StorageKey::nv_visitedPCount);
    clock_->advance(125);
    NorviaVaask::initialize(NorviaBuilder("").build());
    EXPECT_EQ(s.getIntFromStorage(StorageKey::nv_session_num), std::optional<int64_t>(2));
    EXPECT_EQ(s.getIntFromStorage(StorageKey::nv_visitedPCount), std::optional<int64_t>(0));
    EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_session_id), std::optional<std::string>("1700000125"));
    EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_uniq_session_id), uniq);
    EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_uniq_session_first_time), firstTime);
}

TEST_F(StartupTest, DefaultEndpointsAreStoredOnlyWhileNotRegistered) {
    auto sdkBundle = platform::Bundle::atPath(std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle");
    ASSERT_NE(sdkBundle, nullptr);
    const std::string tracking = sdkBundle->stringForInfoKey("NorviaTrackingHost").value_or("?");
    const std::string cdn = sdkBundle->stringForInfoKey("NorviaConfigHost").value_or("?");

    struct Case {
        const char* name;
        std::optional<bool> registered;  // "nv_reg" before start-up
        bool expectDefaults;
    };
    for (const Case& c : {Case{"never registered", std::nullopt, true}, Case{"registration cleared", false, true},
                          Case{"registered", true, false}}) {
        SCOPED_TRACE(c.name);
        TempAppGroup fresh;
        auto s = storage();
        if (c.registered) s.set(*c.registered, StorageKey::nv_reg);
        s.set(std::string("https://remote.example/activity"), StorageKey::nv_activity_url);
        s.set(std::string("https://remote.example/users"), StorageKey::nv_user_url);
        s.set(std::string("https://remote.example/crash"), StorageKey::nv_crash_url);
        s.set(std::string("https://remote.example/conf"), StorageKey::nv_config_url);

        NorviaVaask::initialize(NorviaBuilder("").build());  // no key: no fetch to the stored hosts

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
    test::ConsoleCapture console;
    auto config = NorviaBuilder("").build();
    NorviaVaask::initialize(config);

    EXPECT_EQ(console.lines(), std::vector<std::string>{"\n***************\n Missing ApiKey! \n***************\n"});
    EXPECT_FALSE(NorviaState::initialized());
    // Steps before the key check have run.
    EXPECT_EQ(NorviaState::config(), config);
    EXPECT_EQ(storage().getIntFromStorage(StorageKey::nv_session_num), std::optional<int64_t>(1));
}

TEST_F(StartupTest, ANullConfigurationIsIgnored) {
    // Everything a start would touch is ready: a registered installation whose configuration file
    // and activity endpoint are on a loopback server.
    test::LoopbackServer server;
    server.on("*", "*", test::LoopbackReply::empty(201));
    auto s = storage();
    s.set(true, StorageKey::nv_reg);
    s.set(server.url("/tag"), StorageKey::nv_config_url);
    s.set(server.url("/v2/activity?type=mobile"), StorageKey::nv_activity_url);
    const auto before = s.defaultStorage()->dictionaryRepresentation();
    test::ConsoleCapture console;

    NorviaVaask::initialize(nullptr);

    EXPECT_EQ(s.defaultStorage()->dictionaryRepresentation(), before) << "no session counter, no endpoint";
    EXPECT_EQ(NorviaState::config(), nullptr);
    EXPECT_FALSE(NorviaState::initialized());
    EXPECT_TRUE(console.lines().empty());
    // A request of this process answered now: a fetch started by the call would have reached the
    // server first.
    test::CompletionWaiter<int> sentinel;
    platform::URLSession::shared()
        ->dataTask(*platform::URL::make(server.url("/sentinel")),
                   [h = sentinel.handle()](auto, auto, auto) { h.record(1); })
        ->resume();
    ASSERT_TRUE(sentinel.wait(1));
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/sentinel");
}

TEST_F(StartupTest, RepeatedInitializeKeepsTheScreenViewHook) {
    // Two starts (an even number: a repeated exchange would swap the methods back).
    NorviaVaask::initialize(NorviaBuilder("").build());
    NorviaVaask::initialize(NorviaBuilder("").build());

    auto controller = std::make_shared<platform::ui::ViewController>();
    test::HookProbe appeared("viewDidLoadSwizzlingMethod");
    test::HookProbe disappeared("viewDidDissapearSwizzlingMethod");

    test::ConsoleCapture console;
    controller->viewDidAppear(false);
    EXPECT_EQ(appeared.calls(), 1) << "the appearance went through the hook";
    EXPECT_EQ(controller->baseViewDidAppearCount(), 1);  // the platform's own implementation still runs once
    // The SDK's screen-view code ran: without a completed start-up it prints the banner.
    EXPECT_EQ(console.lines(), std::vector<std::string>{NorviaState::kNotInitializedBanner});

    controller->viewDidDisappear(false);
    EXPECT_EQ(disappeared.calls(), 1) << "the disappearance went through the hook";
    EXPECT_EQ(controller->baseViewDidDisappearCount(), 1);
    EXPECT_EQ(appeared.calls(), 1);
}

class RecordingDelegate : public NorviaVaaskDelegate {};

TEST_F(StartupTest, DelegateIsHeldWeakly) {
    auto delegate = std::make_shared<RecordingDelegate>();
    NorviaVaask::setNorviaDelegate(delegate);
    EXPECT_EQ(NorviaVaask::norviaDelegate(), delegate);
    EXPECT_EQ(delegate.use_count(), 1);

    std::weak_ptr<RecordingDelegate> watch = delegate;
    delegate.reset();
    EXPECT_TRUE(watch.expired());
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
    EXPECT_EQ(s.defaultStorage()->object("nv_reg"), std::optional<platform::PlistValue>(false));

    // The next start stores the default endpoints again.
    NorviaVaask::initialize(NorviaBuilder("").build());
    EXPECT_NE(s.getStringFromStorage(StorageKey::nv_activity_url), "https://remote.example/activity");
}

TEST_F(StartupTest, LocationCallsDoNothing) {
    NorviaVaask::registerGeoLocations({nlohmann::json{{"id", "a"}}});
    NorviaVaask::sendLocationEnter({});
    NorviaVaask::sendLocationLeft({});
    EXPECT_TRUE(storage().defaultStorage()->dictionaryRepresentation().empty());
}

// ---- the end of start-up ---------------------------------------------------------------------------
// A registered installation ("nv_reg" true) keeps the endpoints it has, so these tests point them at
// a loopback server; the fresh installation, which stores the hosts of the SDK's settings, runs in a
// child process below.

// Holds a server handler until released (at the latest when it goes away).
class Gate {
public:
    Gate() : released_(promise_.get_future().share()) {}
    ~Gate() { release(); }
    void release() {
        std::call_once(once_, [this] { promise_.set_value(); });
    }
    void wait() const { released_.wait_for(std::chrono::seconds(20)); }

private:
    std::promise<void> promise_;
    std::shared_future<void> released_;
    std::once_flag once_;
};

class StartupFlowTest : public StartupTest {
protected:
    void SetUp() override {
        StartupTest::SetUp();
        auto s = storage();
        s.set(true, StorageKey::nv_reg);
        s.set(server_.url("/tag"), StorageKey::nv_config_url);
        s.set(server_.url("/v2/activity?type=mobile"), StorageKey::nv_activity_url);
        server_.on("POST", "/v2/activity", test::LoopbackReply::text(201, "created"));
    }

    // The requests the server saw, as "METHOD target".
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    test::LoopbackServer server_;
};

TEST_F(StartupFlowTest, InitializeReturnsAtOnceAndTheFetchsCompletionFinishesStartUp) {
    auto gate = std::make_shared<Gate>();
    server_.on("GET", "/tag/key.json", [gate](const test::LoopbackRequest&) {
        gate->wait();
        return test::LoopbackReply::json(200, R"({"analytics":{"enabled":true,"override":true}})");
    });
    test::ConsoleCapture console;
    auto config = NorviaBuilder("key").build();

    NorviaVaask::initialize(config);
    // The caller's thread did not wait for the reply: the request is held by the server.
    ASSERT_TRUE(server_.waitForRequests(1));
    EXPECT_FALSE(NorviaState::initialized());
    EXPECT_EQ(NorviaState::sessionHelper(), nullptr);
    EXPECT_EQ(NorviaState::config(), config);

    gate->release();
    // The open activity's answer arrives on the session's queue while start-up goes on, so its line
    // may come before or after start-up's last one: wait for both.
    ASSERT_TRUE(eventually([&] {
        return console.contains("Open sent successfully") && console.contains("Notification service is not enabled");
    })) << console.text();
    EXPECT_TRUE(NorviaState::initialized());
    EXPECT_EQ(NorviaState::config(), config);  // the host's configuration, not the fetched one
    EXPECT_NE(NorviaState::sessionHelper(), nullptr);
    EXPECT_EQ(NorviaVaask::getUtm("ht"), "key");
    EXPECT_EQ(NorviaState::utm().at("utm_ht"), "key");
    EXPECT_EQ(seen(), (std::vector<std::string>{"GET /tag/key.json", "POST /v2/activity?type=mobile"}));

    const auto open = nlohmann::json::parse(server_.requests()[1].body);
    EXPECT_EQ(open["code"], 205);
    EXPECT_EQ(open["u"]["utm_ht"], "key");

    const auto lines = console.lines();
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(at("Response HTTP Status code: 200"), at("ENTER OPEN ACTIVITY"));
    EXPECT_LT(at("ENTER OPEN ACTIVITY"), at("Notification service is not enabled"));
    EXPECT_LT(at("Notification service is not enabled"), static_cast<long>(lines.size()));
}

TEST_F(StartupFlowTest, StartUpFinishesWhateverTheFetchGives) {
    struct Case {
        const char* name;
        std::optional<test::LoopbackReply> reply;  // absent: no configuration base stored
    };
    const std::vector<Case> cases = {
        {"500", test::LoopbackReply::text(500, "down")},
        {"304", test::LoopbackReply::empty(304)},
        {"transport error", test::LoopbackReply::closeWithoutAnswer()},
        {"undecodable", test::LoopbackReply::json(200, R"({"url":7})")},
        {"no base", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NorviaState::resetForTesting();
        server_.clearRequests();
        if (c.reply) server_.on("GET", "/tag/key.json", *c.reply);
        else storage().set("", StorageKey::nv_config_url);
        test::ConsoleCapture console;

        NorviaVaask::initialize(NorviaBuilder("key").build());
        // Without a base the completion ran at once, on this thread.
        if (!c.reply) {
            EXPECT_TRUE(NorviaState::initialized());
        }
        ASSERT_TRUE(eventually([&] { return console.contains("Open sent successfully"); })) << console.text();
        EXPECT_TRUE(NorviaState::initialized());
        EXPECT_NE(NorviaState::sessionHelper(), nullptr);
        EXPECT_EQ(server_.requestCount(), c.reply ? 2u : 1u);
        EXPECT_EQ(server_.requests().back().method, "POST");
    }
}

TEST_F(StartupFlowTest, ThePushSwitchDecidesTheClosingMessage) {
    // No base and no activity endpoint: the whole start-up runs on this thread and sends nothing.
    storage().set("", StorageKey::nv_config_url);
    storage().defaultStorage()->removeObject("nv_activity_url");
    struct Case {
        const char* name;
        NorviaBuilder builder;
        bool message;
    };
    for (Case& c : std::vector<Case>{
             {"push off", NorviaBuilder("key"), true},
             {"push off, beacons on", NorviaBuilder("key").beacon(true), true},
             {"push on", NorviaBuilder("key").push(), false},
             {"push and beacons on", NorviaBuilder("key").push().beacon(true), false},
         }) {
        SCOPED_TRACE(c.name);
        TempAppGroup fresh;
        storage().set(true, StorageKey::nv_reg);
        test::ConsoleCapture console;
        NorviaVaask::initialize(c.builder.build());
        EXPECT_TRUE(NorviaState::initialized());
        EXPECT_EQ(console.contains("Notification service is not enabled"), c.message);
        // The beacon monitor needs both switches (its own tests are with the push subsystem's).
        EXPECT_EQ(PushState::beaconMonitor() != nullptr, std::string(c.name) == "push and beacons on");
    }
    EXPECT_EQ(server_.requestCount(), 0u);
}

// A copy of the SDK's bundle whose settings name the server as tracking host and configuration CDN;
// "" when the SDK's bundle is not built. The SDK's bundle is chosen once per process, so the tests
// that use one run in a new process.
std::string sdkBundleServedBy(const TempAppGroup& group, const test::LoopbackServer& server) {
    auto built = platform::Bundle::atPath(std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle");
    if (!built) return "";
    platform::PlistDictionary info = built->infoDictionary();
    info["NorviaTrackingHost"] = platform::PlistValue(server.baseURL());
    info["NorviaConfigHost"] = platform::PlistValue(server.baseURL());
    const std::string sdkBundle = group.root() + "/NorviaVaask.bundle";
    TempAppGroup::writeInfoPlist(sdkBundle, info);
    return sdkBundle;
}

// Runs body in this child (the test binary run again) against a loopback back end that serves the
// configuration file "key" and takes activities, through an SDK bundle whose hosts are that server;
// then ends the child, with code 0 when every check held.
[[noreturn]] void endToEndChild(
    const std::function<void(test::ChildChecks&, test::LoopbackServer&, const std::string&)>& body) {
    test::ChildChecks check;
    {
        auto group = std::make_unique<TempAppGroup>();
        auto server = std::make_unique<test::LoopbackServer>();
        server->on("GET", "/tag/key.json", test::LoopbackReply::json(200, R"({"push_config":{"prompts":[]}})"));
        server->on("POST", "/v2/activity", test::LoopbackReply::text(201, "created"));
        const std::string sdkBundle = sdkBundleServedBy(*group, *server);
        check(!sdkBundle.empty(), "the SDK bundle is built");
        if (sdkBundle.empty()) std::_Exit(1);
        test::EnvScope sdkBundleVariable("NORVIA_SDK_BUNDLE", sdkBundle);
        body(check, *server, sdkBundle);
        server.reset();
        group.reset();
    }
    check.exit();
}

// Start-up has ended: the open's answer and start-up's last line, which come from two threads.
bool startedUp(const test::ConsoleCapture& console) {
    return eventually([&] {
        return console.contains("Open sent successfully") && console.contains("Notification service is not enabled");
    });
}

// A fresh installation end to end.
void freshInstallationEndToEnd() {
    endToEndChild([](test::ChildChecks& check, test::LoopbackServer& server, const std::string& sdkBundle) {
        check(NorviaState::bundle() && NorviaState::bundle()->bundlePath() == sdkBundle,
              "the test's SDK bundle is used");

        test::ConsoleCapture console;
        auto config = NorviaBuilder("key").build();
        NorviaVaask::initialize(config);
        check(startedUp(console), "install then open: " + console.text());

        const auto requests = server.requests();
        check(requests.size() == 3, "three requests");
        if (requests.size() == 3) {
            check(requests[0].method == "GET" && requests[0].target == "/tag/key.json", "the configuration file");
            check(requests[0].header("If-Modified-Since") == "Fri, 12 Jan 2024 09:42:01 GMT",
                  "first If-Modified-Since");
            for (int i : {1, 2}) {
                check(requests[i].method == "POST" && requests[i].target == "/v2/activity?type=mobile",
                      "activity POST");
                const auto body = nlohmann::json::parse(requests[i].body, nullptr, false);
                check(body.is_object() && body["code"] == (i == 1 ? 200 : 205), "activity code: " + requests[i].body);
                check(body.is_object() && body["u"]["utm_ht"] == "key", "utm_ht: " + requests[i].body);
            }
        }
        auto s = StorageManager();
        check(s.getBool(StorageKey::nv_reg), "nv_reg true after the 201");
        check(NorviaState::initialized(), "initialized");
        check(NorviaState::config() == config, "the host's configuration in force");
        check(s.getStringFromStorage(StorageKey::nv_autoconf) == R"({"push_config":{"prompts":[]}})", "cached text");
        check(console.contains("ENTER INSTALL ACTIVITY"), "install message");
        check(console.contains("Notification service is not enabled"), "push off message");
    });
}

// An installation registered by its first start, cleared, then started again with its key: the
// second start sends the install activity again (then the open), and the installation is
// registered once more.
void clearedInstallationStartsAsANewOne() {
    endToEndChild([](test::ChildChecks& check, test::LoopbackServer& server, const std::string&) {
        auto s = StorageManager();
        test::ConsoleCapture console;
        // The activity codes the server was sent, in order.
        auto activityCodes = [&] {
            std::vector<int> codes;
            for (const auto& r : server.requests()) {
                if (r.method != "POST") continue;
                const auto body = nlohmann::json::parse(r.body, nullptr, false);
                codes.push_back(body.is_object() && body["code"].is_number_integer() ? body["code"].get<int>() : -1);
            }
            return codes;
        };

        NorviaVaask::initialize(NorviaBuilder("key").build());
        check(startedUp(console), "the first start: " + console.text());
        check(s.getBool(StorageKey::nv_reg), "registered by the first start");

        NorviaVaask::clearInstallationData();
        check(!s.getBool(StorageKey::nv_reg), "cleared");
        check(platform::ui::Application::shared().unregisterForRemoteNotificationsCount() == 1, "unregistered");
        server.clearRequests();
        console.clear();

        NorviaVaask::initialize(NorviaBuilder("key").build());
        check(startedUp(console), "the second start: " + console.text());
        check(console.contains("ENTER INSTALL ACTIVITY") && !console.contains("ENTER OPEN ACTIVITY"),
              "the install activity: " + console.text());
        check(activityCodes() == std::vector<int>{200, 205}, "install, then open");
        check(server.requestCount() == 3 && server.requests()[0].target == "/tag/key.json",
              "the configuration file first");
        for (const auto& r : server.requests())
            if (r.method == "POST") {
                const auto body = nlohmann::json::parse(r.body, nullptr, false);
                check(body.is_object() && body["u"]["utm_ht"] == "key", "utm_ht: " + r.body);
            }
        check(s.getBool(StorageKey::nv_reg), "registered again after the 201");
    });
}

// Runs child in a re-executed copy of the test binary and expects it to end with code 0.
void expectChildPasses(void (*child)()) {
    test::ReexecutedDeathTests reexecuted;
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(StartupEndToEnd, AClearedInstallationSendsTheInstallActivityAgain) {
    expectChildPasses(clearedInstallationStartsAsANewOne);
}

TEST(StartupEndToEnd, AFreshInstallationFetchesTheConfigurationAndIsRegistered) {
    expectChildPasses(freshInstallationEndToEnd);
}

}  // namespace
}  // namespace norvia
