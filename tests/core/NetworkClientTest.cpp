// The network client's tracking-server POSTs against a real loopback server: request shape and
// bodies, console lines, completions, the open-activity resend counter, and missing endpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleCapture.h"
#include "LoopbackServer.h"
#include "NorviaPlatform/Console.h"
#include "TrackingFixture.h"
#include "core/Analytics.h"
#include "core/NorviaRequest.h"
#include "core/TrackingRecords.h"

namespace norvia {
namespace {

using test::ConsoleCapture;
using test::countLines;
using test::LoopbackReply;
using test::LoopbackRequest;
using test::LoopbackServer;
using test::Outcomes;
using test::waitForLines;

// The paths carry no query. Server replies are registered under the bare path, while the stored
// addresses add "?type=mobile", so a request's target and its path differ.
const char* const kActivityPath = "/v2/activity";
const char* const kUserPath = "/v2/users";

// Each test gets its own server, client and outcome collector, with the session and both endpoint
// addresses already in storage. The client reads its endpoints from storage, so a test can
// redirect or disable it by changing the stored values.
class NetworkClientTest : public test::TrackingFixture {
protected:
    // The members already exist when this body runs, which is why server_ can supply its address
    // here. The page name set last is the one eventText expects under "dl" and "dt".
    NetworkClientTest() {
        storeSession();
        auto s = storage();
        s.set(server_.url(std::string(kActivityPath) + "?type=mobile"), StorageKey::nv_activity_url);
        s.set(server_.url(std::string(kUserPath) + "?type=mobile"), StorageKey::nv_user_url);
        NorviaAnalytics::setCurrentPage("HomeVC");
    }

    // Session details are read from storage at the moment of the call, so a test that changed the
    // session first would get a different body.
    static ActivityBody event(std::int64_t code) {
        return tracking::makeActivityBody(code, {}, tracking::sessionInfoFromStorage(storage()));
    }
    // The encoding of event(code) under the fixture's device, locale, clock and storage.
    std::string eventText(std::int64_t code) const {
        // Compared as text and not as parsed JSON, so key order and number formatting are part of
        // the expectation. Only the SDK version and the code vary. A field added to the activity
        // body has to be added here at the same position.
        return R"({"ts_current":1700000000,"app":"com.example.host","ver":")" + sdkVersion() +
               R"(","version":"17.0","model":"iPhone 13","lang":"de","u":{},"code":)" + std::to_string(code) +
               R"(,"cs":{"ns":3,"sid":"1700000000","scn":2,"cid":"1690000000.0123456789"},"dl":"HomeVC",)"
               R"("vt":"1690000000","tmz":5,"ua":{"z":1,"t":"iOS","de":"de","dt":"HomeVC","sr":"844.0x390.0",)"
               R"("vp":"844.0x390.0","v":"3.1"}})";
    }

    // Empty when no integer is stored, which tests use to tell "never counted" from a counter of
    // 0.
    static std::optional<std::int64_t> openCounter() { return storage().getIntFromStorage(StorageKey::nv_openCounter); }

    // All completions made here feed the same outcomes_, so its count adds up across the calls of
    // one test. A test with several sends must wait for the running total.
    NorviaRequest::ActivityCompletion collect() { return outcomes_.completion(); }

    // Uses non-fatal checks, so a wrong method or header does not hide a wrong body checked
    // afterwards by the caller.
    static void expectTrackingPost(const LoopbackRequest& r, const std::string& path) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, path + "?type=mobile");
        EXPECT_EQ(r.header("Content-Type"), std::optional<std::string>("application/json"));
    }

    // Members are destroyed in reverse order: the client goes first, then the collector and the
    // server, and the console capture last. The client therefore never outlives the objects its
    // requests report to.
    ConsoleCapture console_;
    LoopbackServer server_;
    Outcomes outcomes_;
    NorviaRequest client_;
};

TEST_F(NetworkClientTest, InstallPostsTheEventAndPrintsIt) {
    server_.on("POST", kActivityPath, LoopbackReply::empty(201));
    client_.sendNorviaActivityInstall(event(200), collect());
    ASSERT_TRUE(outcomes_.wait(1));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    expectTrackingPost(requests[0], kActivityPath);
    EXPECT_EQ(requests[0].body, eventText(200));
    EXPECT_EQ(outcomes_.all()[0].status, 201);
    EXPECT_FALSE(outcomes_.all()[0].error);
    // The install call marks its printed body with a suffix, which the general activity does not
    // do.
    EXPECT_EQ(console_.lines().front(), eventText(200) + " ON INSTALL");
}

