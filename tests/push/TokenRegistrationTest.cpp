// Device-token registration: the token text, the authorization asked for, the comparison with the
// accepted token, the registration against a real loopback server, and the delegate calls with the
// queues they arrive on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CompletionWaiter.h"
#include "ConsoleCapture.h"
#include "LoopbackServer.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"
#include "core/NorviaRequest.h"
#include "core/TrackingFixture.h"
#include "push/TokenRegistration.h"

namespace norvia {
namespace {

using platform::notifications::AuthorizationOptions;
using platform::notifications::UserNotificationCenter;
using test::CallSite;
using test::LoopbackReply;
using test::LoopbackRequest;
using test::LoopbackServer;

// The stored URLs carry "?type=mobile" after these paths, but requests are filtered on the bare
// path, so the constants must stay free of a query.
constexpr const char* kUsersPath = "/v2/users";
constexpr const char* kActivityPath = "/v2/activity";
// The bytes cover the cases where a digit could get lost: 0x00 gives "00", 0x0f keeps its leading
// zero as "0f", and 0xa0 keeps its trailing one as "a0". The text below must change together with
// them.
const std::vector<std::uint8_t> kToken = {0x00, 0x0f, 0xa0};
constexpr const char* kTokenText = "000fa0";

// One delegate call: "changed:<token>" or "inited:<true|false>", with what "nv_tok" held then and
// how many requests the server had received.
struct DelegateCall {
    std::string what;
    // Empty optional means nothing is stored, which differs from a stored empty string: the empty
    // token is a value that can be registered too.
    std::optional<std::string> storedToken;
    std::size_t requestsSeen = 0;
};

// Turns each delegate callback into a snapshot that the test thread can wait for and examine
// later. It keeps only a reference to the server, so the server has to outlive it.
class RecordingDelegate : public NorviaVaaskDelegate {
public:
    explicit RecordingDelegate(const LoopbackServer& server) : server_(server) {}
    void notificationTokenChanged(const std::string& token) override { record("changed:" + token); }
    void norviaInited(bool success) override { record(std::string("inited:") + (success ? "true" : "false")); }

    test::CompletionWaiter<DelegateCall> calls;

private:
    void record(std::string what) {
        // Storage and request count are read inside the callback, before it returns to the SDK.
        // Reading them later from the test would miss the order being checked, because the token
        // is stored right after the 201 has been reported.
        handle_.record(DelegateCall{std::move(what), StorageManager().getToken(), server_.requestCount()});
    }
    const LoopbackServer& server_;
    // Has to be declared after calls: members are initialized in declaration order, and the handle
    // is taken from the finished waiter.
    test::CompletionWaiter<DelegateCall>::Handle handle_ = calls.handle();
};

// Only a 201 counts as acceptance. A 200 with the same body and a connection closed without an
// answer both end in "inited:false" and leave the stored token alone.
enum class Reply { created, ok, reset };

class TokenRegistrationTest : public test::TrackingFixture {
protected:
    // The member initializers have run by now, so the server can already supply the URLs that are
    // stored here. The users path gets no reply yet; a test picks one with answerUsers before it
    // registers.
    TokenRegistrationTest() {
        UserNotificationCenter::current().resetForTesting();
        NorviaRequest::setTimeoutsForTesting({5.0, 5.0});
        storeSession();
        storage().set(server_.url(std::string(kUsersPath) + "?type=mobile"), StorageKey::nv_user_url);
        storage().set(server_.url(std::string(kActivityPath) + "?type=mobile"), StorageKey::nv_activity_url);
        // Analytics is on by default, so the checks that no activity was sent after a granted
        // permission are not satisfied merely by a switch that is off.
        NorviaState::setConfig(NorviaBuilder("key-1").analytics(true).build());
        // This pair shows up in the posted device record as "u":{"utm_ht":"key-1"}.
        NorviaVaask::setUtm("ht", "key-1");
        NorviaVaask::setNorviaDelegate(delegate_);
        server_.on("POST", kActivityPath, LoopbackReply::json(201, "{}"));
    }
    // The timeouts and the notification center are shared by the whole process, so they are put
    // back here for the tests that follow. The body runs before the members, including the server,
    // are destroyed.
    ~TokenRegistrationTest() override {
        NorviaRequest::setTimeoutsForTesting({});
        UserNotificationCenter::current().resetForTesting();
    }

