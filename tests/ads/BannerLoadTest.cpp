// The banner against a loopback back end: loading an ad (feed request, delegate calls, trackers,
// creative, hidden state, printed lines), the tap on an ad (click tracker and landing page), the
// close icon, and banners or delegates that are gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AdFeed.h"
#include "BannerTestSupport.h"
#include "ConsoleCapture.h"
#include "LoopbackServer.h"
#include "ManualClockScope.h"
#include "NetworkQuiet.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/SafariViewController.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaVaask/BannerView.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "RefusingPort.h"
#include "TempAppGroup.h"
#include "core/NorviaState.h"

namespace norvia {
namespace {

namespace ui = platform::ui;
namespace dispatch = platform::dispatch;
using nlohmann::ordered_json;
using platform::PlistValue;
using test::AdFeed;
using test::ConsoleCapture;
using test::LoopbackReply;
using test::LoopbackServer;
using test::RecordingBannerDelegate;

using test::kFeedPath;

// A GIF of 1 x 1 pixel with two frames (black, then white) of 0.1 s each, looping forever.
std::string twoFrameGif() {
    const unsigned char bytes[] = {
        'G',  'I',  'F',  '8',  '9',  'a',  1,   0,   1,    0,   0x80, 0,   0,  // screen, 2-colour table
        0,    0,    0,    0xFF, 0xFF, 0xFF,                                     // black, white
        0x21, 0xFF, 11,   'N',  'E',  'T',  'S', 'C', 'A',  'P', 'E',  '2', '.', '0', 3, 1, 0, 0, 0,  // loop forever
        0x21, 0xF9, 4,    0,    10,   0,    0,   0,   0x2C, 0,   0,    0,   0,   1,   0, 1, 0, 0, 2,
        2,    0x44, 0x01, 0,  // frame 0: index 0
        0x21, 0xF9, 4,    0,    10,   0,    0,   0,   0x2C, 0,   0,    0,   0,   1,   0, 1, 0, 0, 2,
        2,    0x4C, 0x01, 0,  // frame 1: index 1
        0x3B};
    // The data contains zero bytes, so the length has to be given; built from a plain C string it
    // would end at the first zero.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A real encoded image of 4 x 2 pixels, so that a creative which fails to show does so because of
// the case and not because of its bytes. If encoding failed, the body would be empty.
std::string pngBytes() { return ui::Image::solid(4, 2, ui::Color::redColor())->pngData().value_or(""); }

// The paths the server saw, in order.
std::vector<std::string> pathsOf(const std::vector<test::LoopbackRequest>& requests) {
    // The paths come without their query: a request for "/t/imp?s=s1" is listed as "/t/imp".
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.path);
    return out;
}

// Gives the first place of the path, or -1 when it is missing. After a load the feed stands at 0,
// so a result above 0 means a creative or tracker that came after it.
long indexOf(const std::vector<std::string>& paths, const std::string& path) {
    auto it = std::find(paths.begin(), paths.end(), path);
    return it == paths.end() ? -1 : static_cast<long>(it - paths.begin());
}

// SetUp switches ads on and registers the creatives and trackers on the loopback server. A test
// then serves a feed with loadWith, which also adds a fresh banner to host_ and starts the load,
// and pumps the main queue with settle or waitForPath before it checks the server's requests, the
// delegate's record, the console and the banner itself.
class BannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first: server() goes through AdFeed::current(), and the lines below depend on
        // it.
        ASSERT_TRUE(AdFeed::current() && AdFeed::current()->installed) << "no test SDK bundle";
        auto sdk = NorviaState::bundle();
        ASSERT_TRUE(sdk);
        // With another base address the feed requests would go past the test server and the tests
        // would fail far from the cause, so a mismatch ends the test here.
        ASSERT_EQ(sdk->stringForInfoKey("NorviaAdFeedBase"), server().baseURL())
            << "the SDK bundle was looked up before this program could point it at the test server";
        server().clearRequests();
        group_.setHostInfo({{"NorviaVaaskTrackID", PlistValue("pub-7")}});
        NorviaState::resetForTesting();
        // Set after the reset so that it stands when the test begins. tavo() is the ad switch: a
        // configuration built without it makes loadAd send nothing.
        NorviaState::setConfig(NorviaBuilder("key").tavo().build());
        // The application object is shared by the whole process, so the predicate and the opened
        // addresses of an earlier test have to go.
        ui::Application::shared().setCanOpenURLPredicate(nullptr);
        ui::Application::shared().clearOpenedURLs();

