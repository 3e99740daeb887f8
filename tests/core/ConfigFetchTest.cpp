// The remote configuration fetch against a loopback server: the request it sends, what each kind
// of reply changes in storage, what it prints, and a completion that runs exactly once.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CompletionWaiter.h"
#include "ConsoleCapture.h"
#include "LoopbackServer.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "TempAppGroup.h"
#include "core/ConfigFetch.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "core/Storage.h"

namespace norvia {
namespace {

using platform::PlistValue;
using platform::URLSession;
using test::ConsoleCapture;
using test::LoopbackReply;
using test::LoopbackRequest;
using test::LoopbackServer;
using test::TempAppGroup;

// The quarter second shows that a stored date is cut to whole seconds: 1700000000.25 becomes
// 22:13:20, and 100 seconds later the header carries 22:15:00.
constexpr double kNow = 1700000000.25;
constexpr const char* kNowDate = "Tue, 14 Nov 2023 22:13:20 GMT";
// Later than kNow, so a readable reply has to replace the stored date with an earlier one. Code
// that kept the greater of the two dates would fail the status table.
constexpr const char* kOldDate = "Mon, 01 Jan 2024 00:00:00 GMT";

// gtest makes a new fixture object for each test, and the members at the bottom are built before
// SetUp runs. SetUp relies on that: it needs the server's address and the storage to write it to.
class ConfigFetchTest : public ::testing::Test {
protected:
    // The notification center is one shared object, so reminders left by an earlier test are
    // dropped before this one starts.
    void SetUp() override {
        platform::notifications::UserNotificationCenter::current().resetForTesting();
        storage().set(server_.url("/tag"), StorageKey::nv_config_url);
    }
    // Reset again here because tests outside this fixture share the same center.
    void TearDown() override { platform::notifications::UserNotificationCenter::current().resetForTesting(); }

    // A new manager per call is enough: what one instance sets, the next one reads back, so the
    // values live in the underlying storage and not in the manager.
    static StorageManager storage() { return StorageManager(); }
    static std::optional<std::string> stored(StorageKey key) { return storage().getStringFromStorage(key); }

    // What one fetch's completion received, and whether it ran on the shared session's queue.
    struct Fetched {
        // Null when the fetch produced no configuration, as after a 304 or a body that cannot be
        // decoded.
        std::shared_ptr<NorviaConfig> config;
        // Starts as false, so a completion that never ran also fails a check for the right queue.
        bool onSessionQueue = false;
    };

    // Runs one fetch until the SDK has let go of its completion, so that a second call would have
    // been seen; expects exactly one call.
    Fetched fetch(const std::string& apiKey = "key") {
        // The completion below owns a handle to this waiter. The wait ends once that handle is
        // dropped, and not already at the first call.
        test::CompletionWaiter<Fetched> waiter;
        // Fetched before the request so that the completion can ask, while it runs, whether it is
        // on this queue.
        auto queue = URLSession::shared()->delegateQueue();
        NorviaRequest().getConfig(apiKey, [h = waiter.handle(), queue](std::shared_ptr<NorviaConfig> config) {
            h.record(Fetched{std::move(config), queue->isCurrent()});
        });
        EXPECT_TRUE(waiter.waitDropped());
        const auto calls = waiter.calls();
        EXPECT_EQ(calls.size(), 1u);
        // A failed EXPECT does not leave the function, and ASSERT cannot be used where a value is
        // returned, so an empty list must not reach front().
        return calls.empty() ? Fetched{} : calls.front();
    }

    // Values a reply may change, all set to something recognisable.
    static void storeOldValues() {
        // Run before each case to give it the same start. The switch is false because the
        // decodable reply turns it on, which makes the write visible.
        auto s = storage();
        s.set("old text", StorageKey::nv_autoconf);
        s.set(kOldDate, StorageKey::nv_last_modified);
        s.set("https://old.example/users", StorageKey::nv_user_url);
        s.set("https://old.example/crash", StorageKey::nv_crash_url);
        s.set("https://old.example/activity", StorageKey::nv_activity_url);
        s.set(false, StorageKey::nv_analytics);
    }