TEST_F(NetworkClientTest, GeneralActivityPassesAnyStatusAsAReply) {
    server_.on("POST", kActivityPath, LoopbackReply::text(500, "server trouble"));
    client_.sendNorviaActivity(event(501), collect());
    ASSERT_TRUE(outcomes_.wait(1));
    // The console is compared as a whole below, so the reply's line has to be there first. The
    // completion alone does not show that it has been printed.
    ASSERT_TRUE(waitForLines(console_, "server trouble"));

    EXPECT_EQ(server_.requests().at(0).body, eventText(501));
    // A 500 is still an answer from the server: the status is passed on, no error is set, and the
    // reply's text is printed like any other.
    EXPECT_EQ(outcomes_.all()[0].status, 500);
    EXPECT_FALSE(outcomes_.all()[0].error);
    EXPECT_EQ(console_.lines(), (std::vector<std::string>{eventText(501), "server trouble"}));
}

TEST_F(NetworkClientTest, TransportErrorsReachTheCompletionAndAreDescribed) {
    server_.on("POST", kActivityPath, LoopbackReply::closeWithoutAnswer());
    client_.sendNorviaActivityInstall(event(200), collect());
    client_.sendNorviaActivity(event(501), collect());
    ASSERT_TRUE(outcomes_.wait(2));
    for (const auto& o : outcomes_.all()) {
        // Status 0 means that no reply came. It goes together with a set error, so a caller can
        // tell a transport failure from an HTTP one.
        EXPECT_EQ(o.status, 0);
        ASSERT_TRUE(o.error);
        EXPECT_TRUE(platform::dispatch::RunLoop::main().runUntil(
            [&] { return console_.contains(o.error->localizedDescription); }));
    }
    EXPECT_EQ(openCounter(), std::nullopt);  // only open activities count their failures
}

TEST_F(NetworkClientTest, DeviceRegistrationPostsToTheUserEndpoint) {
    server_.on("POST", kUserPath, LoopbackReply::empty(201));
    const PushBody body = tracking::makePushBodyForToken("tok", {}, tracking::sessionInfoFromStorage(storage()));
    struct Result {
        bool replied;
        int status;
        bool error;
    };
    // Guards results, which the completion may fill on another thread while the test's wait
    // condition reads it.
    std::mutex m;
    std::vector<Result> results;
    auto completion = [&](bool replied, NorviaRequest::Reply reply, NorviaRequest::Error error) {
        std::lock_guard<std::mutex> lk(m);
        results.push_back({replied, reply ? reply->statusCode() : 0, error.has_value()});
    };
    client_.sendNorviaPushData(body, completion);
    // Runs the main loop while waiting, so that work queued there can proceed, and takes the lock
    // for each look at results.
    ASSERT_TRUE(platform::dispatch::RunLoop::main().runUntil([&] {
        std::lock_guard<std::mutex> lk(m);
        return !results.empty();
    }));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    expectTrackingPost(requests[0], kUserPath);
    // The "code":201 at the end belongs to the posted body. It is independent of the 201 status
    // the server happens to answer with.
    EXPECT_EQ(requests[0].body,
              R"({"ts_current":1700000000,"app":"com.example.host","app_version":"3.1","sdk_version":")" +
                  sdkVersion() +
                  R"(","os":"iOS","version":"17.0","mfg":"Apple","model":"iPhone 13","sdk":"Norvia push sdk",)"
                  R"("lang":"de","u":{},"token":"tok","cs":{"ns":3,"sid":"1700000000","scn":2,)"
                  R"("cid":"1690000000.0123456789"},"code":201})");
    EXPECT_EQ(console_.lines().front(), requests[0].body);

    // Registering the same route again replaces its reply, so the second send of the same body
    // fails in transport.
    server_.on("POST", kUserPath, LoopbackReply::closeWithoutAnswer());
    client_.sendNorviaPushData(body, completion);
    ASSERT_TRUE(platform::dispatch::RunLoop::main().runUntil([&] {
        std::lock_guard<std::mutex> lk(m);
        return results.size() == 2;
    }));
    std::lock_guard<std::mutex> lk(m);
    EXPECT_TRUE(results[0].replied && results[0].status == 201 && !results[0].error);
    // The completion's three arguments must agree: without a reply the flag is false, the reply is
    // null and the error is set.
    EXPECT_TRUE(!results[1].replied && results[1].status == 0 && results[1].error);
}