        server().on("GET", "/c/ad.png", LoopbackReply::text(200, pngBytes(), "image/png"));
        server().on("GET", "/c/ad.gif", LoopbackReply::text(200, twoFrameGif(), "image/gif"));
        server().on("GET", "/c/ad.GIF", LoopbackReply::text(200, twoFrameGif(), "image/gif"));
        // Arrives with status 200 and an image type, so only decoding can fail; missing.png covers
        // the failing status.
        server().on("GET", "/c/bad.png", LoopbackReply::text(200, "no image in here", "image/png"));
        server().on("GET", "/c/missing.png", LoopbackReply::empty(404));
        for (const char* path : {"/t/imp", "/t/view", "/t/click"}) server().on("GET", path, LoopbackReply::empty(204));
    }
    // GoogleTest runs this even when an ASSERT ended SetUp early, hence the checks for a missing
    // feed and a missing banner.
    void TearDown() override {
        // Trackers of this test still on their way would land among the next test's requests when
        // the whole program runs in one process: let the server go quiet first.
        if (AdFeed::current()) {
            EXPECT_TRUE(test::waitForNetworkQuiet());
            // The handler outlives the test, so a later one could otherwise be served this test's
            // ad.
            server().on("GET", kFeedPath, LoopbackReply::empty(404));
        }
        ui::Application::shared().setCanOpenURLPredicate(nullptr);
        ui::Application::shared().clearOpenedURLs();
        // The manager is shared by the process, so an animation still running for this banner's
        // image view is taken out while the view exists.
        if (banner_) ui::GifManager::shared()->deleteImageView(*banner_->imageView());
        NorviaState::resetForTesting();
    }

    static LoopbackServer& server() { return AdFeed::current()->server; }
    // Waits (real time) until the server has seen a request for the path.
    static bool waitForPath(const std::string& path, double seconds = 5.0) {
        // Pumps the main queue between checks instead of blocking, because main-queue work of the
        // banner would stand still while this thread slept.
        return dispatch::RunLoop::main().runUntil([&] { return indexOf(pathsOf(server().requests()), path) >= 0; },
                                                  seconds);
    }
    static std::string url(const std::string& path) { return server().url(path); }

    // An ad whose first item's md has the creative and the three trackers ("${l2}" in each).
    static ordered_json md(const std::string& img) {
        // The "${l2}" is replaced by the item's l2, so "/t/imp?s=${l2}" is requested as
        // "/t/imp?s=s1". The impression list has a second entry, /t/imp2, that no case expects: of
        // a tracker list only the first address is asked for.
        return ordered_json{{"l2", "s1"},
                            {"img", img},
                            {"url", "https://shop.example/p/${l2}"},
                            {"cpm_t", {url("/t/imp?s=${l2}"), url("/t/imp2")}},
                            {"cpv_t", {url("/t/view?s=${l2}")}},
                            {"cpc_t", {url("/t/click?s=${l2}")}}};
    }
    static std::string feedWith(const ordered_json& md) {
        // The extra pair of braces around the item makes items an array with one object in it;
        // with one pair fewer, items would be the object itself.
        return ordered_json{{"ts", "1700000000"}, {"items", {{{"w", 320}, {"h", 50}, {"md", md}}}}}.dump();
    }
    void serveFeed(LoopbackReply reply) { server().on("GET", kFeedPath, std::move(reply)); }

    // A banner added to the host's view, as the host's documented order has it (not yet loading).
    std::shared_ptr<BannerView> addBanner(bool showCloseIcon = true) {
        // Replaces banner_, but a superview keeps its subviews alive. Tests that load in a loop
        // therefore take the old banner off host_ first.
        banner_ = BannerView::make(BannerSize::small, "Mobile_Banner", showCloseIcon, delegate_);
        // Added before loading, since the feed request carries the size the banner was laid out
        // with.
        host_->addSubview(banner_);
        return banner_;
    }

    // Pumps the main queue until pred holds, then (quiet) until the network is quiet, so that anything
    // that should not happen has had its chance.
    static bool settle(const std::function<bool()>& pred, bool quiet = true) {
        const bool ok = dispatch::RunLoop::main().runUntil(pred, 5.0);
        // The network wait stands before ok in the condition, so it takes place even when pred
        // timed out and late requests do not spill into the next case.
        return (!quiet || test::waitForNetworkQuiet()) && ok;
    }

    // Loads an ad with the given feed reply and waits until it has been shown or given up.
    void loadWith(LoopbackReply feedReply) {
        // The feed has to be in place before loadAd sends its request. Control comes back as soon
        // as loadAd returns, with the reply still to come, so callers wait with settle or
        // waitForPath before they check the outcome.
        serveFeed(std::move(feedReply));
        addBanner();
        banner_->loadAd();
    }