    test::ManualClockScope clock_{kNow};
    TempAppGroup group_;
    LoopbackServer server_;
};

// ---- the status table ------------------------------------------------------------------------------

TEST_F(ConfigFetchTest, EachKindOfReplyChangesWhatItShould) {
    const std::string good =
        R"({"analytics":{"enabled":true,"override":true},"url":{"user":["https://new.example/users"],)"
        R"("crash":["https://new.example/crash"],"activity":["https://new.example/activity"]}})";
    const std::string undecodable = R"({"url":{"user":"https://new.example/users"}})";  // not a list

    // The two flags are separate because caching does not depend on decoding: a 200 whose body is
    // readable text is cached even when no configuration can be made from it.
    struct Case {
        const char* name;
        LoopbackReply reply;
        bool cached;                     // "nv_autoconf" and "nv_last_modified" move
        bool decoded;                    // a configuration reaches the completion, endpoints move
        std::vector<std::string> lines;  // printed, in order ("*" + text: a line starting with text)
    };
    // Only a 200 has its body read: the 500 carries a decodable body and still changes nothing. An
    // empty body is readable text, so the cache becomes "" and not "old text". The body with the
    // byte 0xff is not text at all, so cache and date both stay and no body line is printed.
    const std::vector<Case> cases = {
        {"200", LoopbackReply::json(200, good), true, true, {"Response HTTP Status code: 200", good}},
        {"304", LoopbackReply::empty(304), false, false, {"Response HTTP Status code: 304"}},
        {"500 with a body", LoopbackReply::json(500, good), false, false, {"Response HTTP Status code: 500"}},
        {"transport error",
         LoopbackReply::closeWithoutAnswer(),
         false,
         false,
         {"*Error took place Error Domain=NSURLErrorDomain Code="}},
        {"undecodable body",
         LoopbackReply::json(200, undecodable),
         true,
         false,
         {"Response HTTP Status code: 200", undecodable, "*typeMismatch at \"url.user\""}},
        {"not JSON at all",
         LoopbackReply::text(200, "<html>oops</html>"),
         true,
         false,
         {"Response HTTP Status code: 200", "<html>oops</html>", "*dataCorrupted"}},
        {"empty body",
         LoopbackReply::json(200, ""),
         true,
         false,
         {"Response HTTP Status code: 200", "", "*dataCorrupted"}},
        {"not UTF-8",
         LoopbackReply::text(200, "{\"a\":\"\xff\"}"),
         false,
         false,
         {"Response HTTP Status code: 200", "*dataCorrupted"}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed on each pass, since a case such as "200" leaves new values that would hide what
        // the next reply does.
        storeOldValues();
        server_.on("GET", "/tag/key.json", c.reply);
        // Declared inside the loop so that the lines compared below belong to this case alone.
        ConsoleCapture console;

        const auto fetched = fetch();

        EXPECT_EQ(fetched.config != nullptr, c.decoded);
        EXPECT_TRUE(fetched.onSessionQueue);
        // The bodies used here contain no escaped slashes, so the cached text equals the body byte
        // for byte.
        EXPECT_EQ(stored(StorageKey::nv_autoconf), c.cached ? c.reply.body : "old text");
        // The new date comes from the manual clock, which stands still in this test, so each
        // cached reply stores kNowDate.
        EXPECT_EQ(stored(StorageKey::nv_last_modified), c.cached ? kNowDate : kOldDate);
        EXPECT_EQ(stored(StorageKey::nv_user_url),
                  c.decoded ? "https://new.example/users" : "https://old.example/users");
        EXPECT_EQ(stored(StorageKey::nv_crash_url),
                  c.decoded ? "https://new.example/crash" : "https://old.example/crash");
        EXPECT_EQ(stored(StorageKey::nv_activity_url),
                  c.decoded ? "https://new.example/activity" : "https://old.example/activity");
        // Only a decoded reply builds (and so persists) a configuration.
        EXPECT_EQ(storage().getBool(StorageKey::nv_analytics), c.decoded);

        const auto lines = console.lines();
        // Must stop the test on a mismatch, because the loop indexes both lists with the same
        // counter.
        ASSERT_EQ(lines.size(), c.lines.size()) << console.text();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The empty check protects front(), as the empty body prints a line "". For a "*"
            // entry, rfind with position 0 can match at the start only, so "*dataCorrupted"
            // accepts any line that begins with "dataCorrupted".
            if (!c.lines[i].empty() && c.lines[i].front() == '*')
                EXPECT_EQ(lines[i].rfind(c.lines[i].substr(1), 0), 0u) << lines[i];
            else EXPECT_EQ(lines[i], c.lines[i]);
        }
        server_.clearRequests();
    }
}

// Covers the one path where the completion runs on the caller's thread, inside getConfig, instead
// of on the session's queue. The fixture's fetch() is not used because it does not show when or on
// which thread the call came.
TEST_F(ConfigFetchTest, WithoutAUsableBaseNoRequestIsMadeAndTheCompletionRunsAtOnce) {
    for (const char* base : {"", "not a url", "http://"}) {
        SCOPED_TRACE(base);
        storage().set(base, StorageKey::nv_config_url);
        ConsoleCapture console;
        int calls = 0;
        // Starts as a real configuration so that the null check below proves the completion was
        // handed null. With a null start it would pass even if nothing had been assigned.
        std::shared_ptr<NorviaConfig> received = NorviaBuilder("x").build();
        // A default id stands for no thread, so it can only equal the current one after the
        // completion has set it.
        std::thread::id thread;
        // Capturing locals by reference works here because the completion has finished before
        // getConfig returns.
        NorviaRequest().getConfig("key", [&](std::shared_ptr<NorviaConfig> config) {
            ++calls;
            received = config;
            thread = std::this_thread::get_id();
        });
        EXPECT_EQ(calls, 1);  // before getConfig returned
        EXPECT_EQ(received, nullptr);
        EXPECT_EQ(thread, std::this_thread::get_id());
        EXPECT_TRUE(console.lines().empty());
    }
    // A missing key must behave like an unusable one. The value is removed directly, since storing
    // "" is already covered by the loop.
    storage().defaultStorage()->removeObject("nv_config_url");
    int calls = 0;
    NorviaRequest().getConfig("key", [&](std::shared_ptr<NorviaConfig>) { ++calls; });
    EXPECT_EQ(calls, 1);
    // Counts over the whole test, the three bases and the missing key together.
    EXPECT_EQ(server_.requestCount(), 0u);
}

// ---- the request -----------------------------------------------------------------------------------

TEST_F(ConfigFetchTest, IfModifiedSinceCarriesTheDateOfTheLastReadableReply) {
    // An empty object is enough to count as a readable reply, so each 200 here moves the stored
    // date.
    server_.on("GET", "/tag/key.json", LoopbackReply::json(200, "{}"));
    fetch();
    // The second reply arrives at 22:13:20 plus 100 seconds, which makes 22:15:00 the date that
    // the third request must carry.
    clock_->advance(100);
    fetch();
    server_.on("GET", "/tag/key.json", LoopbackReply::empty(304));
    // Moves the clock to 23:13:20 before the 304. That time must not show up in the fourth
    // request.
    clock_->advance(3500);
    fetch();
    fetch();

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Nothing was stored before the first request, so a fixed starting date is sent in place of a
    // stored one.
    EXPECT_EQ(requests[0].header("If-Modified-Since"), "Fri, 12 Jan 2024 09:42:01 GMT");
    // Sent at 22:15:00 but carries 22:13:20, the time of the previous reply and not of the
    // request.
    EXPECT_EQ(requests[1].header("If-Modified-Since"), kNowDate);
    EXPECT_EQ(requests[2].header("If-Modified-Since"), "Tue, 14 Nov 2023 22:15:00 GMT");
    EXPECT_EQ(requests[3].header("If-Modified-Since"), "Tue, 14 Nov 2023 22:15:00 GMT");  // 304 moved nothing
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/tag/key.json");
    }
}

// Slashes at the end of the base are dropped before the key is added, however many there are, so
// "/tag//" does not lead to "/tag///key.json".
TEST_F(ConfigFetchTest, ABaseWithATrailingSlashGivesTheSameRequest) {
    server_.on("GET", "/tag/key.json", LoopbackReply::json(200, "{}"));
    for (const std::string& base : {server_.url("/tag"), server_.url("/tag/"), server_.url("/tag//")}) {
        SCOPED_TRACE(base);
        storage().set(base, StorageKey::nv_config_url);
        fetch();
    }
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r.target, "/tag/key.json");
}