// Each open activity resends the body once per earlier failed open, at most 100 times per batch, so
// a corrupted or huge counter cannot turn one event into a flood.
TEST_F(NetworkClientTest, OpenActivityResendsOncePerStoredFailure) {
    struct Case {
        const char* name;
        // Empty leaves the stored value as it is. That row has to come first, because each
        // finished row leaves the counter at 0 and the key would no longer be absent.
        std::optional<platform::PlistValue> stored;  // "nv_openCounter" before the send
        // One for the event itself plus the stored failures, held between 0 and 100. A stored 2
        // gives 3 requests, 100 and 101 both give 101, and -7 or text counts as 0 and gives 1.
        std::size_t requests;
    } cases[] = {
        {"absent", std::nullopt, 1},
        {"0", platform::PlistValue(std::int64_t{0}), 1},
        {"2", platform::PlistValue(std::int64_t{2}), 3},
        {"the cap", platform::PlistValue(std::int64_t{100}), 101},
        {"one past the cap", platform::PlistValue(std::int64_t{101}), 101},
        {"huge", platform::PlistValue(std::numeric_limits<std::int64_t>::max()), 101},
        {"negative", platform::PlistValue(std::int64_t{-7}), 1},
        {"not a number", platform::PlistValue(std::string("many")), 1},
    };
    server_.on("POST", kActivityPath, LoopbackReply::empty(201));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.clearRequests();
        // A fresh collector per row, so the counts below start from zero and do not include
        // earlier batches.
        Outcomes outcomes;
        console_.clear();
        // Written through the underlying store by its raw key, because a row may hold text where a
        // number belongs.
        if (c.stored) storage().defaultStorage()->set("nv_openCounter", *c.stored);
        client_.sendNorviaActivityOpen(event(205), outcomes.completion());
        ASSERT_TRUE(outcomes.wait(c.requests));
        ASSERT_TRUE(outcomes.waitDropped()) << "every request of the batch has been answered";
        ASSERT_TRUE(server_.waitForRequests(c.requests));

        const auto requests = server_.requests();
        // Waiting for c.requests shows only that enough arrived. The exact comparison catches a
        // batch that sent too many.
        ASSERT_EQ(requests.size(), c.requests);
        for (const auto& r : requests) EXPECT_EQ(r.body, eventText(205));
        EXPECT_EQ(outcomes.count(), c.requests);
        for (const auto& o : outcomes.all()) EXPECT_EQ(o.status, 201);
        // The batch takes the stored failures and resets the counter to 0, and successes do not
        // push it below that. Without the reset, the same failures would be resent by each later
        // open.
        EXPECT_EQ(openCounter(), std::optional<std::int64_t>(0));
        EXPECT_EQ(countLines(console_, "Open sent successfully"), c.requests);
        EXPECT_EQ(countLines(console_, eventText(205)), 0u);  // the open request prints no body
    }
}

TEST_F(NetworkClientTest, FailedOpenIsCountedAndResentByTheNextOpen) {
    // Queued replies are used up one per request, unlike those registered with on, which answer
    // each request to their route.
    server_.enqueue(LoopbackReply::closeWithoutAnswer());
    client_.sendNorviaActivityOpen(event(205), collect());
    ASSERT_TRUE(outcomes_.wait(1));
    EXPECT_TRUE(outcomes_.all()[0].error);
    // Counting starts from an absent value as if it were 0.
    EXPECT_EQ(openCounter(), std::optional<std::int64_t>(1));
    EXPECT_TRUE(waitForLines(console_, "Request ERROR"));

    server_.enqueue(LoopbackReply::empty(201));
    server_.enqueue(LoopbackReply::empty(201));
    client_.sendNorviaActivityOpen(event(205), collect());
    // One outcome from the first open plus two from the second, which sends its own event and the
    // one failure stored before.
    ASSERT_TRUE(outcomes_.wait(3));
    EXPECT_EQ(server_.requestCount(), 3u);
    EXPECT_EQ(openCounter(), std::optional<std::int64_t>(0));
}