    test::DeviceScope device_;
    test::TempAppGroup group_;
    ConsoleCapture console_;
    // The fixture is the delegate's owner; the banner does not keep it alive. Tests with several
    // cases put a new one here to start from an empty record.
    std::shared_ptr<RecordingBannerDelegate> delegate_ = std::make_shared<RecordingBannerDelegate>();
    std::shared_ptr<ui::View> host_ = std::make_shared<ui::View>(ui::Rect(0, 0, 390, 844));
    // Null until addBanner, and in a test that lets go of its banner null again at the end.
    std::shared_ptr<BannerView> banner_;
};

// ---- loading --------------------------------------------------------------------------------

TEST_F(BannerTest, TheFeedIsAskedForTheLaidOutSizeRightAfterTheBannerWasAdded) {
    // Set before the load, so that the bottom pin already counts the inset of 34 in the frame
    // checked below.
    host_->setSafeAreaInsets(ui::EdgeInsets{47, 0, 34, 0});
    loadWith(LoopbackReply::json(200, feedWith(md(url("/c/ad.png")))));
    ASSERT_TRUE(server().waitForRequests(1));
    const auto feed = server().requests()[0];
    EXPECT_EQ(feed.path, kFeedPath);
    EXPECT_EQ(feed.queryValue("sr"), "390x844");
    EXPECT_EQ(feed.queryValue("awh"), "320x50");
    EXPECT_EQ(feed.queryValue("ad"), "320x50");
    EXPECT_EQ(feed.queryValue("as"), "Mobile_Banner");
    // The test never asks for a layout: adding and loading alone have put the banner at x (390 -
    // 320) / 2 = 35 and y 844 - 34 - 50 = 760.
    EXPECT_EQ(banner_->frame(), ui::Rect(35, 844 - 34 - 50, 320, 50));
    // Waits for the end of the load too, so that the test does not finish halfway through it.
    ASSERT_TRUE(settle([&] { return !banner_->isHidden(); }));
}

// One feed reply with everything it should lead to. The lists are complete: a request or delegate
// call beyond them fails the case.
struct LoadCase {
    const char* name;
    // Takes the function that turns a path into a server address, so a case can name its creative
    // by path alone.
    std::function<LoopbackReply(const std::function<std::string(const std::string&)>& url)> feed;
    std::vector<std::string> delegateCalls;  // "fail" stands for the failure with its error
    bool visible;
    std::vector<std::string> trackers;  // the tracker and creative paths, besides the feed
    bool printsError;
};

