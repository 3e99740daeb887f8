// Analytics activities against a real loopback server: install then open, the switches that stop
// events, screen views (the banner before start-up, the page count, the screen named), general
// and custom events, and the default endpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "ConsoleCapture.h"
#include "LoopbackServer.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "NorviaVaask/NorviaVaaskFacade.h"
#include "core/Analytics.h"
#include "core/NorviaRequest.h"
#include "core/TrackingFixture.h"
#include "facade/Startup.h"
#include "model/Codec.h"

namespace norvia {
namespace {

using test::ConsoleCapture;
using test::LoopbackReply;
using test::LoopbackServer;
using test::Outcomes;

const char* const kActivityPath = "/v2/activity";

class AnalyticsTest : public test::TrackingFixture {
protected:
    AnalyticsTest() {
        storeSession();
        pointAtServer();
    }

    void pointAtServer() const {
        storage().set(server_.url(std::string(kActivityPath) + "?type=mobile"), StorageKey::nv_activity_url);
    }

    static void useConfig(bool analytics) {
        NorviaState::setConfig(NorviaBuilder("key-1").analytics(analytics).build());
    }

    // Completes start-up without letting it reach the server, so that the test's own events are the
    // only requests the server sees.
    void completeStartUp(bool analytics) {
        storage().defaultStorage()->removeObject("nv_activity_url");
        auto config = NorviaBuilder("key-1").analytics(analytics).build();
        NorviaStartup::finishStartUp(config, nullptr);
        ASSERT_TRUE(NorviaState::initialized());
        pointAtServer();
    }

    // Sends one request straight through the client and waits for it: anything an earlier
    // call had started would have reached the server before it.
    std::size_t requestsBeforeSentinel() {
        Outcomes sentinel;
        // The session update prints nothing, so nothing of it runs once its completion has.
        NorviaRequest().sendSessionUpdate({}, sentinel.completion());
        EXPECT_TRUE(sentinel.wait(1));
        return server_.requestCount() - 1;
    }

    static nlohmann::json bodyOf(const test::LoopbackRequest& r) { return nlohmann::json::parse(r.body); }

    bool waitForLine(const std::string& line) { return test::waitForLines(console_, line); }

    static std::string utmText() { return model::encode(NorviaState::utm()); }

