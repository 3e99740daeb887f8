// The remote configuration fetch against a loopback server: the request it sends, what each kind
// of reply changes in storage, what it prints, and a completion that runs exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ConsoleCapture.h"
#include "LoopbackServer.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"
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

// The quarter second checks that the fraction is dropped: 1700000000 is exactly 22:13:20 on that
// day. The old date lies after the clock's date, so a stored date that moves does so backwards and
// cannot be mistaken for the old one.
constexpr double kNow = 1700000000.25;
constexpr const char* kNowDate = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr const char* kOldDate = "Mon, 01 Jan 2024 00:00:00 GMT";

// What the completions of one fetch received.
class Completions {
public:
    // Called from the session's queue while the test thread waits, hence the lock. A null
    // configuration is recorded like any other, because a failed fetch must still complete.
    void add(const std::shared_ptr<NorviaConfig>& config, bool onSessionQueue, std::thread::id thread) {
        std::lock_guard<std::mutex> lk(m_);
        configs_.push_back(config);
        onSessionQueue_ = onSessionQueue;
        thread_ = thread;
        cv_.notify_all();
    }
    // The predicate looks at the list, so a completion that arrived before the wait ends it at
    // once and a spurious wake-up does not. Returns false once the time is up.
    bool waitForFirst(double seconds = 10.0) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return !configs_.empty(); });
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lk(m_);
        return configs_.size();
    }
    // Null means either that nothing has arrived or that the fetch delivered no configuration.
    // fetch() checks the count first, which leaves the second meaning.
    std::shared_ptr<NorviaConfig> first() const {
        std::lock_guard<std::mutex> lk(m_);
        return configs_.empty() ? nullptr : configs_.front();
    }
    // This and thread() describe the latest completion, which is also the first as long as count()
    // is 1.
    bool onSessionQueue() const {
        std::lock_guard<std::mutex> lk(m_);
        return onSessionQueue_;
    }
    std::thread::id thread() const {
        std::lock_guard<std::mutex> lk(m_);
        return thread_;
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex m_;
    std::condition_variable cv_;
    // One entry per completion, null ones included; its size is the number of calls.
    std::vector<std::shared_ptr<NorviaConfig>> configs_;
    bool onSessionQueue_ = false;
    std::thread::id thread_;
};

// Each test gives the loopback server a reply, runs fetch() and then looks at storage, the console
// or the recorded requests. The server's address reaches the client through the stored base URL
// alone, so a test redirects the client by storing another base.
class ConfigFetchTest : public ::testing::Test {
protected:
    // The notification centre is shared by the whole process, so it is emptied before and after
    // each test. With the base "/tag", a fetch for "key" asks for "/tag/key.json".
    void SetUp() override {
        platform::notifications::UserNotificationCenter::current().reset();
        storage().set(server_.url("/tag"), StorageKey::nv_config_url);
    }
    void TearDown() override { platform::notifications::UserNotificationCenter::current().reset(); }

    static StorageManager storage() { return StorageManager(); }
    static std::optional<std::string> stored(StorageKey key) { return storage().getStringFromStorage(key); }

    // Runs one fetch and waits until the shared session's queue has finished with it, so that a
    // second completion would have been seen.
    std::shared_ptr<Completions> fetch(const std::string& apiKey = "key") {
        // Shared with the completion, which holds its own reference, so a late second call would
        // still write to a live object after this function has returned.
        auto completions = std::make_shared<Completions>();
        auto queue = URLSession::shared()->delegateQueue();
        NorviaRequest().getConfig(apiKey, [completions, queue](std::shared_ptr<NorviaConfig> config) {
            // Asked inside the completion, since the answer depends on where the code is running
            // at that moment.
            completions->add(config, queue->isCurrent(), std::this_thread::get_id());
        });
        EXPECT_TRUE(completions->waitForFirst());
        // The first completion ends the wait while its handler may still be running. The empty
        // block gets its turn after that handler, so the count and the storage can be read once
        // this returns.
        queue->sync([] {});
        // A non-fatal check, as the fatal ones need a function that returns void.
        EXPECT_EQ(completions->count(), 1u);
        return completions;
    }