TEST_F(BannerTest, LoadCases) {
    // A readable image really lies at this path, so the file URL and bare path cases stay hidden
    // because such addresses are refused, not because there is nothing to load.
    const std::string file = group_.temporaryDirectory() + "/creative.png";
    ASSERT_TRUE(platform::FileManager::defaultManager().writeFile(file, pngBytes(), true));
    auto withMd = [](std::function<ordered_json(const std::function<std::string(const std::string&)>&)> make) {
        return [make](const std::function<std::string(const std::string&)>& u) {
            return LoopbackReply::json(200, feedWith(make(u)));
        };
    };
    auto imgAt = [&](std::string img) {
        // An img that begins with a slash is a path on the test server; anything else goes into
        // the feed as it is. That is why the bare path case cuts off the leading slash of the file
        // name.
        return withMd([img](const auto& u) { return md(img.rfind("/", 0) == 0 ? u(img) : img); });
    };
    auto raw = [](std::string body) { return [body](const auto&) { return LoopbackReply::json(200, body); }; };
    const std::vector<std::string> shown{"/t/imp", "/c/ad.png", "/t/view"};
    // A reply that decodes brings "receive", even without items. The impression goes out once an
    // md with an l2 is there, whether or not its creative can be shown, while the view tracker
    // needs a visible banner. A dropped connection or a body that is no JSON brings "fail" and a
    // printed line; a 404 or 500 brings neither. The suffix check for GIFs minds case, so ".GIF"
    // is shown as a still.
    const LoadCase cases[] = {
        {"png", imgAt("/c/ad.png"), {"receive"}, true, shown, false},
        {"gif", imgAt("/c/ad.gif"), {"receive"}, true, {"/t/imp", "/c/ad.gif", "/t/view"}, false},
        {"upper-case GIF is a still", imgAt("/c/ad.GIF"), {"receive"}, true, {"/t/imp", "/c/ad.GIF", "/t/view"}, false},
        {"no items", raw(R"({"ts":"1"})"), {"receive"}, false, {}, false},
        {"empty items", raw(R"({"items":[]})"), {"receive"}, false, {}, false},
        {"no md", raw(R"({"items":[{"w":320}]})"), {"receive"}, false, {}, false},
        {"no img",
         withMd([](const auto& u) {
             // Without a creative address the ad is still received and its impression counted, but
             // the banner stays hidden.
             auto m = md(u("/c/ad.png"));
             m.erase("img");
             return m;
         }),
         {"receive"},
         false,
         {"/t/imp"},
         false},
        {"img not a URL", imgAt("http://[::1"), {"receive"}, false, {"/t/imp"}, false},
        {"img a file URL", imgAt("file://" + file), {"receive"}, false, {"/t/imp"}, false},
        {"img a bare path", imgAt(file.substr(1) + "#"), {"receive"}, false, {"/t/imp"}, false},
        {"creative 404", imgAt("/c/missing.png"), {"receive"}, false, {"/t/imp", "/c/missing.png"}, false},
        {"creative undecodable", imgAt("/c/bad.png"), {"receive"}, false, {"/t/imp", "/c/bad.png"}, false},
        {"no trackers",
         withMd([](const auto& u) {
             // One list is missing and the other empty, and both mean that no tracker is sent. The
             // ad shows all the same.
             auto m = md(u("/c/ad.png"));
             m.erase("cpm_t");
             m["cpv_t"] = ordered_json::array();
             return m;
         }),
         {"receive"},
         true,
         {"/c/ad.png"},
         false},
        {"no suffix",
         withMd([](const auto& u) {
             // Without l2 no tracker is sent, although the lists are there; the creative is still
             // fetched and shown.
             auto m = md(u("/c/ad.png"));
             m.erase("l2");
             return m;
         }),
         {"receive"},
         true,
         {"/c/ad.png"},
         false},
        {"transport error", [](const auto&) { return LoopbackReply::closeWithoutAnswer(); }, {"fail"}, false, {}, true},
        {"feed not JSON", raw("<html>"), {"fail"}, false, {}, true},
        {"feed 500", [](const auto&) { return LoopbackReply::text(500, "{}"); }, {}, false, {}, false},
        {"feed 404", [](const auto&) { return LoopbackReply::empty(404); }, {}, false, {}, false},
    };
    const auto u = [](const std::string& path) { return url(path); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Requests, printed lines and delegate calls are counted per case, so all three start
        // empty before the next load.
        server().clearRequests();
        console_.clear();
        delegate_ = std::make_shared<RecordingBannerDelegate>();
        // The host would otherwise keep the previous banner alive beside the new one.
        if (banner_) banner_->removeFromSuperview();
        loadWith(c.feed(u));

        // The 1 is the feed request itself.
        const size_t expectedRequests = 1 + c.trackers.size();
        const size_t expectedCalls = c.delegateCalls.size();
        // The result is not checked, because the expectations below say more precisely what is
        // missing. The image is waited for as well, since a GIF banner can be visible before its
        // creative has arrived. For the 404 and 500 feeds the condition holds as soon as the
        // request is in, and the quiet network then gives an unwanted call time to show up.
        settle([&] {
            return server().requestCount() >= expectedRequests && delegate_->count() >= expectedCalls &&
                   banner_->isHidden() != c.visible && (!c.visible || banner_->imageView()->image());
        });

        const auto paths = pathsOf(server().requests());
        ASSERT_FALSE(paths.empty());
        EXPECT_EQ(paths[0], kFeedPath);
        auto rest = std::vector<std::string>(paths.begin() + 1, paths.end());
        auto expected = c.trackers;
        // Trackers and creative may arrive in any order, so both sides are sorted and compared as
        // sets with counts; only the feed has a fixed place, the first.
        std::sort(rest.begin(), rest.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(rest, expected);
        // A still creative is read before the banner shows, and so before its view tracker.
        if (c.visible && indexOf(paths, "/c/ad.png") > 0 && indexOf(paths, "/t/view") > 0) {
            EXPECT_LT(indexOf(paths, "/c/ad.png"), indexOf(paths, "/t/view"));
        }
        for (const auto& r : server().requests()) {
            if (r.path == "/t/imp" || r.path == "/t/view") {
                // An s of "s1" shows that "${l2}" was filled in before the request went out.
                EXPECT_EQ(r.queryValue("s"), "s1") << r.path;
            }
        }

        EXPECT_EQ(banner_->isHidden(), !c.visible);
        const auto calls = delegate_->calls();
        // An ASSERT, as the loop below uses the same index in both lists.
        ASSERT_EQ(calls.size(), expectedCalls);
        for (size_t i = 0; i < calls.size(); ++i) {
            if (c.delegateCalls[i] == "fail") {
                // The recorded name goes on with the error after "fail:", so just its beginning is
                // compared here.
                EXPECT_EQ(calls[i].name.rfind("fail:", 0), 0u) << calls[i].name;
                EXPECT_FALSE(calls[i].onMain) << "the failure comes on the feed's queue";
            } else {
                EXPECT_EQ(calls[i].name, c.delegateCalls[i]);
                EXPECT_TRUE(calls[i].onMain);
            }
        }
        const bool received = !c.delegateCalls.empty() && c.delegateCalls[0] == "receive";
        // The record is kept for a reply that decoded, even if it had no items and nothing is
        // shown.
        EXPECT_EQ(banner_->bannedObject() != nullptr, received);
        EXPECT_EQ(banner_->imageView()->image() != nullptr, c.visible);
        // Only the lower-case gif case animates; the same bytes under "/c/ad.GIF" are a still.
        EXPECT_EQ(ui::GifManager::shared()->isAnimating(*banner_->imageView()), std::string(c.name) == "gif");
        if (c.printsError) {
            ASSERT_EQ(calls.size(), 1u);
            const auto lines = console_.lines();
            // Counted rather than searched for, so that a failure printed twice is noticed.
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "Optional(" + delegate_->lastErrorDescription() + ")"), 1);
        }
    }
}

