// UTM parameters and the custom tracking send against a real loopback activity endpoint: the
// stored and in-memory UTM values, the texts of tracked values, the initialisation gates, the
// unchanged-map check, removals, and the retry budget under a manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ConsoleCapture.h"
#include "LoopbackServer.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaVaask/NorviaVaaskFacade.h"
#include "RefusingPort.h"
#include "core/NorviaRequest.h"
#include "core/Track.h"
#include "core/TrackingFixture.h"
#include "core/TrackingRecords.h"
#include "facade/Startup.h"

namespace norvia {
namespace {

using platform::dispatch::RunLoop;
using test::ConsoleCapture;
using test::LoopbackReply;
using test::LoopbackRequest;
using test::LoopbackServer;
using test::RefusingPort;

// The server's handler is registered under the bare path, while the stored URL adds
// "?type=mobile". A request therefore reaches the handler by path, and the query can still be
// checked in the request's target.
const char* const kActivityPath = "/v2/activity";
const std::string kBanner = NorviaState::kNotInitializedBanner;
const std::string kPushOffBanner =
    "**********************************************\n"
    "* Please enable push to use tracking events. *\n"
    "**********************************************";

// What one call of the host's completion received.
struct Report {
    // Code and error are separate signals: an HTTP reply such as 500 gives a code and no error,
    // and a transport failure gives an error and no code.
    std::optional<int> code;
    std::optional<std::string> message;
    bool hasError = false;
};

// Collects the completions of the tracking send (URL session queue, main queue); a completion the
// SDK lets go of (a later send replaced it) ends a wait at once.
class Reports : public test::CompletionWaiter<Report> {
public:
    // The callback holds a handle by value and not a pointer to this object. Callbacks from
    // several calls record into the same collector, so a test can pass completion() to two sends
    // and wait(2) for the second.
    TrackCompletion completion() const {
        return [h = handle()](std::optional<int> code, std::optional<std::string> message,
                              std::optional<platform::URLError> error) {
            h.record(Report{code, std::move(message), error.has_value()});
        };
    }
    std::vector<Report> all() const { return calls(); }
};

// The "e" map of a request body, absent for bodies without one (the start-up activities).
std::optional<nlohmann::json> trackingMap(const LoopbackRequest& r) {
    // With exceptions turned off, a malformed body parses to a discarded value. That value is not
    // an object, so the function returns nullopt and does not throw in the middle of a test.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("e")) return std::nullopt;
    return body["e"];
}

class TrackTest : public test::TrackingFixture {
protected:
    TrackTest() {
        storeSession();
        // The status is read for each reply, so replyWith() can change the answer between two
        // sends without registering the handler again. The mutex is needed because a reply may be
        // built while the test thread is writing status_.
        server_.on("POST", kActivityPath, [this](const LoopbackRequest&) {
            std::lock_guard<std::mutex> lk(statusMutex_);
            return LoopbackReply::empty(status_);
        });
        storage().set(server_.url(std::string(kActivityPath) + "?type=mobile"), StorageKey::nv_activity_url);
    }

    // The end of start-up, as the configuration fetch's completion runs it; its own activity is
    // kept from reaching any server, so the tracking sends are the test's only requests.
    static void startUp(bool push = true, bool analytics = true) {
        // The order matters here: the endpoint is read first, then removed, so that finishStartUp
        // finds no address for its own activity, and put back last. Whatever URL was stored before
        // the call survives it, which lets a test store a RefusingPort address and then call
        // startUp().
        NorviaBuilder builder("key");
        if (push) builder.push();
        builder.analytics(analytics);
        auto config = builder.build();
        auto s = storage();
        const auto endpoint = s.getStringFromStorage(StorageKey::nv_activity_url);
        s.defaultStorage()->removeObject("nv_activity_url");
        NorviaStartup::finishStartUp(config, nullptr);
        if (endpoint) s.set(*endpoint, StorageKey::nv_activity_url);
    }

    // Affects replies built from now on. The default of 201 is the one status the tests below see
    // treated as success.
    void replyWith(int status) {
        std::lock_guard<std::mutex> lk(statusMutex_);
        status_ = status;
    }

