// The campaign fetch, the view tracker, the ad feed request and the ad tracker, against a real HTTP
// server on 127.0.0.1.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AddressSpaceCap.h"
#include "ChildChecks.h"
#include "CompletionWaiter.h"
#include "ConsoleCapture.h"
#include "LoopbackServer.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/URLSession.h"
#include "TempAppGroup.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "model/Codec.h"

namespace norvia {
namespace {

using platform::PlistDictionary;
using platform::PlistValue;
using test::ConsoleCapture;
using test::LoopbackReply;
using test::LoopbackServer;
using test::TempAppGroup;

// The bundle as built. It is the source of the test copy, and the test of the built-in feed base
// reads it directly.
const std::string kSdkBundleDir = std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle";

// ---- the ad feed server --------------------------------------------------------------------------
// The ad feed's base is a setting of the SDK's own bundle, which the SDK looks up once per process.
// So before any test runs this program points it at one loopback server that lives as long as the
// test run: a copy of the built bundle (same identifier, resources and settings) whose ad feed base
// is that server, registered so that the SDK finds it first. Death-test children are left alone:
// they run one test of their own, which may choose another SDK bundle.

struct AdFeed {
    // Declared first, so the server is already running when the constructor body asks for its
    // address, and it is destroyed after the destructor body has unregistered the copy.
    LoopbackServer server;
    std::string root;
    // Stays false if a step of the constructor fails. AdFeedTest::SetUp checks it, so a failed
    // setup is reported there and not as odd request failures.
    bool installed = false;