TEST_F(BannerTest, FailuresCarryTheTransportErrorOrTheDecodersText) {
    struct Case {
        const char* name;
        LoopbackReply reply;
        std::string expectedPrefix;
    };
    // The decoder's text as the SDK's own decoder writes it is not fixed here; its domain is.
    const Case cases[] = {
        {"dropped", LoopbackReply::closeWithoutAnswer(), "fail:-1005 NSURLErrorDomain"},
        {"not JSON", LoopbackReply::json(200, "[1"), "fail:4864 NSCocoaErrorDomain"},
        {"wrong type", LoopbackReply::json(200, R"({"items":"none"})"), "fail:4864 NSCocoaErrorDomain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate_ = std::make_shared<RecordingBannerDelegate>();
        console_.clear();
        if (banner_) banner_->removeFromSuperview();
        // The reply is copied into the server, so the const case stays as it was.
        loadWith(c.reply);
        ASSERT_TRUE(settle([&] { return delegate_->count() >= 1; }));
        // The whole recorded name is compared, and it ends with the domain. The error's text is
        // checked only through the printed line below.
        EXPECT_EQ(delegate_->names(), std::vector<std::string>{c.expectedPrefix});
        EXPECT_TRUE(console_.contains("Optional(" + delegate_->lastErrorDescription() + ")"));
        EXPECT_TRUE(banner_->isHidden());
        EXPECT_EQ(banner_->bannedObject(), nullptr);
    }
}

TEST_F(BannerTest, NoRequestWithoutTheAdSwitchOrWhileAnAdIsVisible) {
    // A good ad is on offer, so the absence of requests can come only from the banner's own
    // checks.
    serveFeed(LoopbackReply::json(200, feedWith(md(url("/c/ad.png")))));
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"no configuration", [] { NorviaState::setConfig(nullptr); }},
        {"ad switch off", [] { NorviaState::setConfig(NorviaBuilder("key").build()); }},
        {"already visible", [this] { banner_->setHidden(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have taken the configuration away, so each one starts with ads
        // switched on.
        NorviaState::setConfig(NorviaBuilder("key").tavo().build());
        addBanner();
        // Runs after the banner was added, because the last case changes the banner itself, and
        // before loadAd, which looks at these conditions.
        c.prepare();
        banner_->loadAd();
        ASSERT_TRUE(test::waitForNetworkQuiet());
        // The count is not cleared between cases, so it has to stay at zero through all of them.
        EXPECT_EQ(server().requestCount(), 0u);
        EXPECT_EQ(delegate_->count(), 0u);
        banner_->removeFromSuperview();
    }
}

// ---- taps -----------------------------------------------------------------------------------

TEST_F(BannerTest, TapCases) {
    // Lives outside the loop so that its address keeps refusing connections for as long as the
    // cases need it.
    test::RefusingPort refusing;
    struct Case {
        const char* name;
        bool l2;
        int clickTracker;  // 0 absent, 1 an empty list, 2 the server, 3 a refusing port
        std::string landing;
        // The answer the application gives when asked whether it can open the page.
        bool openable;
        bool expectTracker;
        std::string expectLine;  // "" for none
        std::string expectOpened;
    };
    const std::string ok = "didTapBanner(), success: true, error: nil";
    // Built from the platform's own error, so the expected line follows its wording.
    const std::string refused = "didTapBanner(), success: false, error: Optional(" +
                                platform::URLError::make(platform::URLError::CannotConnectToHost).description() + ")";
    // The tracker and the page are independent: a refused tracker still lets the page open, and a
    // page that cannot open still lets the tracker report. Only http and https pages are opened,
    // even when the system says it could open a custom scheme or a file. Without l2 a tap does
    // neither. The placeholder is filled in wherever it occurs, so "/p/${l2}?again=${l2}" opens as
    // "/p/s1?again=s1".
    const Case cases[] = {
        {"tracker and page", true, 2, "https://shop.example/p/${l2}?again=${l2}", true, true, ok,
         "https://shop.example/p/s1?again=s1"},
        {"http page", true, 2, "http://shop.example/${l2}", true, true, ok, "http://shop.example/s1"},
        {"empty click list: page only", true, 1, "https://shop.example/p/${l2}", true, false, "",
         "https://shop.example/p/s1"},
        {"no click list: page only", true, 0, "https://shop.example/p", true, false, "", "https://shop.example/p"},
        {"system cannot open", true, 2, "https://shop.example/p/${l2}", false, true, ok, ""},
        {"custom scheme", true, 2, "shopapp://item/${l2}", true, true, ok, ""},
        {"file page", true, 2, "file:///etc/passwd", true, true, ok, ""},
        {"page not a URL", true, 2, "https://[::1/${l2}", true, true, ok, ""},
        {"no page", true, 2, "", true, true, ok, ""},
        {"no l2: nothing", false, 2, "https://shop.example/p", true, false, "", ""},
        {"tracker refused", true, 3, "https://shop.example/p/${l2}", true, true, refused, "https://shop.example/p/s1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = md(url("/c/ad.png"));
        if (!c.l2) m.erase("l2");
        // A missing list and an empty one are separate cases with the same outcome: no tracker and
        // no printed line, but the page opens.
        if (c.clickTracker == 0) m.erase("cpc_t");
        if (c.clickTracker == 1) m["cpc_t"] = ordered_json::array();
        if (c.clickTracker == 3) m["cpc_t"] = {refusing.url("/t/click")};
        if (c.landing.empty()) {
            m.erase("url");
        } else {
            m["url"] = c.landing;
        }
        delegate_ = std::make_shared<RecordingBannerDelegate>();
        if (banner_) banner_->removeFromSuperview();
        loadWith(LoopbackReply::json(200, feedWith(m)));
        // Does not wait for the network, so the load's view tracker may still arrive after the
        // requests are cleared below.
        ASSERT_TRUE(settle([&] { return !banner_->isHidden(); }, false));

        // Cleared after the ad is up, so what follows is the tap's doing. The delegate is not
        // renewed, which is why its names below begin with "receive".
        server().clearRequests();
        console_.clear();
        ui::Application::shared().clearOpenedURLs();
        // Copied because the application keeps the predicate beyond this round of the loop, when c
        // is gone.
        const bool openable = c.openable;
        ui::Application::shared().setCanOpenURLPredicate([openable](const std::string&) { return openable; });
        ASSERT_TRUE(ui::tap(banner_->imageView()));
        // Where no line is expected the condition holds at once, and waiting for the quiet network
        // gives a stray tracker its chance to appear.
        settle([&] { return c.expectLine.empty() || console_.contains(c.expectLine); });

        // The view tracker of the load may still be on its way; only clicks count here.
        size_t clicks = 0;
        for (const auto& r : server().requests()) {
            if (r.path != "/t/click") continue;
            EXPECT_EQ(r.queryValue("s"), "s1");
            ++clicks;
        }
        // Only tracker kind 2 leads to this server. The refusing port shows up in the printed line
        // instead.
        EXPECT_EQ(clicks, c.expectTracker && c.clickTracker == 2 ? 1u : 0u);
        const auto lines = console_.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("didTapBanner()", 0) == 0; }),
                  c.expectLine.empty() ? 0 : 1);
        if (!c.expectLine.empty()) {
            EXPECT_TRUE(console_.contains(c.expectLine));
        }

        const auto opened = ui::Application::shared().openedURLs();
        if (c.expectOpened.empty()) {
            EXPECT_TRUE(opened.empty());
            EXPECT_EQ(delegate_->names(), std::vector<std::string>{"receive"});
        } else {
            EXPECT_EQ(opened, std::vector<std::string>{c.expectOpened});
            // "present" is recorded when a page was opened, after the "receive" of the load.
            EXPECT_EQ(delegate_->names(), (std::vector<std::string>{"receive", "present"}));
        }
        EXPECT_FALSE(banner_->isHidden());  // a tap leaves the banner as it is
    }
}