    // May be called repeatedly in one test: the table tests rely on the latest reply for the path
    // being the one used.
    void answerUsers(Reply reply) {
        switch (reply) {
            case Reply::created: server_.on("POST", kUsersPath, LoopbackReply::json(201, "{}")); break;
            case Reply::ok: server_.on("POST", kUsersPath, LoopbackReply::json(200, "{}")); break;
            case Reply::reset: server_.on("POST", kUsersPath, LoopbackReply::closeWithoutAnswer()); break;
        }
    }
    // An empty optional removes the key instead of storing false, since absent and off are
    // separate stored states. The literal name must match the key that StorageKey::nv_push writes.
    static void setPush(std::optional<bool> on) {
        if (on) storage().set(*on, StorageKey::nv_push);
        else storage().defaultStorage()->removeObject("nv_push");
    }
    // Returns copies in the order the server lists them, so the result stays usable when more
    // requests arrive or the server's list is cleared.
    std::vector<LoopbackRequest> requestsTo(const std::string& path) const {
        std::vector<LoopbackRequest> found;
        for (const auto& r : server_.requests())
            if (r.path == path) found.push_back(r);
        return found;
    }
    std::vector<std::string> callNames() const {
        std::vector<std::string> names;
        for (const auto& c : delegate_->calls.calls()) names.push_back(c.what);
        return names;
    }
    // Until "nv_tok" holds the value (it is stored right after the delegate has heard of the 201).
    static bool tokenBecomes(const std::optional<std::string>& value) {
        // The store happens on another thread, so the value is polled while the main run loop
        // runs. Optionals are compared: nullopt matches only a missing token, and an empty string
        // only a stored empty one.
        return platform::dispatch::RunLoop::main().runUntil([&] { return storage().getToken() == value; }, 10.0);
    }