// A stored 1 makes a batch of two, one failing and one succeeding. The result is 1 in either order
// of arrival: a success before the failure finds 0 and leaves it, and a success after it finds 1
// and leaves that.
TEST_F(NetworkClientTest, ACounterOfOneIsNotLoweredByASuccess) {
    storage().set(std::int64_t{1}, StorageKey::nv_openCounter);
    server_.enqueue(LoopbackReply::closeWithoutAnswer());
    server_.enqueue(LoopbackReply::empty(201));
    client_.sendNorviaActivityOpen(event(205), collect());
    ASSERT_TRUE(outcomes_.wait(2));
    ASSERT_TRUE(waitForLines(console_, "Request ERROR"));
    // Reset to 0, raised to 1 by the failure; the success never lowers 1 (nor 0).
    EXPECT_EQ(openCounter(), std::optional<std::int64_t>(1));
}

TEST_F(NetworkClientTest, DecreaseCounterLowersOnlyFromTwoUp) {
    struct Case {
        std::optional<platform::PlistValue> stored;
        std::optional<platform::PlistValue> after;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {platform::PlistValue(std::int64_t{1}), platform::PlistValue(std::int64_t{1})},
        {platform::PlistValue(std::int64_t{2}), platform::PlistValue(std::int64_t{1})},
        {platform::PlistValue(std::int64_t{5}), platform::PlistValue(std::int64_t{4})},
        {platform::PlistValue("7"), platform::PlistValue("7")},
    };
    auto defaults = storage().defaultStorage();
    for (const auto& c : cases) {
        if (c.stored) defaults->set("nv_openCounter", *c.stored);
        else defaults->removeObject("nv_openCounter");
        // The same argument is used for each row, and the outcome follows the stored value alone:
        // 5 becomes 4, 2 becomes 1, and 1 stays.
        client_.decreaseCounter(99);
        // Compares the raw stored object, so an absent key must not be created and the text "7"
        // must stay text, though it looks like a number.
        EXPECT_EQ(defaults->object("nv_openCounter"), c.after);
    }
}

// Failures of different calls arriving at once are all counted.
TEST_F(NetworkClientTest, ConcurrentFailuresAreAllCounted) {
    constexpr std::size_t kCalls = 8;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Holds each reply until all requests have arrived. If one failure came back early, the
    // counter would be 1 and a later caller would send two requests, which breaks the count of
    // eight. The ten-second limit keeps a broken run from hanging.
    server_.on("POST", kActivityPath, [&](const LoopbackRequest&) {
        std::unique_lock<std::mutex> lk(m);
        cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
        return LoopbackReply::closeWithoutAnswer();
    });
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < kCalls; ++i)
        callers.emplace_back([&] { client_.sendNorviaActivityOpen(event(205), collect()); });
    // The replies are still held here, so the joins finish promptly only because sending does not
    // wait for the answer.
    for (auto& t : callers) t.join();
    // Every call took the counter while it was still 0, so each sent exactly one request.
    const bool arrived = server_.waitForRequests(kCalls);
    {
        // Released before arrived is asserted. The handlers use this function's local mutex,
        // condition and flag, so an early return must not leave them waiting.
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(outcomes_.wait(kCalls));
    ASSERT_TRUE(waitForLines(console_, "Request ERROR", kCalls));
    EXPECT_EQ(server_.requestCount(), kCalls);
    // Eight failures must raise the counter to exactly 8. Two updates that both read the same old
    // value would lose one.
    EXPECT_EQ(openCounter(), std::optional<std::int64_t>(kCalls));
}