    // Values a reply may change, all set to something recognisable.
    static void storeOldValues() {
        // The analytics switch starts as false because a configuration built from the good reply
        // stores true. Were both the same, the write could not be seen.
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
    // Touches everything the table checks: all three endpoints, and the analytics switch with its
    // override.
    const std::string good =
        R"({"analytics":{"enabled":true,"override":true},"url":{"user":["https://new.example/users"],)"
        R"("crash":["https://new.example/crash"],"activity":["https://new.example/activity"]}})";
    const std::string undecodable = R"({"url":{"user":"https://new.example/users"}})";  // not a list

    struct Case {
        const char* name;
        LoopbackReply reply;
        // Caching and decoding are separate steps. A 200 whose text is readable but is no valid
        // configuration is still cached, together with its date, though the completion gets null.
        bool cached;                     // "nv_autoconf" and "nv_last_modified" move
        bool decoded;                    // a configuration reaches the completion, endpoints move
        std::vector<std::string> lines;  // printed, in order ("*" + text: a line starting with text)
    };
    // The good body is sent with status 500 as well, to show that the status decides and not the
    // content. An empty body is cached and printed as an empty line. A body that is not UTF-8
    // never becomes text, so it is neither printed nor cached.
    const std::vector<Case> cases = {
        {"200", LoopbackReply::json(200, good), true, true, {"Response HTTP Status code: 200", good}},
        {"304", LoopbackReply::empty(304), false, false, {"Response HTTP Status code: 304"}},
        {"500 with a body", LoopbackReply::json(500, good), false, false, {"Response HTTP Status code: 500"}},
        {"transport error", LoopbackReply::closeWithoutAnswer(), false, false,
         {"*Error took place Error Domain=NSURLErrorDomain Code="}},
        {"undecodable body", LoopbackReply::json(200, undecodable), true, false,
         {"Response HTTP Status code: 200", undecodable, "*typeMismatch at \"url.user\""}},
        {"not JSON at all", LoopbackReply::text(200, "<html>oops</html>"), true, false,
         {"Response HTTP Status code: 200", "<html>oops</html>", "*dataCorrupted"}},
        {"empty body", LoopbackReply::json(200, ""), true, false, {"Response HTTP Status code: 200", "", "*dataCorrupted"}},
        {"not UTF-8", LoopbackReply::text(200, "{\"a\":\"\xff\"}"), false, false,
         {"Response HTTP Status code: 200", "*dataCorrupted"}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Put back for each case; otherwise a case could pass on values left by the one before.
        storeOldValues();
        server_.on("GET", "/tag/key.json", c.reply);
        // Created after the set-up and anew for each case, so it holds the lines of a single
        // fetch.
        ConsoleCapture console;

        auto completions = fetch();

        EXPECT_EQ(completions->first() != nullptr, c.decoded);
        EXPECT_TRUE(completions->onSessionQueue());
        // None of these bodies has an escaped slash, so the cached text equals the body byte for
        // byte.
        EXPECT_EQ(stored(StorageKey::nv_autoconf), c.cached ? c.reply.body : "old text");
        EXPECT_EQ(stored(StorageKey::nv_last_modified), c.cached ? kNowDate : kOldDate);
        EXPECT_EQ(stored(StorageKey::nv_user_url), c.decoded ? "https://new.example/users" : "https://old.example/users");
        EXPECT_EQ(stored(StorageKey::nv_crash_url), c.decoded ? "https://new.example/crash" : "https://old.example/crash");
        EXPECT_EQ(stored(StorageKey::nv_activity_url),
                  c.decoded ? "https://new.example/activity" : "https://old.example/activity");
        // Only a decoded reply builds (and so persists) a configuration.
        EXPECT_EQ(storage().getBool(StorageKey::nv_analytics), c.decoded);

        const auto lines = console.lines();
        // Fatal, because the loop below uses the same index for both lists.
        ASSERT_EQ(lines.size(), c.lines.size()) << console.text();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The star is cut off and the rest must stand at the start of the line:
            // "*dataCorrupted" accepts any detail after that word. The test for an empty entry
            // comes first, since front() needs at least one character.
            if (!c.lines[i].empty() && c.lines[i].front() == '*') EXPECT_EQ(lines[i].rfind(c.lines[i].substr(1), 0), 0u) << lines[i];
            else EXPECT_EQ(lines[i], c.lines[i]);
        }
        server_.clearRequests();
    }
}

// Covers a base that is empty, not a URL, without a host, or not stored at all.
TEST_F(ConfigFetchTest, WithoutAUsableBaseNoRequestIsMadeAndTheCompletionRunsAtOnce) {
    for (const char* base : {"", "not a url", "http://"}) {
        SCOPED_TRACE(base);
        storage().set(base, StorageKey::nv_config_url);
        ConsoleCapture console;
        int calls = 0;
        // Starts as a real configuration, so that finding null afterwards proves the completion
        // was handed null.
        std::shared_ptr<NorviaConfig> received = NorviaBuilder("x").build();
        std::thread::id thread;
        // Capturing locals by reference works here because the completion runs inside the
        // getConfig call; a later call would find them gone.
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
    // A missing entry is a different state from the empty text tried above, and must end the same
    // way.
    storage().defaultStorage()->removeObject("nv_config_url");
    int calls = 0;
    NorviaRequest().getConfig("key", [&](std::shared_ptr<NorviaConfig>) { ++calls; });
    EXPECT_EQ(calls, 1);
    // The server is up throughout, so a request sent to it by any of these calls would have been
    // counted.
    EXPECT_EQ(server_.requestCount(), 0u);
}

// ---- the request -----------------------------------------------------------------------------------

TEST_F(ConfigFetchTest, IfModifiedSinceCarriesTheDateOfTheLastReadableReply) {
    server_.on("GET", "/tag/key.json", LoopbackReply::json(200, "{}"));
    fetch();
    // The second reply is thus stored with a date 100 seconds later, 22:15:00, which the third
    // request must carry.
    clock_->advance(100);
    fetch();
    server_.on("GET", "/tag/key.json", LoopbackReply::empty(304));
    // Had the 304 stored a date, the fourth request would carry 23:13:20 instead of 22:15:00.
    clock_->advance(3500);
    fetch();
    fetch();

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 4u);
    // With no date stored, the header is still sent, with a fixed default.
    EXPECT_EQ(requests[0].header("If-Modified-Since"), "Fri, 12 Jan 2024 09:42:01 GMT");
    EXPECT_EQ(requests[1].header("If-Modified-Since"), kNowDate);
    EXPECT_EQ(requests[2].header("If-Modified-Since"), "Tue, 14 Nov 2023 22:15:00 GMT");
    EXPECT_EQ(requests[3].header("If-Modified-Since"), "Tue, 14 Nov 2023 22:15:00 GMT");  // 304 moved nothing
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/tag/key.json");
    }
}