// The key is percent-encoded as a whole, so characters with a meaning in a URL lose it: "/"
// becomes %2F, "?" %3F, "#" %23, a space %20 and "%" %25. Letters, digits and "-_.~" stay as they
// are.
TEST_F(ConfigFetchTest, TheKeyIsOnePathSegment) {
    struct Case {
        const char* base;
        const char* key;
        const char* url;
    };
    // The file name goes at the end of the base's path, ahead of its query and fragment:
    // "/a/b?x=1#f" gives "/a/b/key.json?x=1#f". The key ".." needs no encoding, because with the
    // suffix it becomes the ordinary name "...json" and no longer means the parent folder.
    for (const Case& c : {
             Case{"https://cdn.example/tag", "key", "https://cdn.example/tag/key.json"},
             Case{"https://cdn.example/tag/", "key", "https://cdn.example/tag/key.json"},
             Case{"https://cdn.example", "key", "https://cdn.example/key.json"},
             Case{"https://cdn.example:8443/a/b?x=1#f", "key", "https://cdn.example:8443/a/b/key.json?x=1#f"},
             Case{"https://cdn.example/tag", "../../admin", "https://cdn.example/tag/..%2F..%2Fadmin.json"},
             Case{"https://cdn.example/tag", "..", "https://cdn.example/tag/...json"},
             Case{"https://cdn.example/tag", "a?b#c d%", "https://cdn.example/tag/a%3Fb%23c%20d%25.json"},
             Case{"https://cdn.example/tag", "Ab-9_.~", "https://cdn.example/tag/Ab-9_.~.json"},
         }) {
        SCOPED_TRACE(c.key);
        auto url = configfetch::configFileURL(c.base, c.key);
        // Has to stop the test on failure, as the next line dereferences the optional.
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->absoluteString(), c.url);
    }
    EXPECT_FALSE(configfetch::configFileURL("", "key").has_value());

    // The server sees the encoded segment under the base, nothing above it.
    server_.on("GET", "*", LoopbackReply::empty(404));
    // The 404 is of no interest here; the fetch is made for the target that the server records.
    fetch("../x?y");
    ASSERT_EQ(server_.requestCount(), 1u);
    EXPECT_EQ(server_.requests()[0].target, "/tag/..%2Fx%3Fy.json");
}