    ConsoleCapture console_;
    LoopbackServer server_;
};

TEST_F(AnalyticsTest, AcceptedInstallIsRecordedAndFollowedByAnOpen) {
    useConfig(true);
    server_.on("POST", kActivityPath, LoopbackReply::empty(201));

    NorviaAnalytics::installOpenActivity({{"utm_ht", "key-1"}});
    EXPECT_EQ(console_.lines().front(), "ENTER INSTALL ACTIVITY");
    ASSERT_TRUE(server_.waitForRequests(2));
    ASSERT_TRUE(waitForLine("Open sent successfully"));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(bodyOf(requests[0])["code"], 200);
    EXPECT_EQ(bodyOf(requests[1])["code"], 205);
    EXPECT_TRUE(storage().getBool(StorageKey::nv_reg));
    EXPECT_TRUE(console_.contains("INSTALL SENT <HTTPURLResponse: " +
                                  server_.url(std::string(kActivityPath) + "?type=mobile") + "> { Status Code: 201 }"));

    // Registered: the next start sends only the open event.
    server_.clearRequests();
    console_.clear();
    NorviaAnalytics::installOpenActivity({{"utm_ht", "key-1"}});
    // The open request is under way before its line is printed, so the reply's line may come first.
    EXPECT_EQ(test::countLines(console_, "ENTER OPEN ACTIVITY"), 1u);
    ASSERT_TRUE(waitForLine("Open sent successfully"));
    EXPECT_EQ(requestsBeforeSentinel(), 1u);
    EXPECT_EQ(bodyOf(server_.requests()[0])["code"], 205);
}

TEST_F(AnalyticsTest, RefusedInstallStaysUnregistered) {
    useConfig(true);
    server_.on("POST", kActivityPath, LoopbackReply::empty(400));
    NorviaAnalytics::installOpenActivity({});
    ASSERT_TRUE(waitForLine("error Install code"));
    EXPECT_FALSE(storage().getBool(StorageKey::nv_reg));
    EXPECT_EQ(requestsBeforeSentinel(), 1u);  // no open event follows

    // A transport error: nothing more than the client's own line.
    server_.on("POST", kActivityPath, LoopbackReply::closeWithoutAnswer());
    server_.clearRequests();
    console_.clear();
    NorviaAnalytics::norviaSendActivity(200, {});
    ASSERT_TRUE(server_.waitForRequests(1));
    // The body's line, then the client's description of the error.
    ASSERT_TRUE(platform::dispatch::RunLoop::main().runUntil([&] { return console_.lines().size() >= 2; }, 10.0));
    EXPECT_FALSE(storage().getBool(StorageKey::nv_reg));
    EXPECT_FALSE(console_.contains("error Install code"));
}

TEST_F(AnalyticsTest, AnalyticsOffOrNoConfigurationSendsNothing) {
    server_.on("POST", kActivityPath, LoopbackReply::empty(201));
    // No configuration at all.
    NorviaAnalytics::norviaSendActivity(205, {});
    NorviaAnalytics::norviaSendGeneralActivity(501);
    EXPECT_TRUE(console_.lines().empty());

    // Analytics off: the install message is printed, nothing is sent, the installation stays new.
    useConfig(false);
    NorviaAnalytics::installOpenActivity({{"utm_ht", "key-1"}});
    NorviaAnalytics::norviaSendGeneralActivity(501);
    EXPECT_EQ(console_.lines(), std::vector<std::string>{"ENTER INSTALL ACTIVITY"});
    EXPECT_EQ(requestsBeforeSentinel(), 0u);
    EXPECT_FALSE(storage().getBool(StorageKey::nv_reg));
}

TEST_F(AnalyticsTest, ScreenViewBeforeStartUpPrintsTheBanner) {
    useConfig(true);
    NorviaAnalytics::norviaSendActivitySwizzle(205, "DetailVC");
    EXPECT_EQ(console_.lines(), std::vector<std::string>{NorviaState::kNotInitializedBanner});
    EXPECT_EQ(storage().getIntFromStorage(StorageKey::nv_visitedPCount), std::optional<std::int64_t>(2));
    EXPECT_EQ(NorviaAnalytics::currentPage(), "");
    EXPECT_EQ(requestsBeforeSentinel(), 0u);
}

TEST_F(AnalyticsTest, ScreenViewNamesTheScreenThatAppeared) {
    completeStartUp(true);
    server_.on("POST", kActivityPath, LoopbackReply::empty(201));
    NorviaAnalytics::setCurrentPage("HomeVC");
    NorviaAnalytics::setReferrerPage("StartVC");
    console_.clear();

    NorviaAnalytics::norviaSendActivitySwizzle(205, "DetailVC");
    ASSERT_TRUE(waitForLine("Open sent successfully"));
    ASSERT_TRUE(
        platform::dispatch::RunLoop::main().runUntil([] { return NorviaAnalytics::referrerPage() == "DetailVC"; }));

    const std::string expected =
        R"({"ts_current":1700000000,"app":"com.example.host","ver":")" + sdkVersion() +
        R"(","version":"17.0","model":"iPhone 13","lang":"de","u":)" + utmText() +
        R"(,"code":205,"cs":{"ns":3,"sid":"1700000000","scn":3,"cid":"1690000000.0123456789"},"dl":"DetailVC",)"
        R"("vt":"1690000000","tmz":5,"ua":{"z":1,"t":"iOS","de":"de","dt":"DetailVC","sr":"844.0x390.0",)"
        R"("vp":"844.0x390.0","v":"3.1"}})";
    ASSERT_EQ(requestsBeforeSentinel(), 1u);
    EXPECT_EQ(server_.requests()[0].body, expected);
    EXPECT_EQ(console_.lines().front(), expected + " ON EVENT");
    EXPECT_EQ(storage().getIntFromStorage(StorageKey::nv_visitedPCount), std::optional<std::int64_t>(3));
    EXPECT_EQ(NorviaAnalytics::currentPage(), "DetailVC");

    // A refused screen view still moves the referrer and reports the missing error.
    server_.on("POST", kActivityPath, LoopbackReply::empty(500));
    NorviaAnalytics::norviaSendActivitySwizzle(205, "SettingsVC");
    ASSERT_TRUE(waitForLine("error from activity"));
    EXPECT_EQ(NorviaAnalytics::referrerPage(), "SettingsVC");
    EXPECT_EQ(storage().getIntFromStorage(StorageKey::nv_visitedPCount), std::optional<std::int64_t>(4));