    // The tracking sends the server received, in order.
    std::vector<nlohmann::json> trackingSends() const {
        std::vector<nlohmann::json> maps;
        // Requests without an "e" map, such as the sentinel's, are skipped, so indexes into the
        // result count tracking sends and not requests.
        for (const auto& r : server_.requests())
            if (auto e = trackingMap(r)) maps.push_back(*e);
        return maps;
    }

    // Absent and empty are different results: nullopt means nothing was ever written, and an empty
    // map is what removeTrack() leaves behind. Removals write here too: a removed key stays with
    // the value "", so the map can hold entries that no send carried.
    static std::optional<StringMap> lastAccepted() {
        return storage().getArayOfStringDictsFromStorage(StorageKey::nv_ex_pa_dict);
    }

    // Runs the main queue until the pending retry has been handed over, then lets its 0.5 s pass.
    void runPendingRetry() {
        // The retry reaches the clock by way of the main queue. Advancing the clock before it is
        // pending would let the 0.5 s pass with nothing scheduled, and the retry would then never
        // fall due. The final drain runs what the timer put on the main queue.
        ASSERT_TRUE(RunLoop::main().runUntil([this] { return clock_->pendingCount() > 0; }, 10.0));
        clock_->advance(0.5);
        RunLoop::main().drain();
    }

    // A tracking body was printed (the network client prints every body it posts).
    static bool printedATrackingBody(const ConsoleCapture& console) {
        // The search text stops after the opening brace, so it also matches an empty map, "e":{},
        // and a send with nothing in it would not go unnoticed.
        for (const auto& line : console.lines())
            if (line.find("\"e\":{") != std::string::npos) return true;
        return false;
    }

    // The tracking sends the server has received once a request started now has been answered:
    // whatever an earlier call had started reaches the server before it.
    size_t trackingSendsBeforeSentinel() {
        // Proves that nothing was sent without sleeping for a fixed time. The sentinel body has no
        // "e" map, so it does not add to the count that is returned.
        test::Outcomes sentinel;
        NorviaRequest().sendNorviaActivity(ActivityBody{}, sentinel.completion());
        EXPECT_TRUE(sentinel.wait(1));
        return trackingSends().size();
    }