// ---- what a decoded reply changes -----------------------------------------------------------------

TEST_F(ConfigFetchTest, PromptsOtherThanNativeSwitchTheCustomPromptOnForGood) {
    // A list of native prompts alone must leave the flag off, while one other entry among them,
    // here "slide", is enough to set it.
    const std::string allNative = R"({"push_config":{"prompts":[{"prompt":"native"},{"prompt":"native"}]}})";
    const std::string oneOther = R"({"push_config":{"prompts":[{"prompt":"native"},{"prompt":"slide"}]}})";

    server_.on("GET", "/tag/key.json", LoopbackReply::json(200, allNative));
    fetch();
    EXPECT_FALSE(NorviaState::shouldPresentCustomPromt());

    server_.on("GET", "/tag/key.json", LoopbackReply::json(200, oneOther));
    fetch();
    EXPECT_TRUE(NorviaState::shouldPresentCustomPromt());

    // Goes back to the first reply: the flag is only ever raised by a reply, so native prompts do
    // not lower it again.
    server_.on("GET", "/tag/key.json", LoopbackReply::json(200, allNative));
    fetch();
    EXPECT_TRUE(NorviaState::shouldPresentCustomPromt());
}

TEST_F(ConfigFetchTest, AnEmptyObjectBuildsTheBuildersDefaults) {
    auto& center = platform::notifications::UserNotificationCenter::current();
    platform::notifications::NotificationContent content;
    content.title = "Hey, we are missing you!";
    // A pending request under the same identifier that is stored below, so that the cancellation
    // can find it by the stored id.
    center.add(platform::notifications::NotificationRequest(
        "reminder-1", content, platform::notifications::TimeIntervalNotificationTrigger(3600, true)));
    // Leaves analytics at false, so the true found afterwards must have been written while the
    // configuration was built.
    storeOldValues();
    storage().set("reminder-1", StorageKey::nv_sch_id);

    // A key other than the usual one shows that the argument ends up both in the path and in the
    // configuration.
    server_.on("GET", "/tag/the-key.json", LoopbackReply::json(200, "{}"));
    auto config = fetch("the-key").config;
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->apiKey(), "the-key");
    EXPECT_TRUE(config->analytics());
    EXPECT_FALSE(config->pushSwitch().has_value());
    EXPECT_FALSE(config->schedule());
    // Reads the raw entry to tell a stored value from an absent one. Analytics is written with its
    // default, while the push switch, which nobody decided, is not written at all.
    EXPECT_EQ(storage().defaultStorage()->object("nv_analytics"), std::optional<PlistValue>(true));
    EXPECT_FALSE(storage().defaultStorage()->object("nv_push").has_value());
    // The reply has no "url" section, so the old endpoint is kept and not cleared.
    EXPECT_EQ(stored(StorageKey::nv_user_url), "https://old.example/users");
    EXPECT_FALSE(NorviaState::shouldPresentCustomPromt());
    // The fresh builder has the scheduler off, so building cancelled the stored reminder.
    EXPECT_TRUE(center.pendingRequests().empty());
    EXPECT_FALSE(storage().getScheduledId().has_value());
    // The configuration in force is not touched by the fetch.
    EXPECT_EQ(NorviaState::config(), nullptr);
}