// Any number of slashes at the end of the base collapses into the one before the file name.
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

// The first part checks the URL builder on its own, without a network; the last part checks what
// really goes over the wire.
TEST_F(ConfigFetchTest, TheKeyIsOnePathSegment) {
    struct Case {
        const char* base;
        const char* key;
        const char* url;
    };
    // The file name joins the path, so a port, query or fragment of the base stays in its place.
    // In the key, slashes, question marks, hashes, spaces and percent signs are encoded, while
    // letters, digits and "-", "_", ".", "~" are kept. A key of ".." turns into "...json", an
    // ordinary file name rather than a step up.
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
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->absoluteString(), c.url);
    }
    EXPECT_FALSE(configfetch::configFileURL("", "key").has_value());

    // The server sees the encoded segment under the base, nothing above it.
    server_.on("GET", "*", LoopbackReply::empty(404));
    fetch("../x?y");
    ASSERT_EQ(server_.requestCount(), 1u);
    EXPECT_EQ(server_.requests()[0].target, "/tag/..%2Fx%3Fy.json");
}

// ---- what a decoded reply changes -----------------------------------------------------------------

TEST_F(ConfigFetchTest, PromptsOtherThanNativeSwitchTheCustomPromptOnForGood) {
    const std::string allNative = R"({"push_config":{"prompts":[{"prompt":"native"},{"prompt":"native"}]}})";
    const std::string oneOther = R"({"push_config":{"prompts":[{"prompt":"native"},{"prompt":"slide"}]}})";

    server_.on("GET", "/tag/key.json", LoopbackReply::json(200, allNative));
    fetch();
    // The flag must still be off here, or the next step would prove nothing.
    EXPECT_FALSE(NorviaState::shouldPresentCustomPromt());

    // One entry other than "native" is enough, even beside a native one.
    server_.on("GET", "/tag/key.json", LoopbackReply::json(200, oneOther));
    fetch();
    EXPECT_TRUE(NorviaState::shouldPresentCustomPromt());

    // The first reply again, now with the flag on: an all-native list does not turn it off.
    server_.on("GET", "/tag/key.json", LoopbackReply::json(200, allNative));
    fetch();
    EXPECT_TRUE(NorviaState::shouldPresentCustomPromt());
}

// An object without members is a valid configuration: it reaches the completion and is persisted
// with the builder's defaults, while endpoints it does not mention keep their old values.
TEST_F(ConfigFetchTest, AnEmptyObjectBuildsTheBuildersDefaults) {
    auto& center = platform::notifications::UserNotificationCenter::current();
    platform::notifications::NotificationContent content;
    content.title = "Hey, we are missing you!";
    // The identifier must match the one stored as nv_sch_id below, as that is how the reminder to
    // cancel is found. The trigger repeats, so the request would not leave the pending list by
    // firing.
    center.add(platform::notifications::NotificationRequest(
        "reminder-1", content, platform::notifications::TimeIntervalNotificationTrigger(3600, true)));
    storeOldValues();
    storage().set("reminder-1", StorageKey::nv_sch_id);

    server_.on("GET", "/tag/the-key.json", LoopbackReply::json(200, "{}"));
    auto completions = fetch("the-key");

    auto config = completions->first();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->apiKey(), "the-key");
    EXPECT_TRUE(config->analytics());
    EXPECT_FALSE(config->pushSwitch().has_value());
    EXPECT_FALSE(config->schedule());
    // Reads the raw entry, because a plain bool could not tell a stored false from no entry. The
    // old value was false, so this true was written by the build.
    EXPECT_EQ(storage().defaultStorage()->object("nv_analytics"), std::optional<PlistValue>(true));
    EXPECT_FALSE(storage().defaultStorage()->object("nv_push").has_value());
    EXPECT_EQ(stored(StorageKey::nv_user_url), "https://old.example/users");
    EXPECT_FALSE(NorviaState::shouldPresentCustomPromt());
    // The fresh builder has the scheduler off, so building cancelled the stored reminder.
    EXPECT_TRUE(center.pendingRequests().empty());
    EXPECT_FALSE(storage().getScheduledId().has_value());
    // The configuration in force is not touched by the fetch.
    EXPECT_EQ(NorviaState::config(), nullptr);
}