    LoopbackServer server_;
    std::mutex statusMutex_;
    int status_ = 201;
};

// ---- UTM ---------------------------------------------------------------------------------------------

TEST_F(TrackTest, UtmSetBeforeStartUpIsReadAfterIt) {
    // Storing a UTM value is not gated by start-up, but reading one is. The name is stored with
    // the prefix "utm_", so "campaign" becomes "utm_campaign".
    NorviaVaask::setUtm("campaign", "spring");
    EXPECT_EQ(storage().getArayOfStringDictsFromStorage(StorageKey::nv_utm),
              std::optional<StringMap>(StringMap{{"utm_campaign", "spring"}}));
    {
        ConsoleCapture console;
        EXPECT_EQ(NorviaVaask::getUtm("campaign"), "Norvia not initialized");
        EXPECT_EQ(console.lines(), std::vector<std::string>{kBanner});
    }

    startUp();
    EXPECT_EQ(NorviaVaask::getUtm("campaign"), "spring");
    // The error text names the key as the caller gave it, without the "utm_" prefix.
    EXPECT_EQ(NorviaVaask::getUtm("medium"), "Error! Key: medium does not exist");
}

TEST_F(TrackTest, UtmCallsKeepTheInMemoryDictionaryThatRecordsCarry) {
    startUp();
    NorviaVaask::setUtm("source", "old");
    (void)NorviaState::utm();  // loaded now; later calls must keep it in step
    // From here each call has two copies to update, the stored dictionary and the one already
    // loaded in memory. If setUtm wrote only to storage, the record built below would still carry
    // "old" and lack "utm_ht".
    NorviaVaask::setUtm("ht", "api-key-2");
    NorviaVaask::setUtm("source", "new");
    NorviaVaask::removeUtm("medium");  // never set

    const auto cs = tracking::sessionInfoFromStorage(storage());
    const auto record = tracking::makeActivityBody(205, {}, cs);
    ASSERT_TRUE(record.u.has_value());
    EXPECT_EQ(record.u->at("utm_ht"), "api-key-2");
    EXPECT_EQ(record.u->at("utm_source"), "new");
    // Compares the whole dictionaries, so a stray entry left by removing the unset "medium" would
    // show up as well.
    EXPECT_EQ(NorviaState::utm(), storage().getArayOfStringDictsFromStorage(StorageKey::nv_utm).value_or(StringMap{}));

    NorviaVaask::removeUtm("source");
    EXPECT_EQ(NorviaState::utm().count("utm_source"), 0u);
    EXPECT_EQ(NorviaVaask::getUtm("source"), "Error! Key: source does not exist");
    EXPECT_EQ(NorviaState::utm().at("utm_ht"), "api-key-2");
}

TEST_F(TrackTest, RemovingAnUnsetUtmStillStoresTheDictionary) {
    startUp();
    // Starts from an absent entry, so the empty map found afterwards can only have been written by
    // removeUtm. A nullopt here would mean that the call returned early for an unknown key.
    storage().defaultStorage()->removeObject("nv_utm");
    NorviaVaask::removeUtm("never");
    EXPECT_EQ(storage().getArayOfStringDictsFromStorage(StorageKey::nv_utm), std::optional<StringMap>(StringMap{}));
}

// ---- gates ----------------------------------------------------------------------------------------------

TEST_F(TrackTest, CallsBeforeStartUpPrintTheBannerAndDoNothing) {
    // Gives track() the configuration it needs, so that there is a value the gated calls could
    // wrongly read, remove or send. The dictionary still holding "a" further down shows that the
    // removals did nothing.
    NorviaState::setConfig(NorviaBuilder("key").push().build());  // tracking itself works without start-up
    NorviaVaask::track({{"a", 1}});
    Reports reports;
    ConsoleCapture console;
    EXPECT_EQ(NorviaVaask::getTrack(), (std::map<std::string, std::string>{}));
    EXPECT_EQ(NorviaVaask::getTrackFor("a"), "");
    NorviaVaask::removeTrack();
    NorviaVaask::removeTrackFor("a");
    NorviaVaask::removeUtm("a");
    NorviaVaask::sendTrack(reports.completion());
    // One banner for each of the six calls above: two reads, three removals and one send.
    // sendCustomTestTrack is called after this check, so anything it prints is not counted.
    EXPECT_EQ(console.lines(), std::vector<std::string>(6, kBanner));
    NorviaVaask::sendCustomTestTrack({{"a", "b"}}, reports.completion());
    EXPECT_EQ(NorviaTrack::trackingDict(), (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_FALSE(lastAccepted().has_value());
    EXPECT_EQ(reports.count(), 0u);
    EXPECT_EQ(server_.requestCount(), 0u);
}

// Both refusals are silent: unlike the start-up gate, neither a missing configuration nor
// analytics turned off prints a banner, and the value is dropped.
TEST_F(TrackTest, TrackNeedsAConfigurationWithAnalyticsOn) {
    ConsoleCapture console;
    NorviaVaask::track({{"a", 1}});  // no configuration
    NorviaState::setConfig(NorviaBuilder("key").analytics(false).build());
    NorviaVaask::track({{"b", 1}});
    EXPECT_TRUE(NorviaTrack::trackingDict().empty());
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(TrackTest, PushOffOrNothingToSendSendsNothing) {
    Reports reports;
    {
        // With push off there is a value to send, so the push switch alone stops the send. The
        // banner is printed but the completion is not called.
        startUp(/*push=*/false);
        NorviaVaask::track({{"a", 1}});
        ConsoleCapture console;
        NorviaVaask::sendTrack(reports.completion());
        EXPECT_EQ(test::countLines(console, kPushOffBanner), 1u);
    }
    {
        startUp(/*push=*/true);
        // Clears the "a" tracked in the first block. Without this the map would not be empty, and
        // the send would go out now that push is on.
        NorviaTrack::setTrackingDict({});
        ConsoleCapture console;
        NorviaVaask::sendTrack(reports.completion());
        EXPECT_FALSE(printedATrackingBody(console));
    }
    EXPECT_EQ(reports.count(), 0u);
    EXPECT_TRUE(trackingSends().empty());
}

// ---- tracked values ---------------------------------------------------------------------------------

TEST_F(TrackTest, TrackedValuesAreKeptAsTheirPrintedText) {
    startUp();
    // track() merges into the existing dictionary: the later call replaces "a" and leaves "b" as
    // it was.
    NorviaVaask::track({{"a", 1}, {"b", true}});
    EXPECT_EQ(NorviaVaask::getTrack(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "true"}}));
    NorviaVaask::track({{"a", 2}});
    EXPECT_EQ(NorviaVaask::getTrack(), (std::map<std::string, std::string>{{"a", "2"}, {"b", "true"}}));

    struct Case {
        nlohmann::json value;
        const char* text;
    };
    // The text depends on the JSON type and not only on the value: 2.0 keeps its fraction and does
    // not become "2", null becomes "<null>", and strings are quoted only inside an array or
    // object.
    const std::vector<Case> cases = {
        {"spring", "spring"},
        {false, "false"},
        {-3, "-3"},
        {1.5, "1.5"},
        {2.0, "2.0"},
        {nullptr, "<null>"},
        {nlohmann::json::array({1, "x"}), "[1, \"x\"]"},
        {nlohmann::json::object({{"k", true}}), "[\"k\": true]"},
        {std::string("bad \xff text"), "bad \uFFFD text"},  // kept as it can be stored and sent
    };
    for (const auto& c : cases) {
        // The last case holds an invalid byte, on which a plain dump() would throw, so the trace
        // text is made with the replacing error handler.
        SCOPED_TRACE(c.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        NorviaVaask::track({{"v", c.value}});
        EXPECT_EQ(NorviaVaask::getTrackFor("v"), c.text);
    }
    EXPECT_EQ(NorviaVaask::getTrackFor("zz"), "Error! Key: zz does not exist");
}

// ---- host text that is not well-formed UTF-8 -----------------------------------------------------------
// The suite stores only well-formed UTF-8 without NUL. Host text is made so once, before it is kept,
// stored or sent, so what the server accepted is what is recorded as sent and what records carry
// can be read back.

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST_F(TrackTest, TrackedTextThatIsNotUtf8IsSentOnceAsStored) {
    startUp();
    // The lengths are given explicitly because the text contains a NUL, at which construction from
    // a plain literal would stop. The first part is 13 bytes and the second 4, counting the
    // leading NUL.
    const std::string bad = std::string("caf\xC3 \xFF\xFE ok \xE2\x82", 13) + std::string("\0end", 4);
    // Traced by byte: \xC3 lacks its continuation byte and becomes one U+FFFD, \xFF and \xFE
    // become one each, the cut-off pair \xE2\x82 becomes a single one, and the NUL becomes
    // another.
    const std::string repaired =
        "caf" + kReplacement + " " + kReplacement + kReplacement + " ok " + kReplacement + kReplacement + "end";
    NorviaVaask::track({{"v", bad}, {std::string("k\xC0", 2), 1}});
    const StringMap expected{{"v", repaired}, {"k" + kReplacement, "1"}};
    EXPECT_EQ(NorviaVaask::getTrack(), expected);
    EXPECT_EQ(NorviaVaask::getTrackFor(std::string("k\xC0", 2)), "1");  // looked up as it was kept

    Reports first;
    NorviaVaask::sendTrack(first.completion());
    ASSERT_TRUE(first.wait(1));
    EXPECT_EQ(first.all()[0].code, 201);
    EXPECT_EQ(first.all()[0].message, "Success");
    // Read straight after the wait, so the accepted map has to be stored before the completion is
    // called. The same order is relied on in the other tests that check lastAccepted() after a
    // wait.
    EXPECT_EQ(lastAccepted(), std::optional<StringMap>(expected)) << "the accepted map could be stored";
    const auto sends = trackingSends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0], nlohmann::json(expected)) << "what was sent is what was stored";

    // Unchanged since the accepted send: nothing goes out and the completion is not called.
    Reports second;
    // The comparison uses repaired text on both sides. If the raw bytes were compared with the
    // stored map, the two would differ each time and the same values would be sent again.
    NorviaVaask::sendTrack(second.completion());
    EXPECT_EQ(trackingSendsBeforeSentinel(), 1u);
    EXPECT_EQ(second.count(), 0u);
}

TEST_F(TrackTest, UtmTextThatIsNotUtf8ReadsBackAsTheRecordsCarryIt) {
    struct Case {
        const char* name;
        std::string utmName;
        std::string value;
        std::string storedKey;
        std::string storedValue;
    };
    // The damaged text appears once in a value and once in a name, since both are repaired. An
    // incomplete sequence gives one U+FFFD however many of its bytes are present: two of three in
    // "name", three of four in "term".
    const std::vector<Case> cases = {
        {"value", "campaign", "spr\xFFing", "utm_campaign", "spr" + kReplacement + "ing"},
        {"NUL in the value", "medium", std::string("a\0b", 3), "utm_medium", "a" + kReplacement + "b"},
        {"name", std::string("s\xE2\x82rc", 5), "web", "utm_s" + kReplacement + "rc", "web"},
        {"cut-off sequence at the end", "term", "x\xF0\x9F\x98", "utm_term", "x" + kReplacement},
        {"well-formed text stays", "content", "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80", "utm_content",
         "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"},
    };
    startUp();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NorviaVaask::setUtm(c.utmName, c.value);
        EXPECT_EQ(NorviaVaask::getUtm(c.utmName), c.storedValue);
        const auto stored = storage().getArayOfStringDictsFromStorage(StorageKey::nv_utm).value_or(StringMap{});
        // Falls back to "<missing>" so that an absent key fails this comparison with a readable
        // text, where at() would throw and end the test before the remaining cases.
        EXPECT_EQ(stored.count(c.storedKey) ? stored.at(c.storedKey) : "<missing>", c.storedValue);
        const auto record = tracking::makeActivityBody(205, {}, tracking::sessionInfoFromStorage(storage()));
        ASSERT_TRUE(record.u.has_value());
        EXPECT_EQ(record.u->count(c.storedKey) ? record.u->at(c.storedKey) : "<missing>", c.storedValue)
            << "the record carries the text that is stored";
    }
    EXPECT_EQ(NorviaState::utm(), storage().getArayOfStringDictsFromStorage(StorageKey::nv_utm).value_or(StringMap{}));