// A section counts only when "override" is true; otherwise its "enabled" is ignored. With the
// override on, a missing "enabled" means false. Without one, analytics falls back to the builder's
// true and the push switch is left unwritten.
TEST_F(ConfigFetchTest, OverridesDecideTheStoredSwitches) {
    struct Case {
        const char* body;
        bool analytics;            // "nv_analytics" afterwards
        std::optional<bool> push;  // "nv_push" afterwards (absent: not written)
    };
    for (const Case& c : {
             Case{R"({"analytics":{"enabled":false,"override":false}})", true, std::nullopt},
             Case{R"({"analytics":{"enabled":false}})", true, std::nullopt},
             Case{R"({"analytics":{"enabled":false,"override":true}})", false, std::nullopt},
             Case{R"({"analytics":{"override":true}})", false, std::nullopt},
             Case{R"({"analytics":{"enabled":true,"override":true}})", true, std::nullopt},
             Case{R"({"push_config":{"enabled":true,"override":true}})", true, true},
             Case{R"({"push_config":{"override":true}})", true, false},
             Case{R"({"push_config":{"enabled":false,"override":true}})", true, false},
             Case{R"({"push_config":{"enabled":true,"override":false}})", true, std::nullopt},
             Case{R"({"push_config":{"enabled":true}})", true, std::nullopt},
         }) {
        SCOPED_TRACE(c.body);
        auto defaults = storage().defaultStorage();
        // Push is not cleared by a reply without an override, so a value from the previous case
        // would still be there.
        defaults->removeObject("nv_push");
        // Stores the opposite of what is expected. The first case expects true and starts from
        // false, so it passes only if the fetch wrote the switch.
        defaults->set("nv_analytics", PlistValue(!c.analytics));
        server_.on("GET", "/tag/key.json", LoopbackReply::json(200, c.body));
        fetch();
        EXPECT_EQ(defaults->object("nv_analytics"), std::optional<PlistValue>(c.analytics));
        EXPECT_EQ(defaults->object("nv_push"),
                  c.push ? std::optional<PlistValue>(*c.push) : std::optional<PlistValue>());
    }
}

// ---- what a 304 keeps ------------------------------------------------------------------------------
// A 304 means the file is the one cached from the last readable reply. Each launch the host's builder
// stores its own switches first; the 304 then applies the cached reply's overrides and prompt flag
// again, and nothing else: no endpoint changes, no configuration is built (so no reminder is
// cancelled), the cache and its date stay, and the next request is the same.