    // Copies the built bundle into a new folder, changes one setting in its Info.plist and
    // registers the copy. The early returns leave installed false.
    AdFeed() {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/norvia-adfeed-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return;
        // Set only once the folder exists, because the destructor takes a non-empty root as the
        // sign that there is something to remove.
        root = tmpl;
        const std::string dir = root + "/NorviaVaask.bundle";
        std::error_code ec;
        // The recursive option is needed to bring subfolders along. The error_code form reports a
        // file system error in ec, which is checked below, instead of throwing.
        std::filesystem::copy(kSdkBundleDir, dir, std::filesystem::copy_options::recursive, ec);
        auto built = platform::Bundle::atPath(kSdkBundleDir);
        if (ec || !built) return;
        // Starting from the built settings and replacing a single entry keeps the copy equal to
        // the real bundle in its other settings.
        PlistDictionary info = built->infoDictionary();
        info["NorviaAdFeedBase"] = PlistValue(server.baseURL());
        auto xml = PlistValue(info).toXML();
        if (!xml || !platform::FileManager::defaultManager().writeFile(dir + "/Info.plist", *xml, true)) return;
        // Registered last, after the new Info.plist is in place, so a lookup cannot find the copy
        // while it still holds the built-in feed base.
        platform::Bundle::registerBundle(dir);
        installed = true;
    }
    ~AdFeed() {
        if (root.empty()) return;
        platform::Bundle::unregisterBundle(root + "/NorviaVaask.bundle");
        // A file system error during cleanup goes into ec and is ignored, since an exception must
        // not leave a destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// Does not own the feed. It is set while the environment is up and stays null in a death-test
// child, so code that may run there has to check it.
AdFeed* gAdFeed = nullptr;

class AdFeedEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // googletest fills this flag only in the child process of a death test, which then returns
        // before any feed is made.
        if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
        feed_ = std::make_unique<AdFeed>();
        gAdFeed = feed_.get();
    }
    void TearDown() override {
        // Cleared before the feed is destroyed, so the pointer never refers to a dead object.
        gAdFeed = nullptr;
        feed_.reset();
    }

private:
    std::unique_ptr<AdFeed> feed_;
};

// The initialiser runs before main, which registers the environment before the tests start.
// googletest takes ownership of the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const kAdFeedEnvironment =
    ::testing::AddGlobalTestEnvironment(new AdFeedEnvironment);

// ---- completions ---------------------------------------------------------------------------------
// The shared completion waiter records what a completion received and notices when the SDK lets go
// of it. Once the request's handler has run (or the call gave up without a request) the completion
// is dropped, so "dropped and never called" is a definite outcome, not a guess after a delay.

template <class Call>
using Calls = test::CompletionWaiter<Call>;

// An empty campaign means the completion was called without one. A completion that was not called
// leaves no CampaignCall at all, and the tests keep the two apart.
struct CampaignCall {
    std::optional<PCampaignObject> campaign;
    bool onSharedQueue = false;
};
// What one call of the ad completion received. The reply cases expect either an object or an
// error, not both.
struct AdCall {
    std::optional<TavoObject> object;
    std::optional<AdRequestError> error;
};
struct TrackerCall {
    bool counted = false;
    std::optional<platform::URLError> error;
};

// The lambda owns a handle of the waiter. When the SDK destroys its last copy of the completion
// the handle goes with it, which is what waitDropped() waits for. The queue is checked inside the
// lambda because isCurrent() is about the code running at that moment.
NorviaRequest::CampaignCompletion campaignCompletion(const Calls<CampaignCall>& calls) {
    return [h = calls.handle()](std::optional<PCampaignObject> campaign) {
        h.record(CampaignCall{std::move(campaign), platform::URLSession::shared()->delegateQueue()->isCurrent()});
    };
}
NorviaRequest::AdCompletion adCompletion(const Calls<AdCall>& calls) {
    return [h = calls.handle()](std::optional<TavoObject> object, std::optional<AdRequestError> error) {
        h.record(AdCall{std::move(object), std::move(error)});
    };
}
// Both arguments are recorded as they came, so a test can check that a counted view has no error
// and a failed one is not counted.
NorviaRequest::TrackerCompletion trackerCompletion(const Calls<TrackerCall>& calls) {
    return [h = calls.handle()](bool counted, std::optional<platform::URLError> error) {
        h.record(TrackerCall{counted, std::move(error)});
    };
}

// A value nested `depth` arrays deep, as JSON text.
std::string nestedText(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Two messages: one with title, trackers and content, and one with nothing but its "o" member, so
// optional members are shown both present and absent.
const char* kCampaignReply =
    R"({"t":["https://track.example/camp"],"p":[{"t":"First","i":["https://track.example/i"],"o":{"body":"One"}},)"
    R"({"o":{"tid":"k"}}]})";

// The ${l2} tags are part of the reply text. They are filled in when a tracker is sent, not by the
// server.
const char* kAdReply =
    R"({"ts":"1700000000","elapsed":12,"items":[{"w":320,"h":50,"md":{"l2":"abc","img":"https://img.example/b.gif",)"
    R"("url":"https://shop.example/${l2}","cpm_t":["https://ads.example/m?x=${l2}","https://ads.example/m2"]}}]})";

class RequestTest : public ::testing::Test {
protected:
    // Asks NorviaState on each use instead of keeping the client, so the tests go through the same
    // access point as the SDK.
    std::shared_ptr<NorviaRequest> client() { return NorviaState::norviaRequest(); }

    TempAppGroup group_;
};

// ---- campaign fetch ------------------------------------------------------------------------------

TEST_F(RequestTest, CampaignFetchAppendsTheVersionAndHandsOverTheDecodedCampaign) {
    LoopbackServer server;
    server.on("GET", "/camp", LoopbackReply::json(200, kCampaignReply));
    Calls<CampaignCall> calls;
    client()->campaignGet(server.url("/camp?id=9"), campaignCompletion(calls));
    // Has to come before the results are read. The completion runs on another queue, and once it
    // is dropped no further call can be added.
    ASSERT_TRUE(calls.waitDropped());

    const auto got = calls.calls();
    ASSERT_EQ(got.size(), 1u);
    // The expected value is decoded from the same text, so this checks that the campaign is handed
    // over intact, not how the decoder reads it.
    EXPECT_EQ(got[0].campaign, model::decode<PCampaignObject>(kCampaignReply));
    EXPECT_TRUE(got[0].onSharedQueue);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/camp?id=9&ver=2.0.0");
    // The campaign fetch sends no Content-Type, unlike the ad feed request and the ad tracker,
    // which send application/json.
    EXPECT_FALSE(requests[0].header("Content-Type"));
}

TEST_F(RequestTest, CampaignFetchWithoutQueryStillAppendsTheVersionUnchanged) {
    LoopbackServer server;
    server.on("GET", "*", LoopbackReply::json(200, kCampaignReply));
    Calls<CampaignCall> calls;
    client()->campaignGet(server.url("/camp"), campaignCompletion(calls));
    ASSERT_TRUE(calls.waitDropped());
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/camp&ver=2.0.0");
    EXPECT_EQ(calls.calls().size(), 1u);
}

TEST_F(RequestTest, CampaignReplyCases) {
    struct Case {
        const char* name;
        LoopbackReply reply;
        // noCampaign means called once with an empty optional, and notCalled means dropped without
        // a call.
        enum { campaign, noCampaign, notCalled } outcome;
        bool printsError;
    };
    // The rows follow one rule. A reply that arrives whole but does not decode drops the
    // completion silently, whatever its status. A transport failure calls it with no campaign and
    // prints one line. So a 404 with a good body still gives a campaign, and an oversized reply of
    // 17 MiB counts as a transport failure.
    const Case cases[] = {
        {"decodes", LoopbackReply::json(200, kCampaignReply), Case::campaign, false},
        {"status plays no part", LoopbackReply::json(404, kCampaignReply), Case::campaign, false},
        {"empty message list", LoopbackReply::json(200, R"({"p":[]})"), Case::campaign, false},
        {"not JSON", LoopbackReply::text(200, "<html>oops</html>"), Case::notCalled, false},
        {"empty body", LoopbackReply::empty(200), Case::notCalled, false},
        {"cut-off JSON", LoopbackReply::json(200, R"({"p":[{"o":{)"), Case::notCalled, false},
        {"messages null", LoopbackReply::json(200, R"({"p":null})"), Case::notCalled, false},
        {"message without content", LoopbackReply::json(200, R"({"p":[{"t":"x"}]})"), Case::notCalled, false},
        {"wrong type", LoopbackReply::json(200, R"({"p":[{"o":{"el":"3"}}]})"), Case::notCalled, false},
        {"huge number", LoopbackReply::json(200, R"({"p":[{"o":{"el":1e30}}]})"), Case::notCalled, false},
        {"deep nesting", LoopbackReply::json(200, R"({"p":[],"x":)" + nestedText(100000) + "}"), Case::notCalled,
         false},
        {"server closes without answer", LoopbackReply::closeWithoutAnswer(), Case::noCampaign, true},
        {"reply cut short", LoopbackReply::truncated(R"({"p":[)", 4096), Case::noCampaign, true},
        {"reply too large", LoopbackReply::huge(17u * 1024u * 1024u), Case::noCampaign, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A server for each case starts its request count at zero, so the count of 1 below also
        // shows that a failed fetch is not repeated.
        LoopbackServer server;
        server.on("GET", "/c", c.reply);
        // Made before the request so that no line printed on its behalf is missed.
        ConsoleCapture console;
        Calls<CampaignCall> calls;
        client()->campaignGet(server.url("/c?id=1"), campaignCompletion(calls));
        ASSERT_TRUE(calls.waitDropped());
        const auto got = calls.calls();
        EXPECT_EQ(server.requestCount(), 1u);
        switch (c.outcome) {
            case Case::campaign:
                ASSERT_EQ(got.size(), 1u);
                EXPECT_TRUE(got[0].campaign);
                break;
            case Case::noCampaign:
                ASSERT_EQ(got.size(), 1u);
                EXPECT_FALSE(got[0].campaign);
                break;
            case Case::notCalled: EXPECT_TRUE(got.empty()); break;
        }
        EXPECT_EQ(console.lines().size(), c.printsError ? 1u : 0u) << console.text();
    }
}

TEST_F(RequestTest, CampaignFetchOfUnusableOrForeignURLs) {
    {
        SCOPED_TRACE("not a URL: nothing is sent, the completion is dropped uncalled");
        // An empty text, a text without a scheme and a host with a space in it. Since there is no
        // request, waitDropped() returns because the call itself lets go of the completion.
        for (const char* text : {"", "not a url", "http://exa mple.com/c?x=1"}) {
            Calls<CampaignCall> calls;
            client()->campaignGet(text, campaignCompletion(calls));
            ASSERT_TRUE(calls.waitDropped());
            EXPECT_TRUE(calls.calls().empty()) << text;
        }
    }
    {
        SCOPED_TRACE("a scheme other than http(s) is refused as an error");
        ConsoleCapture console;
        Calls<CampaignCall> calls;
        // This text is a well-formed URL, so it does not end silently like those above: the
        // completion is called once without a campaign and one line is printed.
        client()->campaignGet("file:///etc/passwd?x=1", campaignCompletion(calls));
        ASSERT_TRUE(calls.waitDropped());
        const auto got = calls.calls();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got[0].campaign);
        EXPECT_EQ(console.lines().size(), 1u);
    }
}

// ---- view tracker --------------------------------------------------------------------------------

TEST_F(RequestTest, ViewTrackerIsOneGetAndPrintsOnlyErrors) {
    LoopbackServer server;
    // An HTTP status of 500 is still an answer, not a transport error.
    server.on("GET", "/view", LoopbackReply::empty(500));
    client()->viewTrack(server.url("/view?id=1&x=%20y"));
    ASSERT_TRUE(server.waitForRequests(1));
    const auto r = server.requests()[0];
    EXPECT_EQ(r.method, "GET");
    // The %20 arrives just as it was written, neither decoded nor escaped a second time.
    EXPECT_EQ(r.target, "/view?id=1&x=%20y");
    EXPECT_FALSE(r.header("Content-Type"));

    // A transport error prints the error itself.
    ConsoleCapture console;
    LoopbackServer closing;
    closing.on("GET", "*", LoopbackReply::closeWithoutAnswer());
    client()->viewTrack(closing.url("/v"));
    // Runs the main run loop until a line appears, for at most 20 seconds, so a missing message
    // fails the test instead of hanging it.
    ASSERT_TRUE(platform::dispatch::RunLoop::main().runUntil([&] { return !console.lines().empty(); }, 20.0));
    const auto lines = console.lines();
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Error Domain=NSURLErrorDomain"), std::string::npos) << lines[0];

    // Text that is not a URL is skipped without a word.
    console.clear();
    client()->viewTrack("no url at all");
    client()->viewTrack("");
    EXPECT_TRUE(console.lines().empty());
}

// ---- ad feed -------------------------------------------------------------------------------------

class AdFeedTest : public RequestTest {
protected:
    // Stops the test unless the SDK really uses the loopback feed. RequestTest's group_ already
    // exists here and receives the publisher id the feed address needs.
    void SetUp() override {
        ASSERT_TRUE(gAdFeed && gAdFeed->installed) << "the test SDK bundle could not be made";
        auto sdk = NorviaState::bundle();
        ASSERT_TRUE(sdk);
        // The SDK keeps the first bundle it finds. If something looked it up too early, requests
        // would go to the built-in address, so the test ends before it sends any.
        ASSERT_EQ(sdk->stringForInfoKey("NorviaAdFeedBase"), gAdFeed->server.baseURL())
            << "the SDK bundle was looked up before this program could point it at the test server";
        // One server is shared by the tests of this class, so requests left over from an earlier
        // one would spoil the counts.
        gAdFeed->server.clearRequests();
        group_.setHostInfo({{"NorviaVaaskTrackID", PlistValue("pub-7")}});
    }
    void TearDown() override {
        // Replaces the last test's reply with a plain 404 so that it cannot leak into the next
        // test. The null check matters because TearDown also runs after a failed SetUp.
        if (gAdFeed) gAdFeed->server.on("GET", "*", LoopbackReply::empty(404));
    }

    static LoopbackServer& feed() { return gAdFeed->server; }

    // Returns only after the completion has been dropped or the wait has given up, so callers can
    // read the calls and the server's requests directly. It uses EXPECT because ASSERT macros need
    // a function that returns void.
    Calls<AdCall> load(const SizesForAdd& sizes = {375, 812, 320, 50}, const std::string& adId = "Mobile_Banner") {
        Calls<AdCall> calls;
        client()->loadAd(sizes, adId, adCompletion(calls));
        EXPECT_TRUE(calls.waitDropped());
        return calls;
    }
};

TEST_F(AdFeedTest, BuildsTheFeedAddressInItsFixedOrderAndDecodesTheAd) {
    feed().on("GET", "*", LoopbackReply::json(200, kAdReply));
    const std::string pageId = NorviaState::bundle()->stringForInfoKey("NorviaPageId").value_or("?");
    auto calls = load();

    ASSERT_EQ(feed().requestCount(), 1u);
    const auto r = feed().requests()[0];
    EXPECT_EQ(r.method, "GET");
    // With the sizes {375, 812, 320, 50}, the first pair appears as 375x812 in sr and sa and the
    // second as 320x50 in awh and ad. The publisher id from SetUp forms the last part of the path.
    // The whole target is compared as one string, so a changed parameter order fails.
    EXPECT_EQ(r.target, "/v1/display/pub-7?page=" + pageId +
                            "&sr=375x812&sa=375x812&po=3&rt=1649422465953.4434&cb=ax26w6of7s&ar=fpagc"
                            "&as=Mobile_Banner&awh=320x50&ad=320x50&out=json");
    EXPECT_EQ(r.header("Content-Type"), "application/json");

    const auto got = calls.calls();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].object);
    EXPECT_FALSE(got[0].error);
    // The picture address comes from the "img" member of the reply's single item.
    EXPECT_EQ(got[0].object->getImageUrl(), "https://img.example/b.gif");
    EXPECT_EQ(got[0].object->items->at(0).md->cpmT->size(), 2u);
    EXPECT_FALSE(got[0].object->viewId.empty());
    EXPECT_TRUE(calls.allOnCallbackQueues());
}

TEST_F(AdFeedTest, ReplyCases) {
    struct Case {
        const char* name;
        LoopbackReply reply;
        enum { object, decodingError, transportError, notCalled } outcome;
        bool prints;
    };
    // The feed differs from the campaign fetch in two ways. The status matters, so 204, 404 and
    // 500 drop the completion uncalled even when the body would decode. And a 200 reply that does
    // not decode is reported: the completion gets an error, and a line is printed. An empty JSON
    // object is still a valid ad.
    const Case cases[] = {
        {"an ad", LoopbackReply::json(200, kAdReply), Case::object, false},
        {"empty object", LoopbackReply::json(200, "{}"), Case::object, false},
        {"not JSON", LoopbackReply::text(200, "Service Unavailable"), Case::decodingError, true},
        {"empty body", LoopbackReply::empty(200), Case::decodingError, true},
        {"cut-off JSON", LoopbackReply::json(200, R"({"items":[{"md":)"), Case::decodingError, true},
        {"wrong type", LoopbackReply::json(200, R"({"elapsed":"12"})"), Case::decodingError, true},
        {"huge number", LoopbackReply::json(200, R"({"elapsed":123456789012345678901234567890})"), Case::decodingError,
         true},
        {"items not a list", LoopbackReply::json(200, R"({"items":{"md":{}}})"), Case::decodingError, true},
        {"deep nesting", LoopbackReply::json(200, R"({"x":)" + nestedText(100000) + "}"), Case::decodingError, true},
        {"no content", LoopbackReply::json(204, kAdReply), Case::notCalled, false},
        {"not found", LoopbackReply::json(404, kAdReply), Case::notCalled, false},
        {"server error", LoopbackReply::text(500, "oops"), Case::notCalled, false},
        {"closed without answer", LoopbackReply::closeWithoutAnswer(), Case::transportError, true},
        {"cut short", LoopbackReply::truncated(R"({"items":[)", 1000), Case::transportError, true},
        {"too large", LoopbackReply::huge(17u * 1024u * 1024u), Case::transportError, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server outlives the case, so both its request list and its reply are set anew before
        // each load.
        feed().clearRequests();
        feed().on("GET", "*", c.reply);
        ConsoleCapture console;
        auto calls = load();
        EXPECT_EQ(feed().requestCount(), 1u);
        const auto got = calls.calls();
        if (c.outcome == Case::notCalled) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            const AdCall& call = got[0];
            EXPECT_EQ(call.object.has_value(), c.outcome == Case::object);
            // Together with the line above, this requires either an object or an error in a call,
            // and not both.
            EXPECT_EQ(call.error.has_value(), c.outcome != Case::object);
            if (call.error) {
                // urlError is filled for a transport failure only. A decoding error carries just
                // its description, which is how a caller can tell them apart.
                EXPECT_EQ(call.error->urlError.has_value(), c.outcome == Case::transportError);
                EXPECT_FALSE(call.error->description.empty());
                // The printed line is the error handed over.
                EXPECT_EQ(console.lines(), std::vector<std::string>{call.error->description});
            }
        }
        EXPECT_EQ(!console.lines().empty(), c.prints) << console.text();
    }
}

TEST_F(AdFeedTest, NothingIsSentWithoutPublisherIdOrAUsableAddress) {
    feed().on("GET", "*", LoopbackReply::json(200, kAdReply));
    struct Case {
        const char* name;
        std::optional<PlistValue> publisher;
        const char* adId;
    };
    // The last row has a valid publisher id, but the space in "Mobile Banner" is not escaped, so
    // no URL can be formed. The number 7 is not accepted as a publisher id and is not turned into
    // text.
    const Case cases[] = {
        {"no publisher id", std::nullopt, "Mobile_Banner"},
        {"publisher id not a string", PlistValue(int64_t{7}), "Mobile_Banner"},
        {"ad id breaks the address", PlistValue("pub-7"), "Mobile Banner"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the place of the fixture's group for this case, so the "pub-7" set in SetUp does
        // not hide a missing id.
        TempAppGroup group;
        if (c.publisher) group.setHostInfo({{"NorviaVaaskTrackID", *c.publisher}});
        ConsoleCapture console;
        auto calls = load({1, 2, 3, 4}, c.adId);
        EXPECT_TRUE(calls.calls().empty());
        EXPECT_TRUE(console.lines().empty());
    }
    // Checked once after the loop. The list was cleared in SetUp, so one stray request from any
    // case would show here.
    EXPECT_EQ(feed().requestCount(), 0u);
}

TEST_F(AdFeedTest, TheBuiltInFeedBaseIsHttps) {
    // Reads the built bundle from disk, because the SDK in this process uses the copy whose base
    // is the loopback server.
    auto built = platform::Bundle::atPath(kSdkBundleDir);
    ASSERT_TRUE(built);
    const std::string base = built->stringForInfoKey("NorviaAdFeedBase").value_or("");
    EXPECT_EQ(base.rfind("https://", 0), 0u) << base;
}

// ---- ad tracker ----------------------------------------------------------------------------------

TEST_F(RequestTest, TrackerGetsTheSuffixAtEveryTagAndCountsOnlyA204) {
    struct Case {
        const char* name;
        LoopbackReply reply;
        enum { counted, failed, notCalled } outcome;
    };
    // Only 204 counts a view. Other statuses, even 200, drop the completion uncalled and print
    // nothing, while a transport failure calls it with false and an error. The redirect leads to
    // an ftp address, which ends as such a failure after a single request to this server.
    const Case cases[] = {
        {"counted", LoopbackReply::empty(204), Case::counted},
        {"200 is not counted", LoopbackReply::text(200, "ok"), Case::notCalled},
        {"server error", LoopbackReply::empty(500), Case::notCalled},
        {"redirect to nowhere", LoopbackReply::redirect(302, "ftp://elsewhere.example/x"), Case::failed},
        {"closed without answer", LoopbackReply::closeWithoutAnswer(), Case::failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.on("GET", "/t", c.reply);
        ConsoleCapture console;
        Calls<TrackerCall> calls;
        client()->sendTracker(server.url("/t?a=${l2}&b=${l2}&c=1"), std::string("abc"), trackerCompletion(calls));
        ASSERT_TRUE(calls.waitDropped());

        ASSERT_EQ(server.requestCount(), 1u);
        const auto r = server.requests()[0];
        EXPECT_EQ(r.method, "GET");
        // Both ${l2} tags have become "abc", and the parameter without a tag is untouched.
        EXPECT_EQ(r.target, "/t?a=abc&b=abc&c=1");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        const auto got = calls.calls();
        switch (c.outcome) {
            case Case::counted:
                ASSERT_EQ(got.size(), 1u);
                EXPECT_TRUE(got[0].counted);
                EXPECT_FALSE(got[0].error);
                EXPECT_TRUE(console.lines().empty());
                break;
            case Case::failed:
                ASSERT_EQ(got.size(), 1u);
                EXPECT_FALSE(got[0].counted);
                ASSERT_TRUE(got[0].error);
                // The error that is handed over and the single printed line carry the same text.
                EXPECT_EQ(console.lines(), std::vector<std::string>{got[0].error->localizedDescription});
                break;
            case Case::notCalled:
                EXPECT_TRUE(got.empty());
                EXPECT_TRUE(console.lines().empty());
                break;
        }
        EXPECT_TRUE(calls.allOnCallbackQueues());
    }
}

TEST_F(RequestTest, TrackerSuffixIsInsertedOnceAndNeverSearchedAgain) {
    LoopbackServer server;
    server.on("GET", "*", LoopbackReply::empty(204));
    Calls<TrackerCall> calls;
    // The suffix consists of two tags itself. The address has two tags, so a single pass yields
    // four in the result, whereas searching the inserted text again would find new tags without
    // end.
    client()->sendTracker(server.url("/t/${l2}?x=${l2}"), std::string("${l2}${l2}"), trackerCompletion(calls));
    ASSERT_TRUE(calls.waitDropped());
    // The inserted text is not expanded again.
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/t/${l2}${l2}?x=${l2}${l2}");
    ASSERT_EQ(calls.calls().size(), 1u);
}

// 400,000 tags and a 2 MiB suffix (4.4 MB of ad) ask for an 839 GB address: it is refused before
// anything is built, in a child whose memory is capped well below that, and an ordinary tracker
// still goes out after it.
TEST_F(RequestTest, TrackerWhoseAddressWouldOutgrowTheCapIsRefusedUnbuilt) {
    test::ReexecutedDeathTests reexecuted;  // the child runs the test binary again
    // The exit code names the step that failed: 2 the memory cap, 3 the refusal without a call, 4
    // the printed message, 5 the later tracker's completion, 6 the requests the server saw. _Exit
    // ends the child at once, without running destructors or exit handlers.
    EXPECT_EXIT(
        {
            if (!test::capAddressSpace(768u << 20)) std::_Exit(2);
            LoopbackServer server;
            server.on("GET", "*", LoopbackReply::empty(204));
            ConsoleCapture console;
            std::string huge = server.url("/t?x=");
            for (int i = 0; i < 400000; ++i) huge += "${l2}";
            {
                Calls<TrackerCall> calls;
                client()->sendTracker(huge, std::string(2u << 20, 's'), trackerCompletion(calls));
                if (!calls.waitDropped() || !calls.calls().empty()) std::_Exit(3);
            }
            if (!console.contains("longer than " + std::to_string(kMaxAdURLLength))) std::_Exit(4);
            Calls<TrackerCall> later;
            client()->sendTracker(server.url("/ok?x=${l2}"), std::string("s"), trackerCompletion(later));
            if (!later.waitDropped() || later.calls().size() != 1) std::_Exit(5);
            const auto seen = server.requests();
            std::_Exit(seen.size() == 1 && seen[0].target == "/ok?x=s" ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(RequestTest, TrackerWithoutUrlOrSuffixOrAUsableAddressSendsNothing) {
    LoopbackServer server;
    server.on("GET", "*", LoopbackReply::empty(204));
    struct Case {
        const char* name;
        std::optional<std::string> tracker, suffix;
    };
    // Both values have to be present, and the finished address has to be a URL. The suffix "a b"
    // brings a space into an otherwise good address, and "tracker" has no scheme or host.
    const Case cases[] = {
        {"no tracker", std::nullopt, std::string("abc")},
        {"no suffix", server.url("/t?x=${l2}"), std::nullopt},
        {"neither", std::nullopt, std::nullopt},
        {"suffix breaks the address", server.url("/t?x=${l2}"), std::string("a b")},
        {"not a URL", std::string("tracker"), std::string("abc")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls<TrackerCall> calls;
        client()->sendTracker(c.tracker, c.suffix, trackerCompletion(calls));
        // Even when nothing is sent the completion has to be let go, or whatever it holds would
        // stay alive.
        ASSERT_TRUE(calls.waitDropped());
        EXPECT_TRUE(calls.calls().empty());
    }
    // The server is shared by the cases, so this one check after the loop covers them together.
    EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace norvia