    // The name is repaired in the same way on removal and on lookup, so the caller's original
    // bytes still find the entry stored under the repaired name. The error text shows the repaired
    // name too.
    NorviaVaask::removeUtm(std::string("s\xE2\x82rc", 5));
    EXPECT_EQ(NorviaState::utm().count("utm_s" + kReplacement + "rc"), 0u);
    EXPECT_EQ(NorviaVaask::getUtm(std::string("s\xE2\x82rc", 5)), "Error! Key: s" + kReplacement + "rc does not exist");
}

// ---- the send -------------------------------------------------------------------------------------------

TEST_F(TrackTest, UnchangedMapIsSentOnce) {
    startUp();
    NorviaVaask::track({{"a", 1}, {"b", "x"}});
    Reports first;
    NorviaVaask::sendTrack(first.completion());
    ASSERT_TRUE(first.wait(1));
    const auto r = first.all()[0];
    EXPECT_EQ(r.code, 201);
    EXPECT_EQ(r.message, "Success");
    EXPECT_FALSE(r.hasError);
    EXPECT_EQ(lastAccepted(), std::optional<StringMap>(StringMap{{"a", "1"}, {"b", "x"}}));

    const auto sends = trackingSends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0], nlohmann::json::parse(R"({"a":"1","b":"x"})"));
    // The tracking request is recognised by its "e" map and must not carry a "code" field. The
    // target is compared in full to show that the query of the stored URL is kept.
    for (const auto& req : server_.requests()) {
        if (!trackingMap(req)) continue;
        const auto body = nlohmann::json::parse(req.body);
        EXPECT_FALSE(body.contains("code")) << req.body;
        EXPECT_EQ(req.target, std::string(kActivityPath) + "?type=mobile");
    }

    Reports second;
    NorviaVaask::sendTrack(second.completion());
    // The count stays at 1 because the live map equals the accepted one, so the second call ends
    // before anything is posted.
    EXPECT_EQ(trackingSendsBeforeSentinel(), 1u);
    EXPECT_EQ(second.count(), 0u);
}