TEST_F(ConfigFetchTest, A304AppliesTheCachedRepliesSwitchesAgain) {
    // Every part has a visible effect: analytics off, push on, a prompt that raises the flag, and
    // an endpoint that a 304 must not apply.
    const std::string overrides =
        R"({"analytics":{"enabled":false,"override":true},"push_config":{"enabled":true,"override":true,)"
        R"("prompts":[{"prompt":"native"},{"prompt":"slide"}]},"url":{"user":["https://new.example/users"]}})";
    struct Case {
        const char* name;
        // Served before the simulated restart, it fills the cache and the date and stores its
        // switches.
        std::optional<std::string> readableReply;  // a 200 of an earlier launch (absent: none)
        std::optional<std::string> storedCache;    // written over the cache afterwards
        NorviaBuilder host;                        // this launch's configuration
        bool analytics;                            // "nv_analytics" after the 304
        std::optional<bool> push;                  // "nv_push" after the 304 (absent: not stored)
        bool customPrompt;
    };
    // With the cache "{}", the host's analytics false becomes true, since a reply without
    // overrides means the default, while its push switch stays. With no usable cache the host's
    // analytics value stands: false from analytics(false), true from a plain builder.
    std::vector<Case> cases = {
        {"200 with overrides, then 304", overrides, std::nullopt, NorviaBuilder("key"), false, true, true},
        {"the host's own push and analytics are overridden", overrides, std::nullopt,
         NorviaBuilder("key").analytics(true).push(), false, true, true},
        {"push switched off remotely", R"({"push_config":{"enabled":false,"override":true}})", std::nullopt,
         NorviaBuilder("key").push(), true, false, false},
        {"a cached reply without overrides sets what a readable reply sets", "{}", std::nullopt,
         NorviaBuilder("key").analytics(false).push(), true, true, false},
        {"304 with no cache", std::nullopt, std::nullopt, NorviaBuilder("key").analytics(false).push(), false, true,
         false},
        // The earlier 200 stored its push switch; nothing since has touched it.
        {"304 with an undecodable cache", overrides, R"({"url":7})", NorviaBuilder("key").analytics(false), false, true,
         false},
        {"304 with a cache that is not JSON", overrides, "old text", NorviaBuilder("key"), true, true, false},
    };

    auto& center = platform::notifications::UserNotificationCenter::current();
    // Not const, because the host builder is changed further when the reminder schedule is added.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppGroup fresh;  // a new installation; the reset hooks also reset the prompt flag
        // The new installation starts with empty storage, so the address written by SetUp has to
        // be written again.
        storage().set(server_.url("/tag"), StorageKey::nv_config_url);
        if (c.readableReply) {
            server_.on("GET", "/tag/key.json", LoopbackReply::json(200, *c.readableReply));
            fetch();
        }
        // Replaces the text only. The date of the earlier reply stays, and the request is still
        // expected to carry it.
        if (c.storedCache) storage().set(*c.storedCache, StorageKey::nv_autoconf);

        // The next launch: a new process with the host's configuration and a scheduled reminder.
        NorviaState::resetForTesting();
        // Separates the time of the 304 from the stored date; a 304 that wrote the current time
        // would be noticed.
        clock_->advance(600);
        // Differs from the address in the cached reply, so applying the endpoints again would
        // show.
        storage().set("https://later.example/users", StorageKey::nv_user_url);
        platform::notifications::NotificationContent content;
        content.title = "Hey, we are missing you!";
        center.add(platform::notifications::NotificationRequest(
            "reminder-1", content, platform::notifications::TimeIntervalNotificationTrigger(3600, true)));
        // Building stores the host's switches, so it must come before the 304 that overrides them.
        // The schedule keeps the scheduler on; a builder without it cancels the stored reminder.
        const auto hostConfig = c.host.scheduleNotifications(3600).build();
        storage().set("reminder-1", StorageKey::nv_sch_id);
        // Taken after the last setup step. Both are empty in the case without a cache, and must
        // then still be empty after the 304s.
        const auto cache = stored(StorageKey::nv_autoconf);
        const auto date = stored(StorageKey::nv_last_modified);
        // Forgets the request of the earlier 200, so that exactly the two answered with 304 are
        // counted.
        server_.clearRequests();

        server_.on("GET", "/tag/key.json", LoopbackReply::empty(304));
        EXPECT_EQ(fetch().config, nullptr);
        fetch();  // a second 304 changes nothing more and is asked the same way

        auto defaults = storage().defaultStorage();
        EXPECT_EQ(defaults->object("nv_analytics"), std::optional<PlistValue>(c.analytics));
        EXPECT_EQ(defaults->object("nv_push"),
                  c.push ? std::optional<PlistValue>(*c.push) : std::optional<PlistValue>());
        EXPECT_EQ(NorviaState::shouldPresentCustomPromt(), c.customPrompt);
        EXPECT_EQ(stored(StorageKey::nv_user_url), "https://later.example/users");
        EXPECT_EQ(stored(StorageKey::nv_autoconf), cache);
        EXPECT_EQ(stored(StorageKey::nv_last_modified), date);
        EXPECT_EQ(storage().getScheduledId(), std::optional<std::string>("reminder-1")) << "no reminder cancelled";
        EXPECT_EQ(center.pendingRequests().size(), 1u);

        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& r : requests) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.target, "/tag/key.json");
            // Without an earlier readable reply there is no date, and the initial one is sent.
            EXPECT_EQ(r.header("If-Modified-Since"), date.value_or(configfetch::kInitialModifiedSince));
        }
        EXPECT_EQ(requests[0].headers, requests[1].headers);
        // The center does not belong to the temporary installation, so its reminder would
        // otherwise last into the next case.
        center.resetForTesting();
    }
}