// ---- close ----------------------------------------------------------------------------------

TEST_F(BannerTest, ClosingAGifBannerStopsItSoNoFrameComesBackAndALaterLoadAsksAgain) {
    // Frames change only when the test moves this clock, so the frame index does not depend on how
    // fast the test runs.
    test::ManualClockScope clock;
    loadWith(LoopbackReply::json(200, feedWith(md(url("/c/ad.gif")))));
    auto gif = ui::GifManager::shared();
    ASSERT_TRUE(settle([&] { return gif->isAnimating(*banner_->imageView()); }, false));
    EXPECT_FALSE(banner_->isHidden());
    // Frame 1 is composited ahead on a background queue, well within its time on a real clock.
    ASSERT_TRUE(settle([&] { return gif->decodesInFlight() == 0; }, false));
    // At 0.15 s the first frame's 0.1 s are over and the second's, which end at 0.2 s, are not, so
    // frame 1 is current.
    clock->advance(0.15);
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(gif->currentFrameIndex(*banner_->imageView()), 1u);

    // The view tracker is awaited before the close so that it does not turn up after the requests
    // are cleared.
    ASSERT_TRUE(waitForPath("/t/view"));
    ASSERT_TRUE(ui::tap(banner_->closeButton()));
    EXPECT_EQ(delegate_->names(), (std::vector<std::string>{"receive", "closed"}));
    EXPECT_TRUE(banner_->isHidden());
    EXPECT_EQ(banner_->imageView()->image(), nullptr);
    EXPECT_FALSE(gif->isAnimating(*banner_->imageView()));
    // Half a second in steps of one frame: an animation still registered would put an image back
    // within the first steps.
    for (int i = 0; i < 5; ++i) {
        clock->advance(0.1);
        dispatch::RunLoop::main().drain();
    }
    EXPECT_EQ(banner_->imageView()->image(), nullptr);
    EXPECT_NE(banner_->bannedObject(), nullptr);  // the record stays

    // Without this the feed request of the first load would satisfy the wait below at once.
    server().clearRequests();
    // Closing hid the banner, and a hidden banner may load again; a visible one would send
    // nothing.
    banner_->loadAd();
    ASSERT_TRUE(waitForPath(kFeedPath));  // the first load's impression may still come in beside it
    ASSERT_TRUE(settle([&] { return !banner_->isHidden(); }, false));
}