    // Declared before the delegate, whose initializer needs it. Members are destroyed in reverse
    // order, so the fixture lets go of its delegate before the server goes away.
    LoopbackServer server_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>(server_);
    test::ConsoleCapture console_;
};

TEST(TokenTextTest, EachByteIsTwoLowerCaseDigits) {
    const struct {
        std::vector<std::uint8_t> bytes;
        std::string text;
    } cases[] = {
        {{0x00, 0x0f, 0xa0}, "000fa0"},
        {{}, ""},
        {{0xff, 0x10, 0x01, 0xab}, "ff1001ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(NorviaTokenRegistration::serializeDeviceToken(c.bytes), c.text);
    std::vector<std::uint8_t> all;
    // The counter is an int because an eight-bit one would wrap from 255 to 0 and never reach 256.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    const std::string text = NorviaTokenRegistration::serializeDeviceToken(all);
    // 256 bytes at two digits each make 512 characters. This is an assertion because substr(504)
    // would throw on a text shorter than that; offset 504 is byte 252, 0xfc.
    ASSERT_EQ(text.size(), 512u);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(504), "fcfdfeff");
}

// Push on and permission granted: each stored token and reply, the delegate calls in order, the
// requests sent and what "nv_tok" holds afterwards.
TEST_F(TokenRegistrationTest, GrantedRegistersATokenThatDiffers) {
    // The comparison is of exact text: "000FA0" names the same bytes as "000fa0" but counts as a
    // different token and is registered again. Only an identical text skips both the change call
    // and the request, and still reports success.
    const struct {
        const char* name;
        std::optional<std::string> stored;
        Reply reply;
        // The expected calls in order; their number is also how many the test waits for.
        std::vector<std::string> calls;
        std::size_t registrations;
        std::optional<std::string> tokenAfter;
    } cases[] = {
        {"none stored, 201", std::nullopt, Reply::created, {"changed:000fa0", "inited:true"}, 1, kTokenText},
        {"none stored, 200", std::nullopt, Reply::ok, {"changed:000fa0", "inited:false"}, 1, std::nullopt},
        {"none stored, reset", std::nullopt, Reply::reset, {"changed:000fa0", "inited:false"}, 1, std::nullopt},
        {"other stored, 201", "0a0b", Reply::created, {"changed:000fa0", "inited:true"}, 1, kTokenText},
        {"other stored, 200", "0a0b", Reply::ok, {"changed:000fa0", "inited:false"}, 1, "0a0b"},
        {"other stored, reset", "0a0b", Reply::reset, {"changed:000fa0", "inited:false"}, 1, "0a0b"},
        {"upper-case form stored", "000FA0", Reply::created, {"changed:000fa0", "inited:true"}, 1, kTokenText},
        {"same stored", kTokenText, Reply::created, {"inited:true"}, 0, kTokenText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserNotificationCenter::current().resetForTesting();
        server_.clearRequests();
        // The fixture is built once for the whole table, so each row needs a fresh recorder. With
        // the old one, the previous row's calls would satisfy the wait at once.
        delegate_ = std::make_shared<RecordingDelegate>(server_);
        NorviaVaask::setNorviaDelegate(delegate_);
        setPush(true);
        if (c.stored) storage().set(*c.stored, StorageKey::nv_tok);
        else storage().defaultStorage()->removeObject("nv_tok");
        answerUsers(c.reply);

        NorviaVaask::registerToken(kToken);
        // Stops the test on a timeout, because front() and back() below need at least one recorded
        // call.
        ASSERT_TRUE(delegate_->calls.wait(c.calls.size()));
        EXPECT_TRUE(tokenBecomes(c.tokenAfter));
        EXPECT_EQ(callNames(), c.calls);
        EXPECT_EQ(requestsTo(kUsersPath).size(), c.registrations);
        EXPECT_TRUE(requestsTo(kActivityPath).empty());

        // The delegate hears of a new token before its registration is sent, and of a 201 before
        // the token is stored.
        const auto calls = delegate_->calls.calls();
        if (c.registrations > 0) {
            EXPECT_EQ(calls.front().requestsSeen, 0u);
        }
        // The last call still sees the old value. In the row "other stored, 201", "inited:true" is
        // recorded while "0a0b" is stored, and "000fa0" replaces it only afterwards.
        EXPECT_EQ(calls.back().storedToken, c.stored);

        // The comparison runs on the notification center's queue, a registration's outcome on the
        // URL session's; never on the main thread.
        const auto sites = delegate_->calls.sites();
        for (const CallSite& site : sites) EXPECT_FALSE(site.mainThread);
        // Holds for the row without a registration too: there the single "inited:true" comes
        // straight from the comparison, with no URL session involved.
        EXPECT_EQ(sites.front().queueLabel, UserNotificationCenter::callbackQueueLabel);
        if (c.registrations > 0) {
            EXPECT_TRUE(sites.back().onCallbackQueue());
            EXPECT_NE(sites.back().queueLabel, UserNotificationCenter::callbackQueueLabel);
        }

        // Authorization is asked for alert, badge and sound (raw value 7).
        auto& center = UserNotificationCenter::current();
        // Exactly one because the center is reset for each row; the row whose token is already
        // stored asks as well.
        EXPECT_EQ(center.requestedAuthorizationCount(), 1);
        EXPECT_EQ(center.lastRequestedAuthorizationOptions(),
                  AuthorizationOptions::alert | AuthorizationOptions::badge | AuthorizationOptions::sound);
        EXPECT_EQ(static_cast<unsigned>(*center.lastRequestedAuthorizationOptions()), 7u);
    }
}

TEST_F(TokenRegistrationTest, RegistrationPostsTheDeviceRecord) {
    setPush(true);
    answerUsers(Reply::created);
    NorviaVaask::registerToken(kToken);
    ASSERT_TRUE(delegate_->calls.wait(2));
    const auto posts = requestsTo(kUsersPath);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].queryValue("type"), "mobile");
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    const std::string cs = R"({"ns":3,"sid":"1700000000","scn":2,"cid":"1690000000.0123456789"})";
    // The body is compared as text, so the order of the fields is part of what is checked. The
    // "code":201 at its end belongs to the record being sent and is there before the server has
    // answered.
    EXPECT_EQ(posts[0].body,
              R"({"ts_current":1700000000,"app":"com.example.host","app_version":"3.1","sdk_version":")" +
                  sdkVersion() +
                  R"(","os":"iOS","version":"17.0","mfg":"Apple","model":"iPhone 13","sdk":"Norvia push sdk",)"
                  R"("lang":"de","u":{"utm_ht":"key-1"},"token":"000fa0","cs":)" +
                  cs + R"(,"code":201})");

    // Accepted now: the same token again only reports success, and asks for authorization again.
    ASSERT_TRUE(tokenBecomes(std::string(kTokenText)));
    // The wait for the stored token has to come first. Otherwise this call could still find
    // nothing stored, report a change and post a second time.
    NorviaVaask::registerToken(kToken);
    ASSERT_TRUE(delegate_->calls.wait(3));
    EXPECT_EQ(callNames(), (std::vector<std::string>{"changed:000fa0", "inited:true", "inited:true"}));
    EXPECT_EQ(requestsTo(kUsersPath).size(), 1u);
    EXPECT_EQ(UserNotificationCenter::current().requestedAuthorizationCount(), 2);
}