// A reply decides a switch only if its override is true, and a missing "enabled" then counts as
// false. Without an override, analytics is stored as the default true and the push switch is not
// written at all.
TEST_F(ConfigFetchTest, OverridesDecideTheStoredSwitches) {
    struct Case {
        const char* body;
        bool analytics;                // "nv_analytics" afterwards
        std::optional<bool> push;      // "nv_push" afterwards (absent: not written)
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
        defaults->removeObject("nv_push");
        // Starts from the opposite of the expected value, so each case shows that a write took
        // place. For {"analytics":{"override":true}} the entry goes from true to false.
        defaults->set("nv_analytics", PlistValue(!c.analytics));
        server_.on("GET", "/tag/key.json", LoopbackReply::json(200, c.body));
        fetch();
        EXPECT_EQ(defaults->object("nv_analytics"), std::optional<PlistValue>(c.analytics));
        EXPECT_EQ(defaults->object("nv_push"),
                  c.push ? std::optional<PlistValue>(*c.push) : std::optional<PlistValue>());
    }
}

// Three shapes in one reply: an empty list, a list of two, and a key that is missing. The first
// and the last leave the stored endpoint alone.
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
    // A pair of backslashes stands for one and must stay whole. In the icon, two such pairs come
    // before the escaped slash, so five backslashes become four. The newline and unicode escapes
    // are left as they are.
    const std::string expected =
        R"({"url":{"user":["https://u.example/v2"]},"push_config":{"prompts":[{"prompt":"slide",)"
        R"("options":{"description":"Say \"yes\"\\no \\/ path\nline \u00e9 \ud83d\ude00","icon":"a\\\\/b"}}]}})";

    server_.on("GET", "/tag/key.json", LoopbackReply::json(200, reply));
    ConsoleCapture console;
    auto completions = fetch();
    ASSERT_NE(completions->first(), nullptr);

    const auto cached = stored(StorageKey::nv_autoconf);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, expected);
    EXPECT_TRUE(console.contains(expected));
    // With exceptions turned off, bad JSON gives a discarded value that can be tested, instead of
    // ending the test with a throw.
    const auto parsedCache = nlohmann::json::parse(*cached, nullptr, false);
    ASSERT_FALSE(parsedCache.is_discarded()) << *cached;
    // An escaped and a plain slash mean the same character in JSON, so the two texts must parse to
    // equal values.
    EXPECT_EQ(parsedCache, nlohmann::json::parse(reply));  // the same value as the reply
    // The endpoint shows the slash in its decoded form too.
    EXPECT_EQ(stored(StorageKey::nv_user_url), "https://u.example/v2");
}

// Needs neither server nor storage, as the function maps one text to another.
TEST(ConfigFetchText, OnlyEscapedSlashesInsideStringsChange) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Escapes have to be read in pairs from the left. A plain replacement of backslash-slash would
    // turn the second case into an escaped slash and lose the backslash it stands for. The
    // unterminated text ends in a backslash with nothing after it, which must be kept without
    // reading past the end.
    for (const Case& c : {
             Case{R"("a\/b")", R"("a/b")"},
             Case{R"("\\/")", R"("\\/")"},          // an escaped backslash, then a plain slash
             Case{R"("\\\/")", R"("\\/")"},         // an escaped backslash, then an escaped slash
             Case{R"("\"\/\"")", R"("\"/\"")"},     // escaped quotes do not end the string
             Case{R"(["\n","\t","\u002F"])", R"(["\n","\t","\u002F"])"},
             Case{R"({"k\/":"v"})", R"({"k/":"v"})"},  // keys are strings too
             Case{R"(x\/y)", R"(x\/y)"},            // outside strings: not JSON, left alone
             Case{R"("unterminated \)", R"("unterminated \)"},
             Case{"", ""},
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(configfetch::unescapeSlashes(c.in), c.out);
    }
}

}  // namespace
}  // namespace norvia