// An empty list, here "user", and a missing one, here "activity", both keep the old address. Of
// the two crash addresses the second is ignored.
TEST_F(ConfigFetchTest, OnlyTheFirstEntryOfAPresentNonEmptyListIsStored) {
    storeOldValues();
    server_.on("GET", "/tag/key.json",
               LoopbackReply::json(200, R"({"url":{"user":[],"crash":["https://c1.example","https://c2.example"]}})"));
    fetch();
    EXPECT_EQ(stored(StorageKey::nv_user_url), "https://old.example/users");
    EXPECT_EQ(stored(StorageKey::nv_crash_url), "https://c1.example");
    EXPECT_EQ(stored(StorageKey::nv_activity_url), "https://old.example/activity");
}

// ---- the cached text ---------------------------------------------------------------------------------

TEST_F(ConfigFetchTest, TheCachedTextIsTheReplyWithPlainSlashesAndStillJson) {
    // Escaped slashes as JSON encoders write them, next to escapes that must survive.
    const std::string reply =
        R"({"url":{"user":["https:\/\/u.example\/v2"]},"push_config":{"prompts":[{"prompt":"slide",)"
        R"("options":{"description":"Say \"yes\"\\no \\\/ path\nline \u00e9 \ud83d\ude00","icon":"a\\\\\/b"}}]}})";
    const std::string expected =
        R"({"url":{"user":["https://u.example/v2"]},"push_config":{"prompts":[{"prompt":"slide",)"
        R"("options":{"description":"Say \"yes\"\\no \\/ path\nline \u00e9 \ud83d\ude00","icon":"a\\\\/b"}}]}})";

    server_.on("GET", "/tag/key.json", LoopbackReply::json(200, reply));
    ConsoleCapture console;
    // The raw reply must still decode after its slashes were changed, which would fail if an
    // escape next to them had been broken.
    ASSERT_NE(fetch().config, nullptr);

    const auto cached = stored(StorageKey::nv_autoconf);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, expected);
    // The console shows the text with plain slashes, the same as the cache, and not the reply as
    // it was received.
    EXPECT_TRUE(console.contains(expected));
    // The last argument turns exceptions off, so broken text gives a discarded value that the next
    // line can report.
    const auto parsedCache = nlohmann::json::parse(*cached, nullptr, false);
    ASSERT_FALSE(parsedCache.is_discarded()) << *cached;
    EXPECT_EQ(parsedCache, nlohmann::json::parse(reply));  // the same value as the reply
    EXPECT_EQ(stored(StorageKey::nv_user_url), "https://u.example/v2");
}

// Escapes are read in pairs from the left. In "\\/" the two backslashes form one pair and the
// slash stays plain; in "\\\/" that pair is kept and the following "\/" becomes "/". Replacing
// each "\/" blindly would damage the first. A single backslash at the end of the text is kept.
TEST(ConfigFetchText, OnlyEscapedSlashesInsideStringsChange) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : {
             Case{R"("a\/b")", R"("a/b")"},
             Case{R"("\\/")", R"("\\/")"},       // an escaped backslash, then a plain slash
             Case{R"("\\\/")", R"("\\/")"},      // an escaped backslash, then an escaped slash
             Case{R"("\"\/\"")", R"("\"/\"")"},  // escaped quotes do not end the string
             Case{R"(["\n","\t","\u002F"])", R"(["\n","\t","\u002F"])"},
             Case{R"({"k\/":"v"})", R"({"k/":"v"})"},  // keys are strings too
             Case{R"(x\/y)", R"(x\/y)"},               // outside strings: not JSON, left alone
             Case{R"("unterminated \)", R"("unterminated \)"},
             Case{"", ""},
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(configfetch::unescapeSlashes(c.in), c.out);
    }
}

}  // namespace
}  // namespace norvia