TEST_F(BannerTest, AGifStillOnItsWayWhenTheBannerClosesIsNotShown) {
    server().on("GET", "/c/slow.gif", LoopbackReply::text(200, twoFrameGif(), "image/gif").after(0.4));
    loadWith(LoopbackReply::json(200, feedWith(md(url("/c/slow.gif")))));
    // A GIF banner is shown before its creative has arrived, which leaves the gap this test needs.
    ASSERT_TRUE(settle([&] { return !banner_->isHidden(); }, false));
    ASSERT_TRUE(waitForPath("/c/slow.gif"));  // on its way: the reply comes 0.4 s later
    // Closes between the request for the GIF and its reply, so the late data finds a closed banner
    // and must not bring the image back.
    banner_->closeAd();
    ASSERT_TRUE(test::waitForNetworkQuiet());  // the GIF has arrived
    EXPECT_EQ(banner_->imageView()->image(), nullptr);
    EXPECT_FALSE(ui::GifManager::shared()->isAnimating(*banner_->imageView()));
}

TEST_F(BannerTest, TheCloseIconIsTheOnlyWayToCloseAndHidesTheBannerAgain) {
    loadWith(LoopbackReply::json(200, feedWith(md(url("/c/ad.png")))));
    ASSERT_TRUE(settle([&] { return !banner_->isHidden(); }, false));
    // Added again (its constraints are not doubled): one tap, one close.
    auto other = std::make_shared<ui::View>(ui::Rect(0, 0, 390, 844));
    // Two more moves after the load. A second recognizer on the close icon would show below as a
    // second "closed".
    other->addSubview(banner_);
    host_->addSubview(banner_);
    banner_->setHidden(false);
    ASSERT_TRUE(ui::tap(banner_->closeButton()));
    EXPECT_EQ(delegate_->names(), (std::vector<std::string>{"receive", "closed"}));
    EXPECT_EQ(banner_->imageView()->image(), nullptr);
    EXPECT_FALSE(ui::tap(banner_->imageView()));  // hidden: no tap reaches it
}