TEST_F(TrackTest, ParametersTrackedDuringASendAreNotMarkedAsSent) {
    startUp();
    NorviaVaask::track({{"a", 1}});
    Reports reports;
    NorviaVaask::sendTrack(reports.completion());
    // What is recorded as accepted must be the map that was posted, not the live map at the time
    // of the reply. Otherwise "b" would count as sent, the next call would see no change, and the
    // second report awaited below would not come.
    NorviaVaask::track({{"b", 2}});  // while the first send is under way
    ASSERT_TRUE(reports.wait(1));
    NorviaVaask::sendTrack(reports.completion());
    ASSERT_TRUE(reports.wait(2));
    const auto sends = trackingSends();
    ASSERT_GE(sends.size(), 1u);
    EXPECT_EQ(sends.back(), nlohmann::json::parse(R"({"a":"1","b":"2"})"));
    EXPECT_EQ(lastAccepted(), std::optional<StringMap>(StringMap{{"a", "1"}, {"b", "2"}}));
}

TEST_F(TrackTest, RemoveTrackForRemovesTheKeyAndReportsIt) {
    startUp();
    NorviaVaask::track({{"a", 1}, {"b", 2}});
    ConsoleCapture console;
    NorviaVaask::removeTrackFor("a");
    // Removing an unknown key is not treated as an error: it prints the same success line.
    NorviaVaask::removeTrackFor("never");
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Value for key: a successfully removed",
                                                         "Value for key: never successfully removed"}));
    EXPECT_EQ(NorviaVaask::getTrackFor("a"), "Error! Key: a does not exist");
    EXPECT_EQ(NorviaVaask::getTrack(), (std::map<std::string, std::string>{{"b", "2"}}));
    // Nothing has been sent yet, so only the two removal marks are present. "b" is missing because
    // tracking alone does not write to this map.
    EXPECT_EQ(lastAccepted(), std::optional<StringMap>(StringMap{{"a", ""}, {"never", ""}}));
}