// No bytes give the text "", which differs from having no token stored, so the first call
// announces a change and registers. Once "" is stored, the second call finds it equal and only
// reports success.
TEST_F(TokenRegistrationTest, EmptyTokenIsComparedAndRegisteredLikeAnyOther) {
    setPush(true);
    answerUsers(Reply::created);
    NorviaVaask::registerToken({});
    ASSERT_TRUE(delegate_->calls.wait(2));
    EXPECT_EQ(callNames(), (std::vector<std::string>{"changed:", "inited:true"}));
    ASSERT_EQ(requestsTo(kUsersPath).size(), 1u);
    // The closing quote and comma are part of the search, so the field must be present and empty;
    // a missing field or a longer token would not match.
    EXPECT_NE(requestsTo(kUsersPath)[0].body.find(R"("token":"",)"), std::string::npos);
    ASSERT_TRUE(tokenBecomes(std::string()));

    NorviaVaask::registerToken({});
    ASSERT_TRUE(delegate_->calls.wait(3));
    EXPECT_EQ(callNames().back(), "inited:true");
    EXPECT_EQ(requestsTo(kUsersPath).size(), 1u);
}

// A refusal sends the 501 activity when analytics is on and tells the delegate nothing, whatever is
// stored; with analytics off nothing at all is sent.
TEST_F(TokenRegistrationTest, RefusalSendsTheActivityAndNothingElse) {
    const struct {
        const char* name;
        std::optional<std::string> stored;
        bool analytics;
    } cases[] = {
        {"no token stored", std::nullopt, true},
        {"same token stored", kTokenText, true},
        {"analytics off", kTokenText, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserNotificationCenter::current().resetForTesting();
        UserNotificationCenter::current().setAuthorizationAnswer(false);
        server_.clearRequests();
        setPush(true);
        NorviaState::setConfig(NorviaBuilder("key-1").analytics(c.analytics).build());
        if (c.stored) storage().set(*c.stored, StorageKey::nv_tok);
        else storage().defaultStorage()->removeObject("nv_tok");
        answerUsers(Reply::created);

        NorviaVaask::registerToken(kToken);
        // With analytics on, the arriving activity shows that the refusal has been handled. With
        // it off there is nothing to wait for, so a barrier on the center's queue takes its place.
        if (c.analytics) {
            ASSERT_TRUE(server_.waitForRequests(1));
            const auto activities = requestsTo(kActivityPath);
            ASSERT_EQ(activities.size(), 1u);
            // A body without "code" yields the default 0 and fails the comparison.
            EXPECT_EQ(nlohmann::json::parse(activities[0].body).value("code", 0), 501);
        } else {
            test::CompletionWaiter<int> barrier;  // the center's queue is serial: the answer has run
            UserNotificationCenter::current().getDeliveredNotifications([h = barrier.handle()](auto) { h.record(0); });
            ASSERT_TRUE(barrier.wait());
        }
        EXPECT_TRUE(requestsTo(kUsersPath).empty());
        // The delegate is not replaced between rows, so this covers the rows before as well.
        EXPECT_EQ(delegate_->calls.count(), 0u);
        EXPECT_EQ(storage().getToken(), c.stored);
    }
}

// Push off or absent: no authorization, no delegate call, no request; "nv_wd" becomes true only
// when it was stored false.
TEST_F(TokenRegistrationTest, PushOffOnlyMarksAStoredFalseDisabledFlag) {
    const struct {
        std::optional<bool> push;
        std::optional<bool> wd;
        std::optional<bool> wdAfter;
    } cases[] = {
        {false, false, true},
        {false, true, true},
        {false, std::nullopt, std::nullopt},
        {std::nullopt, false, true},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "push " << (c.push ? (*c.push ? "on" : "off") : "absent") << ", nv_wd "
                                        << (c.wd ? (*c.wd ? "true" : "false") : "absent"));
        setPush(c.push);
        if (c.wd) storage().set(*c.wd, StorageKey::nv_wd);
        else storage().defaultStorage()->removeObject("nv_wd");
        // A token other than the one registered, so a comparison that ran by mistake would show up
        // as a change call and a request.
        storage().set("0a0b", StorageKey::nv_tok);
        answerUsers(Reply::created);

        // Cleared for each row, so that the single expected line comes from this call alone.
        console_.clear();
        NorviaVaask::registerToken(kToken);
        EXPECT_EQ(console_.lines(), std::vector<std::string>{kTokenText});  // printed whatever the switch
        // Read without waiting: with push off, the flag is already settled when registerToken
        // returns.
        EXPECT_EQ(storage().wasDisabled(), c.wdAfter);
        EXPECT_EQ(UserNotificationCenter::current().requestedAuthorizationCount(), 0);
        EXPECT_EQ(storage().getToken(), std::optional<std::string>("0a0b"));
    }
    // Neither the request list nor the delegate is reset in the loop, so these two checks cover
    // all rows together.
    EXPECT_EQ(server_.requestCount(), 0u);
    EXPECT_EQ(delegate_->calls.count(), 0u);
}