TEST_F(NetworkClientTest, WithoutAUsableEndpointNothingIsSentOrCompleted) {
    // A count that must survive: an open that cannot be sent must not take and reset the stored
    // failures.
    storage().set(std::int64_t{2}, StorageKey::nv_openCounter);
    auto defaults = storage().defaultStorage();
    // The null entry stands for removed keys. Its cast gives the list a single element type,
    // without which the loop's type could not be deduced.
    for (const char* text : {static_cast<const char*>(nullptr), "", "not a url"}) {
        if (text) {
            storage().set(text, StorageKey::nv_activity_url);
            storage().set(text, StorageKey::nv_user_url);
        } else {
            defaults->removeObject("nv_activity_url");
            defaults->removeObject("nv_user_url");
        }
        bool pushCompleted = false;
        client_.sendNorviaActivityInstall(event(200), collect());
        client_.sendNorviaActivity(event(501), collect());
        client_.sendNorviaActivityOpen(event(205), collect());
        client_.sendSessionUpdate({{"a", "b"}}, collect());
        client_.sendNorviaPushData(tracking::makePushBody("s", {}, {}),
                                   [&](bool, auto, auto) { pushCompleted = true; });
        // Nothing was started, so nothing can complete later.
        EXPECT_EQ(outcomes_.count(), 0u);
        EXPECT_FALSE(pushCompleted);
        EXPECT_EQ(openCounter(), std::optional<std::int64_t>(2));
        EXPECT_TRUE(console_.lines().empty());
    }
    // A request made afterwards is the first the server sees.
    storage().set(server_.url(std::string(kActivityPath) + "?type=mobile"), StorageKey::nv_activity_url);
    // The restored address makes the client usable again without rebuilding it, so endpoints are
    // looked up per send.
    server_.on("POST", kActivityPath, LoopbackReply::text(201, "accepted"));
    client_.sendNorviaActivity(event(501), collect());
    ASSERT_TRUE(outcomes_.wait(1));
    ASSERT_TRUE(waitForLines(console_, "accepted"));
    // Fifteen calls were made without a usable endpoint, and none may show up now. The stored
    // counter of 2 adds nothing either, because a general activity does not resend.
    EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(NetworkClientTest, SessionUpdatePostsTheDictionary) {
    server_.on("POST", kActivityPath, LoopbackReply::empty(200));
    client_.sendSessionUpdate({{"b", "2"}, {"a", "1"}}, collect());
    ASSERT_TRUE(outcomes_.wait(1));
    // The keys come out sorted, whatever order the caller listed them in.
    EXPECT_EQ(server_.requests().at(0).body, R"({"a":"1","b":"2"})");
    EXPECT_EQ(outcomes_.all()[0].status, 200);
}

// The POSTs' time-outs count silence: the smaller of the request's and the session's ends a stalled POST as a
// transport error, while a reply that keeps arriving, however slowly, is read to its end.
TEST_F(NetworkClientTest, StalledPostsEndWithTheSmallerIdleTimeOut) {
    // Restores the time-outs in its destructor, so they are reset even when a failed assertion
    // leaves the test early. Passing zeros brings back the defaults, as the last check of this
    // test shows.
    struct TimeoutsScope {
        explicit TimeoutsScope(NorviaRequest::Timeouts t) { NorviaRequest::setTimeoutsForTesting(t); }
        ~TimeoutsScope() { NorviaRequest::setTimeoutsForTesting({0, 0}); }
    };
    LoopbackReply trickling = LoopbackReply::text(201, "accepted, slowly, bit by bit");
    // The text has 28 characters and so 27 pauses of 0.1 s. The whole takes longer than the 1.0 s
    // limits of its row, but no single pause comes near them.
    trickling.trickleInterval = 0.1;  // about 2.7 s in all, never silent for long
    struct Case {
        const char* name;
        // The request's limit comes first and the session's second. With {60, 0.4} and {0.4, 10}
        // the smaller value is on opposite sides, which shows that either one can end the POST.
        NorviaRequest::Timeouts timeouts;
        LoopbackReply reply;
        bool timesOut;
    };
    const Case cases[] = {
        {"the session's time-out", {60, 0.4}, LoopbackReply::stalled(30), true},
        {"the request's time-out", {0.4, 10}, LoopbackReply::stalled(30), true},
        {"silence, not the whole", {1.0, 1.0}, trickling, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimeoutsScope scope(c.timeouts);
        server_.clearRequests();
        server_.on("POST", kActivityPath, c.reply);
        server_.on("POST", kUserPath, c.reply);
        // A row that times out leaves the counter at 1. Without this reset the next open would
        // send two requests and break the expected totals of three outcomes and four requests.
        storage().set(std::int64_t{0}, StorageKey::nv_openCounter);
        console_.clear();
        Outcomes outcomes;
        auto collectHere = outcomes.completion();
        std::mutex m;
        std::optional<std::pair<bool, NorviaRequest::Error>> push;
        const auto start = std::chrono::steady_clock::now();
        client_.sendNorviaActivityInstall(event(200), collectHere);
        client_.sendNorviaActivity(event(501), collectHere);
        client_.sendNorviaActivityOpen(event(205), collectHere);
        client_.sendNorviaPushData(tracking::makePushBody("s", {}, {}), [&](bool replied, auto, auto error) {
            std::lock_guard<std::mutex> lk(m);
            push.emplace(replied, error);
        });
        // Install, general and open each complete once. The push registration reports through its
        // own completion and is awaited separately.
        ASSERT_TRUE(outcomes.wait(3, 20.0));
        ASSERT_TRUE(platform::dispatch::RunLoop::main().runUntil(
            [&] {
                std::lock_guard<std::mutex> lk(m);
                return push.has_value();
            },
            20.0));
        // The defaults (60 s and 10 s) would take 10 s; under load the shortened ones still end well before.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 8.0);
        EXPECT_EQ(server_.requestCount(), 4u);

        for (const auto& o : outcomes.all()) {
            if (c.timesOut) {
                ASSERT_TRUE(o.error);
                EXPECT_EQ(o.error->code, platform::URLError::TimedOut);
                EXPECT_EQ(o.status, 0);
            } else {
                EXPECT_FALSE(o.error);
                EXPECT_EQ(o.status, 201);
            }
        }
        {
            std::lock_guard<std::mutex> lk(m);
            // The flag and the error are opposites here: a timed-out push has an error and no
            // reply, a slow one has a reply and no error.
            EXPECT_EQ(push->first, !c.timesOut);
            EXPECT_EQ(push->second.has_value(), c.timesOut);
        }
        if (c.timesOut) {
            // A time-out counts as a failed open just as a dropped connection does.
            EXPECT_EQ(openCounter(), std::optional<std::int64_t>(1));
            EXPECT_TRUE(waitForLines(console_, "Request ERROR"));
            EXPECT_TRUE(waitForLines(console_, "The request timed out.", 2));  // install and general
        } else {
            EXPECT_EQ(openCounter(), std::optional<std::int64_t>(0));
            EXPECT_TRUE(waitForLines(console_, "accepted, slowly, bit by bit"));  // the general one prints it
            EXPECT_TRUE(waitForLines(console_, "Open sent successfully"));
        }
    }
    // Checked after the loop, when the last scope has ended.
    EXPECT_EQ(NorviaRequest::timeouts(), (NorviaRequest::Timeouts{60, 10}));
}

// The tracking server sees an open activity once per request the SDK counts: when the connection dies after the
// server has read the POST, the failure is counted and nothing is sent again behind the SDK's back.
TEST_F(NetworkClientTest, AnOpenWhoseConnectionDiesArrivesOnceAndCountsOneFailure) {
    server_.on("GET", "/warm", LoopbackReply::text(200, "warm").keepingAlive());
    server_.on("POST", kActivityPath, LoopbackReply::closeWithoutAnswer());
    // Leave a kept-alive connection to the tracking server in the process's pool.
    auto warmed = std::make_shared<std::promise<bool>>();
    platform::URLSession::shared()
        ->dataTask(*platform::URL::make(server_.url("/warm")),
                   [warmed](auto, auto reply, auto) { warmed->set_value(reply != nullptr); })
        ->resume();
    auto warm = warmed->get_future();
    // The bounded wait comes first, because get would block without limit if the answer never
    // arrived.
    ASSERT_EQ(warm.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_TRUE(warm.get());

    client_.sendNorviaActivityOpen(event(205), collect());
    ASSERT_TRUE(outcomes_.wait(1));
    ASSERT_TRUE(waitForLines(console_, "Request ERROR"));
    EXPECT_TRUE(outcomes_.all()[0].error);
    EXPECT_EQ(openCounter(), std::optional<std::int64_t>(1));
    const auto requests = server_.requests();
    // The warming GET plus a single POST. A transport that repeated the POST on a new connection
    // after the reused one died would make this 3, and the server would see one event twice.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, kActivityPath);
    EXPECT_EQ(requests[1].body, eventText(205));
}

// Calls the accessor twice and compares the results, so one that built a new client for each call
// would fail.
TEST_F(NetworkClientTest, SharedClientIsOneInstance) {
    EXPECT_NE(NorviaState::norviaRequest(), nullptr);
    EXPECT_EQ(NorviaState::norviaRequest(), NorviaState::norviaRequest());
}

}  // namespace
}  // namespace norvia