    // Analytics off after start-up: no event and no page count.
    NorviaState::setConfig(NorviaBuilder("key-1").analytics(false).build());
    server_.clearRequests();
    NorviaAnalytics::norviaSendActivitySwizzle(205, "OtherVC");
    EXPECT_EQ(requestsBeforeSentinel(), 0u);
    EXPECT_EQ(storage().getIntFromStorage(StorageKey::nv_visitedPCount), std::optional<std::int64_t>(4));
}

TEST_F(AnalyticsTest, GeneralActivityCarriesTheCallersCode) {
    useConfig(true);
    server_.on("POST", kActivityPath, LoopbackReply::text(201, "accepted"));
    NorviaAnalytics::norviaSendGeneralActivity(501);
    ASSERT_TRUE(waitForLine("accepted"));
    ASSERT_EQ(requestsBeforeSentinel(), 1u);
    const auto body = bodyOf(server_.requests()[0]);
    EXPECT_EQ(body["code"], 501);
    EXPECT_EQ(body["u"], nlohmann::json::parse(utmText()));
}

TEST_F(AnalyticsTest, CustomEventCarriesItsPairWithoutStartUp) {
    // No configuration and analytics off: custom events need only the stored session values.
    storage().set(false, StorageKey::nv_analytics);
    server_.on("POST", kActivityPath, LoopbackReply::empty(201));

    NorviaVaask::sendCustomEvent("color", "blue");
    NorviaVaask::sendCustomEvent("cart", nlohmann::json{{"items", 2}, {"sum", 9.5}});
    ASSERT_TRUE(server_.waitForRequests(2));
    ASSERT_TRUE(test::waitForLinesStartingWith(console_, "<HTTPURLResponse: ", 2));
    std::vector<nlohmann::json> events;
    for (const auto& r : server_.requests()) events.push_back(bodyOf(r)["e"]);
    EXPECT_NE(std::find(events.begin(), events.end(), nlohmann::json{{"color", "blue"}}), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), nlohmann::json{{"cart", R"({"items":2,"sum":9.5})"}}),
              events.end());
    for (const auto& r : server_.requests()) {
        EXPECT_EQ(bodyOf(r)["code"], 205);
        // "e" follows "app" in the written order.
        EXPECT_EQ(r.body.find(R"("app":"com.example.host","e":{)"), r.body.find(R"("app")")) << r.body;
    }

    // Host text that is not well-formed UTF-8 travels as the well-formed text the SDK keeps.
    server_.clearRequests();
    NorviaVaask::sendCustomEvent(std::string("k\xFF", 2), std::string("v\xC3\0", 3));
    ASSERT_TRUE(test::waitForLinesStartingWith(console_, "<HTTPURLResponse: ", 3));  // its reply is in
    ASSERT_EQ(server_.requestCount(), 1u);
    EXPECT_EQ(bodyOf(server_.requests()[0])["e"], (nlohmann::json{{"k\xEF\xBF\xBD", "v\xEF\xBF\xBD\xEF\xBF\xBD"}}));

    // Refused: the missing error is reported.
    server_.on("POST", kActivityPath, LoopbackReply::empty(400));
    NorviaVaask::sendCustomEvent("color", "red");
    ASSERT_TRUE(waitForLine("error from custom event"));

    // No session values stored: nothing is sent.
    server_.clearRequests();
    storage().defaultStorage()->removeObject("nv_uniq_session_id");
    NorviaVaask::sendCustomEvent("color", "green");
    EXPECT_EQ(requestsBeforeSentinel(), 0u);
}

TEST_F(AnalyticsTest, DefaultDomainsShareTheActivityUrlWithCrashReports) {
    storage().set(true, StorageKey::nv_crash);
    NorviaAnalytics::setDefaultDomains();
    const auto activity = storage().getStringFromStorage(StorageKey::nv_activity_url);
    ASSERT_TRUE(activity);
    EXPECT_EQ(activity->rfind("https://", 0), 0u) << *activity;
    EXPECT_NE(activity->find("/v2/activity?type=mobile"), std::string::npos);
    EXPECT_EQ(storage().getStringFromStorage(StorageKey::nv_crash_url), activity);
    EXPECT_TRUE(storage().getBool(StorageKey::nv_crash));
}

}  // namespace
}  // namespace norvia