// Before the SDK has ever started here there are no session values to register with: the delegate
// hears of the new token and of the failure, and nothing is sent. A wrong-typed value counts as none.
TEST_F(TokenRegistrationTest, WithoutStoredSessionValuesNothingIsSent) {
    const char* missing[] = {"nv_session_num", "nv_session_id", "nv_visitedPCount", "nv_uniq_session_id",
                             "nv_user_url"};
    for (const char* key : missing) {
        SCOPED_TRACE(key);
        // Puts back the key that the previous round removed, so exactly one value is missing at a
        // time.
        storeSession();
        storage().set(server_.url(kUsersPath), StorageKey::nv_user_url);
        storage().defaultStorage()->removeObject(key);
        delegate_ = std::make_shared<RecordingDelegate>(server_);
        NorviaVaask::setNorviaDelegate(delegate_);
        UserNotificationCenter::current().resetForTesting();
        setPush(true);
        answerUsers(Reply::created);
        NorviaVaask::registerToken(kToken);
        ASSERT_TRUE(delegate_->calls.wait(2));
        // The change is announced before the session values are found to be lacking. No round gets
        // a token accepted, so "changed" is expected again each time.
        EXPECT_EQ(callNames(), (std::vector<std::string>{"changed:000fa0", "inited:false"}));
    }
    storeSession();
    storage().set(server_.url(kUsersPath), StorageKey::nv_user_url);
    storage().set(std::int64_t{5}, StorageKey::nv_session_id);  // not a String
    delegate_ = std::make_shared<RecordingDelegate>(server_);
    NorviaVaask::setNorviaDelegate(delegate_);
    NorviaVaask::registerToken(kToken);
    ASSERT_TRUE(delegate_->calls.wait(2));
    EXPECT_EQ(callNames().back(), "inited:false");
    // Counts over all rounds and the wrong-typed case, as the request list is not cleared in this
    // test.
    EXPECT_EQ(server_.requestCount(), 0u);
}

// Without a delegate the outcome is still stored.
TEST_F(TokenRegistrationTest, WithoutDelegateTheAcceptedTokenIsStillStored) {
    setPush(true);
    answerUsers(Reply::created);
    // Replaces the delegate set by the fixture. The recorder itself stays alive, so its count can
    // show that it was not called.
    NorviaVaask::setNorviaDelegate(nullptr);
    NorviaVaask::registerToken(kToken);
    // With no delegate call to wait for, the request's arrival is the first sign of progress; the
    // stored token follows once the 201 has been handled.
    ASSERT_TRUE(server_.waitForRequests(1));
    EXPECT_TRUE(tokenBecomes(std::string(kTokenText)));
    EXPECT_EQ(delegate_->calls.count(), 0u);
}

// Overlapping registrations of different tokens each compare and register on their own; whichever
// 201 arrives last decides "nv_tok".
TEST_F(TokenRegistrationTest, OverlappingRegistrationsEachComplete) {
    setPush(true);
    answerUsers(Reply::created);
    const std::vector<std::vector<std::uint8_t>> tokens = {{0x01}, {0x02}, {0x03}, {0x04}};
    std::vector<std::thread> threads;
    // Each thread captures its own copy of the token. Joining only shows that registerToken has
    // returned; the comparisons and replies may still be under way.
    for (const auto& t : tokens) threads.emplace_back([t] { NorviaVaask::registerToken(t); });
    for (auto& th : threads) th.join();
    // Four tokens with two calls each, "changed" and "inited". Each token is registered once, so
    // whichever one is stored at the moment of a comparison, it differs and no registration is
    // skipped.
    ASSERT_TRUE(delegate_->calls.wait(8));
    ASSERT_TRUE(server_.waitForRequests(4));
    const std::vector<std::string> texts = {"01", "02", "03", "04"};
    EXPECT_TRUE(platform::dispatch::RunLoop::main().runUntil(
        [&] {
            // Any of the four texts is accepted, because the order in which the replies arrive is
            // not fixed.
            auto stored = storage().getToken();
            return stored && std::find(texts.begin(), texts.end(), *stored) != texts.end();
        },
        10.0));
    std::size_t changed = 0, inited = 0;
    for (const auto& name : callNames()) {
        // rfind with position 0 matches only at the start of the name, and the resulting bool adds
        // 0 or 1.
        changed += name.rfind("changed:", 0) == 0;
        inited += name == "inited:true";
    }
    EXPECT_EQ(changed, 4u);
    EXPECT_EQ(inited, 4u);
}

}  // namespace
}  // namespace norvia