TEST_F(TrackTest, RemovedParametersAreGoneAndTheRestIsSentAgain) {
    startUp();
    NorviaVaask::track({{"a", 1}, {"b", 2}});
    Reports reports;
    NorviaVaask::sendTrack(reports.completion());
    ASSERT_TRUE(reports.wait(1));

    // After the send both maps are {"a":"1","b":"2"}. The removal takes "a" out of the live map
    // and blanks it in the accepted one, so the two differ and the next call sends {"b":"2"}.
    NorviaVaask::removeTrackFor("a");
    EXPECT_EQ(NorviaVaask::getTrackFor("a"), "Error! Key: a does not exist");
    EXPECT_EQ(lastAccepted(), std::optional<StringMap>(StringMap{{"a", ""}, {"b", "2"}}));

    NorviaVaask::sendTrack(reports.completion());
    ASSERT_TRUE(reports.wait(2));
    ASSERT_EQ(trackingSends().size(), 2u);
    EXPECT_EQ(trackingSends()[1], nlohmann::json::parse(R"({"b":"2"})"));
    EXPECT_EQ(lastAccepted(), std::optional<StringMap>(StringMap{{"b", "2"}}));

    // Empties the live map and the accepted one together, so the call below has nothing to send
    // and its completion is not called.
    NorviaVaask::removeTrack();
    EXPECT_TRUE(NorviaVaask::getTrack().empty());
    EXPECT_EQ(lastAccepted(), std::optional<StringMap>(StringMap{}));
    NorviaVaask::sendTrack(reports.completion());
    EXPECT_EQ(trackingSendsBeforeSentinel(), 2u);
    EXPECT_EQ(reports.count(), 2u);
}

TEST_F(TrackTest, RepliesOtherThan201FailOnceWithoutRetry) {
    startUp();
    // 200 is in the list on purpose: a reply in the success range still counts as failed unless it
    // is 201.
    for (int status : {500, 200, 404}) {
        SCOPED_TRACE(status);
        NorviaTrack::setTrackingDict({});
        replyWith(status);
        NorviaVaask::track({{"s", status}});
        Reports reports;
        NorviaVaask::sendTrack(reports.completion());
        ASSERT_TRUE(reports.wait(1));
        const auto r = reports.all()[0];
        EXPECT_EQ(r.code, status);
        EXPECT_EQ(r.message, "Failed");
        EXPECT_FALSE(r.hasError);
        EXPECT_FALSE(lastAccepted().has_value());
        // Runs whatever the reply queued on the main queue first, because a retry reaches the
        // clock through that queue and would not be pending before then.
        RunLoop::main().drain();
        EXPECT_EQ(clock_->pendingCount(), 0u) << "no retry is scheduled";
        EXPECT_EQ(NorviaTrack::sendTrackCounter().load(), 5);
        EXPECT_EQ(reports.count(), 1u);
    }
}