// ---- gone -----------------------------------------------------------------------------------

TEST_F(BannerTest, ABannerReleasedBeforeTheReplyGetsNoCallbackAndSendsNoTracker) {
    auto m = md(url("/c/gone.png"));
    // A path and an l2 of its own tell this ad's requests apart from those of other tests.
    m["l2"] = "gone";
    server().on("GET", "/c/gone.png", LoopbackReply::text(200, pngBytes(), "image/png"));
    // Runs once with a good late reply and once with a dropped connection, so both the receive and
    // the failure path meet a banner that is gone.
    for (auto reply : {LoopbackReply::json(200, feedWith(m)).after(0.3), LoopbackReply::closeWithoutAnswer(0.3)}) {
        server().clearRequests();
        delegate_ = std::make_shared<RecordingBannerDelegate>();
        loadWith(reply);
        // The request must have reached the server before the banner is released, or there would
        // be no pending reply to test.
        ASSERT_TRUE(server().waitForRequests(1));
        std::weak_ptr<BannerView> weak = banner_;
        // The host and the fixture are the two owners here, and both have to let go.
        banner_->removeFromSuperview();
        banner_.reset();
        // Already expired while the reply is pending, so the running request does not keep the
        // banner alive.
        EXPECT_TRUE(weak.expired());
        ASSERT_TRUE(test::waitForNetworkQuiet());  // the feed's late reply has come
        EXPECT_EQ(delegate_->count(), 0u);
        // Neither its creative nor its trackers were asked for.
        for (const auto& r : server().requests()) {
            EXPECT_NE(r.path, "/c/gone.png");
            EXPECT_NE(r.queryValue("s"), "gone") << r.path;
        }
    }
}

TEST_F(BannerTest, ADelegateReleasedBeforeTheReplyIsNotCalled) {
    // The delay of 0.2 s leaves time to drop the delegate before the reply comes.
    loadWith(LoopbackReply::json(200, feedWith(md(url("/c/ad.png")))).after(0.2));
    std::weak_ptr<RecordingBannerDelegate> weak = delegate_;
    delegate_.reset();
    // The load goes on without a delegate: the banner shows its ad, and the taps below still work.
    ASSERT_TRUE(settle([&] { return !banner_->isHidden(); }, false));
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(banner_->delegate(), nullptr);
    ASSERT_TRUE(ui::tap(banner_->imageView()));
    ASSERT_TRUE(ui::tap(banner_->closeButton()));
    EXPECT_TRUE(banner_->isHidden());
    // The click tracker still reports its outcome (it needs no delegate).
    EXPECT_TRUE(settle([&] { return console_.contains("didTapBanner(), success: true, error: nil"); }, false));
}

// ---- in-app browser -------------------------------------------------------------------------

TEST_F(BannerTest, ABrowserWhoseDelegateIsTheBannerReportsItsDismissal) {
    addBanner();
    auto window = std::make_shared<ui::Window>(ui::Rect(0, 0, 390, 844));
    auto root = std::make_shared<ui::ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    // Presentation records are shared by the process; emptied here, the first one is this test's
    // present and the second its dismissal.
    ui::ViewController::clearPresentationRecords();

    auto browser = platform::browser::SafariViewController::make("https://shop.example/p/s1");
    ASSERT_TRUE(browser);
    // The banner loads nothing in this test. It serves only as the browser's delegate and passes
    // the end on to its own delegate as "dismiss".
    browser->setDelegate(banner_);
    root->present(browser, true);
    browser->finish();
    EXPECT_EQ(delegate_->names(), std::vector<std::string>{"dismiss"});
    EXPECT_EQ(root->presentedViewController(), nullptr);
    const auto records = ui::ViewController::presentationRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].kind, ui::PresentationRecord::Kind::dismiss);
    EXPECT_EQ(records[1].presented.lock(), browser);

    // A banner that is gone is not told.
    auto second = platform::browser::SafariViewController::make("https://shop.example/q");
    second->setDelegate(banner_);
    // The banner is the last view added to host_, so this and the reset below release both of its
    // owners before the second browser finishes.
    host_->subviews().back()->removeFromSuperview();
    banner_.reset();
    second->finish();
    EXPECT_EQ(delegate_->count(), 1u);
    // The key window belongs to the shared application, so a later test would otherwise still find
    // this one.
    ui::Application::shared().setKeyWindow(nullptr);
}

}  // namespace
}  // namespace norvia