TEST_F(TrackTest, TransportFailuresRetryWithinTheBudget) {
    // Every send fails with a transport error.
    test::RefusingPort refusing;
    // Stored before startUp(), which takes the endpoint away for its own activity and puts this
    // same address back.
    storage().set(refusing.url(std::string(kActivityPath) + "?type=mobile"), StorageKey::nv_activity_url);
    startUp();
    NorviaVaask::track({{"a", 1}});

    // The first series of the process: counter values 5 to 9, five sends.
    Reports first;
    NorviaVaask::sendTrack(first.completion());
    // Each failed send reports once and leads to one retry, so report n must arrive before the
    // retry for send n + 1 is run. The fifth retry sends nothing and leaves the counter at 0.
    for (size_t n = 1; n <= 5; ++n) {
        ASSERT_TRUE(first.wait(n)) << "send " << n;
        runPendingRetry();
    }
    EXPECT_EQ(first.count(), 5u) << "the last retry ends the series without a report";
    for (const auto& r : first.all()) {
        EXPECT_EQ(r.code, std::nullopt);
        EXPECT_EQ(r.message, "Failed");
        EXPECT_TRUE(r.hasError);
    }
    EXPECT_EQ(NorviaTrack::sendTrackCounter().load(), 0);
    EXPECT_EQ(clock_->pendingCount(), 0u);

    // A later series starts from 0: ten sends.
    Reports second;
    // The counter outlives a series: the first one ended with it at 0, so this series covers the
    // values 0 to 9, which makes ten sends against five before.
    NorviaVaask::sendTrack(second.completion());
    for (size_t n = 1; n <= 10; ++n) {
        ASSERT_TRUE(second.wait(n)) << "send " << n;
        runPendingRetry();
    }
    EXPECT_EQ(second.count(), 10u);
    EXPECT_EQ(first.count(), 5u) << "a later call's completion replaces the earlier one";
    EXPECT_EQ(NorviaTrack::sendTrackCounter().load(), 0);
    EXPECT_FALSE(lastAccepted().has_value());
}

TEST_F(TrackTest, SeriesStoppedByThePushSwitchReportsTheEnd) {
    // Every send fails with a transport error.
    test::RefusingPort refusing;
    storage().set(refusing.url(std::string(kActivityPath) + "?type=mobile"), StorageKey::nv_activity_url);
    startUp();
    NorviaVaask::track({{"a", 1}});
    NorviaTrack::sendTrackCounter().store(9);  // one send left in the budget
    ConsoleCapture console;                    // prints: the body, the transport error (after the report), the banner
    Reports reports;
    NorviaVaask::sendTrack(reports.completion());
    ASSERT_TRUE(reports.wait(1));
    // The retry checks the stored push switch again. A series stopped this way does report its
    // end, with an error, no code and an empty message, whereas a first call with push off calls
    // no completion.
    storage().set(false, StorageKey::nv_push);  // turned off before the retry runs
    runPendingRetry();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return console.lines().size() >= 3; }, 10.0));
    EXPECT_EQ(test::countLines(console, kPushOffBanner), 1u);
    ASSERT_EQ(reports.count(), 2u);
    const auto last = reports.all()[1];
    EXPECT_EQ(last.code, std::nullopt);
    EXPECT_EQ(last.message, "");
    EXPECT_TRUE(last.hasError);
}

TEST_F(TrackTest, ParametersFromManyThreadsWhileASendIsUnderWay) {
    startUp();
    NorviaVaask::track({{"first", 0}});
    Reports reports;
    NorviaVaask::sendTrack(reports.completion());  // its reply arrives on the URL session's queue
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                // Each thread writes a key of its own, so the final value is certain: the last i
                // is 49. The removals of "none" change the accepted map while the reply may be
                // writing to it.
                NorviaVaask::track({{"k" + std::to_string(t), i}});
                (void)NorviaVaask::getTrack();
                if (i % 10 == 0) NorviaVaask::removeTrackFor("none");
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(reports.wait(1));
    const auto dict = NorviaVaask::getTrack();
    // Four thread keys and "first"; "none" was never tracked.
    EXPECT_EQ(dict.size(), 5u);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(dict.at("k" + std::to_string(t)), "49");
    // The reply and the removals both write the accepted map. If one of them stored an outdated
    // copy over the other's result, "first" could be lost.
    EXPECT_EQ(lastAccepted().value_or(StringMap{}).count("first"), 1u);
}

}  // namespace
}  // namespace norvia
