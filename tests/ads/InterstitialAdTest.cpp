// The interstitial against the loopback feed: the feed request for the screen's size, readiness and
// failure notices, the image-and-text body in every orientation, its creative, the tap on the ad
// and the close button, leaving the app, and the release of ads and screens.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AdFeed.h"
#include "BannerTestSupport.h"
#include "ChildChecks.h"
#include "ConsoleCapture.h"
#include "ConsoleLines.h"
#include "LoopbackServer.h"
#include "NetworkQuiet.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/SafariViewController.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaVaask/InterstitialAd.h"
#include "TempAppGroup.h"
#include "ads/InterstitialController.h"
#include "core/NorviaState.h"
#include "settings/Settings.h"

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
using O = ui::DeviceOrientation;

using test::kFeedPath;
// The tests count these two console lines to tell when an ad object (the first) and its screen
// (the second) were destroyed. Their positions in the output also show which of the two went
// first.
constexpr const char* kAdLine = "DEINITED NorviaVask.InterstitialAD";
constexpr const char* kScreenLine = "InterstitialAD deinited";

// Each call by name, with the number of console lines printed before it.
class RecordingDelegate : public InterstitialDelegate {
public:
    // Holds the capture by reference, so the console must outlive the delegate. The fixture
    // declares console_ before delegate_ for that reason.
    explicit RecordingDelegate(const ConsoleCapture& console) : console_(console) {}
    struct Call {
        std::string name;
        // Places a notice relative to the SDK's own prints. A value of 0 right after the console
        // was cleared means the notice came before any line was printed.
        size_t linesBefore = 0;
        bool onMain = false;
        bool screenPresented = false;  // the ad's screen was on show when the call came
    };

    void interstitialDidReceiveAd(InterstitialAD& ad) override { add("receive", ad); }
    void interstitialView(InterstitialAD& ad, const platform::URLError& error) override {
        // Folds code and domain into the name, so one string comparison checks both: code -1005 in
        // NSURLErrorDomain is recorded as "fail:-1005 NSURLErrorDomain".
        add("fail:" + std::to_string(error.code) + " " + error.domain, ad);
    }
    void interstitialWillPresentScreen(InterstitialAD& ad) override { add("present", ad); }
    void interstitialWillDismissScreen(InterstitialAD& ad) override { add("dismiss", ad); }
    void interstitialWillLeaveApplication(InterstitialAD& ad) override { add("leave", ad); }
    void interstitialClosed(InterstitialAD& ad) override { add("closed", ad); }

    std::vector<Call> calls;  // the main thread only: every call comes there
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.name);
        return out;
    }

private:
    // Takes its snapshot while the SDK is still inside the call. Line count, thread and
    // presentation state can all change once the notice returns, so none of them could be read
    // later from the test body.
    void add(std::string name, InterstitialAD& ad) {
        // The ad may have no screen, as after a close, so the pointer is tested before the
        // presenter is asked for.
        auto screen = ad.interstitialController();
        calls.push_back({std::move(name), console_.lines().size(), dispatch::isMainThread(),
                         screen && screen->presentingViewController() != nullptr});
    }
    const ConsoleCapture& console_;
};

// Gives each test a key window with a root controller, a publisher id and a clean record of
// requests, presentations and opened URLs. The feed server is shared with other tests, so whatever
// is scripted or counted on it has to be put back between them.
class InterstitialTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first, because server() dereferences AdFeed::current(). A fatal failure here
        // skips the test body, but TearDown still runs.
        ASSERT_TRUE(AdFeed::current() && AdFeed::current()->installed) << "no test SDK bundle";
        server().clearRequests();
        AdFeed::current()->addScreenAdRoutes();
        // Without this id an ad fails with code 1 of NorviaVaaskErrorDomain, as the last readiness
        // case shows.
        group_.setHostInfo({{"NorviaVaaskTrackID", PlistValue("pub-7")}});
        NorviaState::resetForTesting();
        ui::ViewController::clearPresentationRecords();
        ui::ViewController::resetStatusBarForTesting();
        ui::Application::shared().clearOpenedURLs();
        root_ = std::make_shared<ui::ViewController>();
        // showAd() presents from the root controller of the key window, so both the root and the
        // key status are needed before any ad can appear.
        window_->setRootViewController(root_);
        window_->makeKeyAndVisible();
    }
    void TearDown() override {
        // The ad is released before the wait, so the wait also covers requests that were still
        // running when it went.
        ad_.reset();
        // Trackers still on their way would land among the next test's requests in one process.
        EXPECT_TRUE(test::waitForNetworkQuiet());
        // Checked again because TearDown also runs when SetUp found no feed. The 404 keeps this
        // test's scripted ad from answering a later test.
        if (AdFeed::current()) server().on("GET", kFeedPath, LoopbackReply::empty(404));
        ui::ViewController::clearPresentationRecords();
        NorviaState::resetForTesting();
    }

    // Dereferences the current feed without a check and relies on the assertion at the top of
    // SetUp.
    static LoopbackServer& server() { return AdFeed::current()->server; }
    static std::string url(const std::string& path) { return server().url(path); }
    // Compares the path alone. The query is kept apart in the request, so a tracker address with
    // "?s=s1" still matches by its path.
    static bool sawPath(const std::string& path) {
        for (const auto& r : server().requests())
            if (r.path == path) return true;
        return false;
    }

    // Builds the ad's description. The ${l2} tags go into the JSON unreplaced and the SDK fills
    // them in: with l2 "s1", "imp?s=${l2}" is requested as "imp?s=s1". A nullopt img or title
    // leaves the member out altogether, whereas an empty string sends it with an empty value.
    static ordered_json md(const std::optional<std::string>& img, const std::optional<std::string>& title = "Spring") {
        ordered_json m{{"l2", "s1"}, {"url", "https://shop.example/p/${l2}"}};
        if (img) m["img"] = *img;
        if (title) m["title"] = *title;
        m["cpm_t"] = {url(std::string(AdFeed::kScreenTrackers) + "imp?s=${l2}")};
        m["cpc_t"] = {url(std::string(AdFeed::kScreenTrackers) + "click?s=${l2}")};
        return m;
    }
    static std::string feedWith(const ordered_json& md) {
        // The brace depth decides the JSON shape. The list of key and value pairs becomes one
        // object, and the extra pair of braces around it makes "items" an array holding that
        // object.
        return ordered_json{{"ts", "1700000000"}, {"items", {{{"w", 390}, {"h", 844}, {"md", md}}}}}.dump();
    }
    static void serveFeed(LoopbackReply reply) { server().on("GET", kFeedPath, std::move(reply)); }

    // Makes the ad with its delegate and waits for its first notice.
    std::shared_ptr<InterstitialAD> load(LoopbackReply feed) {
        // The reply is scripted before the ad is made, so the ad's request cannot meet an answer
        // left from earlier.
        serveFeed(std::move(feed));
        ad_ = InterstitialAD::make("Mobile_Interstitial");
        ad_->setInterstitialDelegate(delegate_);
        // Notices arrive on the main thread, which is the thread running this test, so the
        // delegate set just above is in place before the loop is pumped. A timeout is not reported
        // here; tests that depend on the notice compare names() themselves.
        dispatch::RunLoop::main().runUntil([&] { return !delegate_->calls.empty(); }, 10.0);
        return ad_;
    }
    // Needs ad_ to be set. Returns null once the ad has given up its screen, since casting an
    // empty pointer gives an empty pointer.
    std::shared_ptr<InterstitialController> screen() const {
        return std::static_pointer_cast<InterstitialController>(ad_->interstitialController());
    }
    // Counts every record since the last clear, dismissals as well as presentations. Tests that
    // dismiss first clear the records or allow for the extra one.
    static size_t presentations() { return ui::ViewController::presentationRecords().size(); }

    test::DeviceScope device_;
    test::TempAppGroup group_;
    // Members are destroyed in reverse order, so the ad, the window and the delegate all go before
    // the console they report to.
    ConsoleCapture console_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>(console_);
    std::shared_ptr<ui::Window> window_ = std::make_shared<ui::Window>();
    std::shared_ptr<ui::ViewController> root_;
    std::shared_ptr<InterstitialAD> ad_;
};

// ---- the feed request and readiness ---------------------------------------------------------

TEST_F(InterstitialTest, TheFeedIsAskedForTheWholeScreenInWholePoints) {
    // Fractions that tell truncation from rounding: 414.9 x 896.5 must be sent as 414x896, where
    // rounding would give 415x897.
    ui::Screen::main().setBounds(ui::Rect(0, 0, 414.9, 896.5));
    load(LoopbackReply::json(200, feedWith(md(std::nullopt))));
    ASSERT_TRUE(server().waitForRequests(1));
    // The feed request is the first one, because the impression address is only known from the
    // feed's answer.
    const auto feed = server().requests()[0];
    EXPECT_EQ(feed.path, kFeedPath);
    EXPECT_EQ(feed.queryValue("sr"), "414x896");
    EXPECT_EQ(feed.queryValue("awh"), "414x896");
    EXPECT_EQ(feed.queryValue("ad"), "414x896");
    EXPECT_EQ(feed.queryValue("as"), "Mobile_Interstitial");
}

TEST_F(InterstitialTest, ReadinessAndFailureNotices) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string notice;
        bool ready;
    };
    // A well-formed answer counts as an ad even with no items in it. A 500 fails although its body
    // "{}" would parse, so the status matters before the content. A missing publisher id gives the
    // same code and domain as the 500.
    const Case cases[] = {
        {"an ad", [] { serveFeed(LoopbackReply::json(200, feedWith(md(std::nullopt)))); }, "receive", true},
        {"an ad without items", [] { serveFeed(LoopbackReply::json(200, R"({"ts":"1"})")); }, "receive", true},
        {"transport error", [] { serveFeed(LoopbackReply::closeWithoutAnswer()); }, "fail:-1005 NSURLErrorDomain",
         false},
        {"reply not JSON", [] { serveFeed(LoopbackReply::json(200, "<html>")); }, "fail:4864 NSCocoaErrorDomain",
         false},
        {"feed 500", [] { serveFeed(LoopbackReply::text(500, "{}")); }, "fail:1 NorviaVaaskErrorDomain", false},
        {"no publisher id", [this] { group_.setHostInfo({}); }, "fail:1 NorviaVaaskErrorDomain", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's ad and its traffic must be gone before the calls are cleared, or a
        // late notice would be counted for this case.
        ad_.reset();
        ASSERT_TRUE(test::waitForNetworkQuiet());
        // Set again for each case, so the one that removes the id does not depend on its place in
        // the table.
        group_.setHostInfo({{"NorviaVaaskTrackID", PlistValue("pub-7")}});
        delegate_->calls.clear();
        ui::ViewController::clearPresentationRecords();
        c.arrange();
        ad_ = InterstitialAD::make("Mobile_Interstitial");
        ad_->setInterstitialDelegate(delegate_);
        // The main loop has not run since the ad was made, so no answer can have been handled yet,
        // however fast the server was.
        EXPECT_FALSE(screen()->isReady());
        ad_->showAd();  // not ready yet: nothing is shown
        EXPECT_EQ(presentations(), 0u);

        ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return !delegate_->calls.empty(); }, 10.0));
        // Waiting past the first notice gives a second, unwanted one time to arrive; the
        // comparison below then requires exactly one.
        ASSERT_TRUE(test::waitForNetworkQuiet());
        ASSERT_EQ(delegate_->names(), std::vector<std::string>{c.notice});
        EXPECT_TRUE(delegate_->calls[0].onMain);
        EXPECT_EQ(screen()->isReady(), c.ready);
        // The body view is built only from a received ad, so it exists exactly when the screen is
        // ready.
        EXPECT_EQ(screen()->iti() != nullptr, c.ready);

        // Called in the failed cases too, where it has to leave the presentation records empty.
        ad_->showAd();
        const auto records = ui::ViewController::presentationRecords();
        ASSERT_EQ(records.size(), c.ready ? 1u : 0u);
        if (c.ready) {
            EXPECT_EQ(records[0].presenter.lock(), root_);
            EXPECT_EQ(records[0].presented.lock(), ad_->interstitialController());
            EXPECT_EQ(records[0].style, ui::ModalPresentationStyle::overFullScreen);
            EXPECT_TRUE(records[0].animated);
            // Ends the showing, because a presented screen keeps its ad alive and the next case's
            // reset would then not release it.
            root_->dismiss(false);
        }
    }
}

TEST_F(InterstitialTest, ShowingNeedsAKeyWindowWithARootController) {
    load(LoopbackReply::json(200, feedWith(md(std::nullopt))));
    ASSERT_EQ(delegate_->names(), std::vector<std::string>{"receive"});
    // Two refusals, each with one thing missing: first there is no key window, then the window is
    // key again but has no root controller.
    ui::Application::shared().setKeyWindow(nullptr);
    ad_->showAd();
    window_->makeKey();
    window_->setRootViewController(nullptr);
    ad_->showAd();
    EXPECT_EQ(presentations(), 0u);
    // The refused showings kept nothing alive: the ad goes with the host's last reference.
    ad_.reset();
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_EQ(test::countLines(console_, kAdLine), 1u);
}

TEST_F(InterstitialTest, ThePresentedScreenHidesTheStatusBarAndFollowsTheOrientationRule) {
    // Set before the ad is made, because the screen keeps the orientation it finds at that time.
    ui::Device::current().setOrientation(O::faceUp);
    load(LoopbackReply::json(200, feedWith(md(std::nullopt))));
    EXPECT_TRUE(screen()->modalPresentationCapturesStatusBarAppearance());
    EXPECT_TRUE(screen()->prefersStatusBarHidden());
    // Goes from 0 to 1 across showAd(), so it is the showing and not the loading that asks for the
    // status bar to be updated.
    EXPECT_EQ(screen()->statusBarAppearanceUpdateCount(), 0);
    ad_->showAd();
    EXPECT_EQ(screen()->statusBarAppearanceUpdateCount(), 1);
    EXPECT_TRUE(ui::ViewController::statusBarHidden());
    // Flat on a portrait-shaped screen: portrait only, though the body uses its side-by-side layout.
    EXPECT_EQ(screen()->supportedInterfaceOrientations(), ui::InterfaceOrientationMask::portrait);
    screen()->view()->layoutIfNeeded();
    // Side by side on a 390 x 844 screen, the image takes the left half: 390 / 2 = 195 points wide
    // at full height.
    EXPECT_EQ(screen()->iti()->imageView()->frame(), ui::Rect(0, 0, 195, 844));
    root_->dismiss(false);
}

// ---- the body in each orientation -----------------------------------------------------------

TEST_F(InterstitialTest, TheBodysLayoutAndTheSupportedOrientationsFollowTheCapturedOrientation) {
    struct Case {
        O orientation;
        bool portraitLayout;
        unsigned portraitScreenMask;   // 390 x 844
        unsigned landscapeScreenMask;  // 844 x 390
    };
    // The layout and the mask follow different rules. Only the two portrait orientations stack
    // image over text. Face up and face down use the side-by-side layout but take their mask from
    // the screen's shape: P at 390 x 844, L at 844 x 390. Unknown gives L on both shapes, as the
    // two landscape values do.
    const unsigned P = ui::InterfaceOrientationMask::portrait, L = ui::InterfaceOrientationMask::landscape;
    const Case cases[] = {
        {O::unknown, false, L, L},       {O::portrait, true, P, P},        {O::portraitUpsideDown, true, P, P},
        {O::landscapeLeft, false, L, L}, {O::landscapeRight, false, L, L}, {O::faceUp, false, P, L},
        {O::faceDown, false, P, L},
    };
    // The smallest record that gives the body a title. It has no img, so there is no creative to
    // fetch while the layout is measured.
    TavoObject record;
    record.items = std::vector<Item>{Item{}};
    record.items->front().md = Md{};
    record.items->front().md->title = "Spring";
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.orientation));
        auto iti = ITIView::make(c.orientation, record);
        auto host = std::make_shared<ui::View>(ui::Rect(0, 0, 390, 844));
        iti->setFrame(ui::Rect(0, 0, 390, 844));
        host->addSubview(iti);
        host->layoutIfNeeded();
        EXPECT_EQ(iti->subviews().size(), 2u);
        EXPECT_EQ(iti->subviews()[0], iti->textView()) << "the text first, the image above it";
        if (c.portraitLayout) {
            // Stacked, each part takes the full width and half the height: 844 / 2 = 422, so the
            // text starts at y = 422.
            EXPECT_EQ(iti->imageView()->frame(), ui::Rect(0, 0, 390, 422));
            EXPECT_EQ(iti->textView()->frame(), ui::Rect(0, 422, 390, 422));
        } else {
            EXPECT_EQ(iti->imageView()->frame(), ui::Rect(0, 0, 195, 844));
            EXPECT_EQ(iti->textView()->frame(), ui::Rect(195, 0, 195, 844));
        }
        EXPECT_EQ(iti->constraints().size(), 8u) << "all eight on the body";
        EXPECT_EQ(iti->textView()->text(), "Spring");

        // The device is turned before the screen is made, and the bounds are changed afterwards on
        // that same screen. This shows that the orientation is captured once, while the screen's
        // shape is read each time the mask is asked for.
        ui::Device::current().setOrientation(c.orientation);
        auto screen = InterstitialController::makeFromCoder();
        EXPECT_EQ(screen->orientation(), c.orientation);
        ui::Screen::main().setBounds(ui::Rect(0, 0, 390, 844));
        EXPECT_EQ(screen->supportedInterfaceOrientations(), c.portraitScreenMask);
        ui::Screen::main().setBounds(ui::Rect(0, 0, 844, 390));
        EXPECT_EQ(screen->supportedInterfaceOrientations(), c.landscapeScreenMask);
        // Puts the default bounds back, so neither the next case nor a later test starts from the
        // landscape size.
        ui::Screen::main().resetForTesting();
    }
}

TEST_F(InterstitialTest, TheScreenStacksBackdropBodyAndCloseButtonAndTheBodyTakesTheTap) {
    load(LoopbackReply::json(200, feedWith(md(std::nullopt))));
    auto s = screen();
    auto view = s->view();
    // Frames come from constraints, so they mean nothing until a layout pass has run.
    view->layoutIfNeeded();
    const auto subviews = view->subviews();
    ASSERT_EQ(subviews.size(), 3u);
    EXPECT_EQ(subviews[0], s->imageView());
    EXPECT_EQ(subviews[1], s->iti());
    // Last in the list means topmost, so the button gets its own touches although the body below
    // it fills the screen.
    EXPECT_EQ(subviews[2], s->closeButton());
    EXPECT_EQ(s->imageView()->frame(), ui::Rect(0, 0, 390, 844));
    EXPECT_EQ(s->iti()->frame(), ui::Rect(0, 0, 390, 844));
    EXPECT_EQ(s->imageView()->backgroundColor(), ui::Color::blackColor());
    // The body covers the backdrop completely, so the recognizer has to sit on the body to receive
    // the tap.
    EXPECT_TRUE(s->imageView()->gestureRecognizers().empty());
    ASSERT_EQ(s->iti()->gestureRecognizers().size(), 1u);
    EXPECT_EQ(s->iti()->gestureRecognizers()[0], s->tapRecognizer());
    const ui::Rect close = s->closeButton()->frame();
    EXPECT_EQ(close.x, 16);
    EXPECT_EQ(close.y, 16);
    EXPECT_GT(close.width, 0);
    EXPECT_EQ(s->closeButton()->layer().cornerRadius, 5);
    EXPECT_EQ(s->closeButton()->title(), "X");
}

// ---- the creative ---------------------------------------------------------------------------

TEST_F(InterstitialTest, TheBodysTextAndCreative) {
    struct Case {
        const char* name;
        std::optional<std::string> img;  // a path of the server, or text used as it is
        std::optional<std::string> title;
        bool downloads;
        bool image;
        bool errorLine;
    };
    // The three flags are downloads, image and errorLine. An img that is missing, empty or not a
    // URL sends no request and prints nothing. A 404 prints the error line, while a creative that
    // arrives but does not decode leaves the image unset without a line.
    const Case cases[] = {
        {"creative", AdFeed::kScreenCreative, "Spring", true, true, false},
        {"no title", AdFeed::kScreenCreative, std::nullopt, true, true, false},
        {"no img", std::nullopt, "Spring", false, false, false},
        {"img not a URL", std::string("http://[::1"), "Spring", false, false, false},
        {"img empty", std::string(""), "Spring", false, false, false},
        {"creative 404", AdFeed::kScreenMissing, "Spring", true, false, true},
        {"creative not an image", AdFeed::kScreenNotImage, "Spring", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ad_.reset();
        server().clearRequests();
        console_.clear();
        delegate_->calls.clear();
        std::optional<std::string> img = c.img;
        // Only values starting with "/" are paths on the server and get its address in front. The
        // malformed and the empty text must reach the SDK unchanged.
        if (img && img->rfind("/", 0) == 0) img = url(*img);
        load(LoopbackReply::json(200, feedWith(md(img, c.title))));
        ASSERT_EQ(delegate_->names(), std::vector<std::string>{"receive"});
        auto iti = screen()->iti();
        ASSERT_TRUE(iti);
        EXPECT_EQ(iti->textView()->text(), c.title.value_or(""));
        const std::string path = c.img && c.img->rfind("/", 0) == 0 ? *c.img : "";
        if (c.downloads) {
            ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return sawPath(path); }, 5.0));
        }
        // The result is ignored, as the checks below decide the outcome. A case expecting neither
        // an image nor an error line meets the condition at once, and the wait for a quiet network
        // then lets its download finish.
        dispatch::RunLoop::main().runUntil(
            [&] {
                return (!c.image || iti->imageView()->image()) && (!c.errorLine || console_.contains("ERROREEERR"));
            },
            5.0);
        // Feed and impression make 2 requests, and a creative makes it 3. The exact count is
        // checked again below, after the network is quiet, to catch extra ones.
        EXPECT_TRUE(server().waitForRequests(2u + (c.downloads ? 1u : 0u)));
        ASSERT_TRUE(test::waitForNetworkQuiet());
        EXPECT_EQ(iti->imageView()->image() != nullptr, c.image);
        if (c.image) {
            EXPECT_EQ(iti->imageView()->image()->width(), 4);
        }
        // The feed and the impression (with its suffix), and the creative when there is one.
        size_t impressions = 0;
        for (const auto& r : server().requests()) {
            if (r.path == std::string(AdFeed::kScreenTrackers) + "imp") {
                ++impressions;
                EXPECT_EQ(r.queryValue("s"), "s1");
            }
            EXPECT_NE(r.path, std::string(AdFeed::kScreenTrackers) + "click");
        }
        EXPECT_EQ(impressions, 1u);
        EXPECT_EQ(server().requestCount(), 2u + (c.downloads ? 1u : 0u));
        const std::string errorLine =
            platform::URLError::make(platform::URLError::BadServerResponse).localizedDescription +
            " (HTTP 404) ERROREEERR";
        EXPECT_EQ(test::countLines(console_, errorLine), c.errorLine ? 1u : 0u);
        // The count above matches the full text of the line; this also rules out the marker
        // appearing in any other line.
        EXPECT_EQ(console_.contains("ERROREEERR"), c.errorLine);
    }
}

TEST_F(InterstitialTest, AFailedDownloadPrintsItsErrorAndLeavesTheImageAreaBlack) {
    server().on("GET", "/screen/dropped.png", LoopbackReply::closeWithoutAnswer());
    load(LoopbackReply::json(200, feedWith(md(url("/screen/dropped.png")))));
    // With the connection dropped there is no HTTP status, so the line has the error's description
    // and the marker with no "(HTTP ...)" part between them.
    const std::string line =
        platform::URLError::make(platform::URLError::NetworkConnectionLost).localizedDescription + " ERROREEERR";
    ASSERT_TRUE(test::waitForLines(console_, line, 1, 10.0));
    EXPECT_FALSE(screen()->iti()->imageView()->image());
    EXPECT_EQ(screen()->iti()->imageView()->backgroundColor(), ui::Color::blackColor());
}

// ---- tap, close, leaving, the browser -------------------------------------------------------

TEST_F(InterstitialTest, ATapTellsTheDelegateThenOpensTheLandingPageThenPrintsOpenAd) {
    load(LoopbackReply::json(200, feedWith(md(std::nullopt))));
    ad_->showAd();
    std::vector<std::string> events;
    // Runs inside the tap and notes how far things had got when the page was opened. "2 calls, 0
    // lines" means the delegate already had "receive" and "present" but "Open Ad" was not yet
    // printed, which fixes the order of all three.
    ui::Application::shared().setURLHandler([&](const std::string& u) {
        events.push_back("open " + u + " after " + std::to_string(delegate_->calls.size()) + " calls, " +
                         std::to_string(test::countLines(console_, "Open Ad")) + " lines");
        return true;
    });
    ASSERT_TRUE(server().waitForRequests(2));  // the feed and the impression
    // Taken after feed and impression have both arrived, so any later increase could only come
    // from the tap.
    const size_t requests = server().requestCount();
    const size_t linesBefore = console_.lines().size();
    // Anywhere on the ad outside the close button.
    ASSERT_TRUE(ui::tapAt(window_, ui::Point{300, 700}));
    // The handler captures the local events vector by reference, so it must be removed before the
    // test returns.
    ui::Application::shared().setURLHandler(nullptr);
    ASSERT_EQ(delegate_->names(), (std::vector<std::string>{"receive", "present"}));
    EXPECT_EQ(delegate_->calls[1].linesBefore, linesBefore);
    EXPECT_EQ(console_.lines().back(), "Open Ad") << console_.text();
    // The page opened comes from the InterstitialLanding setting, not from the url in the feed's
    // item.
    EXPECT_EQ(events,
              std::vector<std::string>{"open " + setting(Setting::InterstitialLanding) + " after 2 calls, 0 lines"});
    EXPECT_EQ(test::countLines(console_, "Open Ad"), 1u);
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_EQ(server().requestCount(), requests) << "a tap sends no tracker";
    EXPECT_TRUE(ad_->interstitialController()) << "a tap keeps the screen";
    root_->dismiss(false);
}

TEST_F(InterstitialTest, CloseTellsTheDelegatePrintsThenDismissesAndSpendsTheAd) {
    load(LoopbackReply::json(200, feedWith(md(url(AdFeed::kScreenCreative)))));
    ad_->showAd();
    auto s = screen();
    // The creative is waited for first, so that its download is over before the console and the
    // records are cleared.
    ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return s->iti()->imageView()->image() != nullptr; }, 5.0));
    // With both cleared, the only record left after the tap is the dismissal, and a linesBefore of
    // 0 proves the notice came before the printed line.
    ui::ViewController::clearPresentationRecords();
    console_.clear();
    ASSERT_TRUE(ui::tap(s->closeButton()));
    ASSERT_EQ(delegate_->names(), (std::vector<std::string>{"receive", "closed"}));
    EXPECT_EQ(delegate_->calls[1].linesBefore, 0u);
    EXPECT_TRUE(delegate_->calls[1].screenPresented) << "the screen goes after the notice";
    EXPECT_EQ(console_.lines(), std::vector<std::string>{"CLOSE INTERSTITIAL AD"});
    const auto records = ui::ViewController::presentationRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, ui::PresentationRecord::Kind::dismiss);
    EXPECT_TRUE(records[0].animated);
    EXPECT_FALSE(s->imageView()->image());
    // The ad lets go of its screen on close, which is why the showAd() below has nothing to
    // present.
    EXPECT_FALSE(ad_->interstitialController());
    ad_->showAd();
    // The one record counted here is still the dismissal from the close.
    EXPECT_EQ(presentations(), 1u) << "a spent ad shows nothing";
    // The host still holds the ad; the screen was the ad's alone and is gone now.
    s.reset();
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_EQ(test::countLines(console_, kScreenLine), 1u);
    EXPECT_EQ(test::countLines(console_, kAdLine), 0u);
}

TEST_F(InterstitialTest, LeavingTheAppIsReportedEachTimeWhileTheScreenExists) {
    load(LoopbackReply::json(200, feedWith(md(std::nullopt))));
    auto& app = ui::Application::shared();
    // Each pass becomes active first, so that resigning is a real change of state. The first pass
    // comes before showAd() and is reported as well: the screen has only to exist, not to be on
    // show.
    app.becomeActive();
    app.resignActive();  // not presented yet
    ad_->showAd();
    app.becomeActive();
    app.resignActive();
    EXPECT_EQ(delegate_->names(), (std::vector<std::string>{"receive", "leave", "leave"}));
    // Both references must go before the screen can: the presenter's, by the dismissal, and the
    // ad's, by the reset.
    root_->dismiss(false);
    ad_.reset();
    ASSERT_TRUE(test::waitForNetworkQuiet());
    app.becomeActive();
    app.resignActive();  // the screen is gone: nobody is told
    EXPECT_EQ(delegate_->calls.size(), 3u);
}

TEST_F(InterstitialTest, ABrowserOnTheScreenFinishingTellsTheDelegateAndEndsTheScreen) {
    load(LoopbackReply::json(200, feedWith(md(std::nullopt))));
    auto browser = platform::browser::SafariViewController::make("https://shop.example/");
    ASSERT_TRUE(browser);
    // The ad's screen acts as the browser's delegate, so finishing the browser reaches the ad
    // through it. The screen itself is never presented in this test.
    browser->setDelegate(screen());
    browser->finish();
    EXPECT_EQ(delegate_->names(), (std::vector<std::string>{"receive", "dismiss"}));
    // The ad gives up its screen as it does after a close, but the delegate hears "dismiss"
    // instead of "closed". ad_ is still held here, so the screen line below is printed while the
    // ad lives on.
    EXPECT_FALSE(ad_->interstitialController());
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_EQ(test::countLines(console_, kScreenLine), 1u);
}

// ---- release --------------------------------------------------------------------------------

TEST_F(InterstitialTest, AnAdNeverShownIsReleasedWithItsScreen) {
    struct Case {
        const char* name;
        std::function<LoopbackReply()> feed;
    };
    // The last case holds its answer back for half a second, so the ad is dropped while its
    // request is still open. No notice is waited for there, since none would come.
    const Case cases[] = {
        {"ready", [] { return LoopbackReply::json(200, feedWith(md(url(AdFeed::kScreenCreative)))); }},
        {"failed", [] { return LoopbackReply::closeWithoutAnswer(); }},
        {"dropped while loading", [] { return LoopbackReply::stalled(0.5, "{}"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console_.clear();
        delegate_->calls.clear();
        serveFeed(c.feed());
        ad_ = InterstitialAD::make("Mobile_Interstitial");
        ad_->setInterstitialDelegate(delegate_);
        if (std::string(c.name) != "dropped while loading") {
            ASSERT_TRUE(dispatch::RunLoop::main().runUntil([&] { return !delegate_->calls.empty(); }, 10.0));
        }
        ad_.reset();
        ASSERT_TRUE(test::waitForNetworkQuiet());  // the stalled reply has arrived, to nobody
        EXPECT_EQ(test::countLines(console_, kAdLine), 1u);
        EXPECT_EQ(test::countLines(console_, kScreenLine), 1u);
        const auto lines = console_.lines();
        // Compares the positions of the first matches. The counts of 1 above mean both lines are
        // there to be found.
        EXPECT_LT(std::find(lines.begin(), lines.end(), kAdLine), std::find(lines.begin(), lines.end(), kScreenLine))
            << "the ad goes first, taking its screen with it";
    }
}

TEST_F(InterstitialTest, APresentedAdLivesOnItsScreenUntilItIsClosed) {
    load(LoopbackReply::json(200, feedWith(md(std::nullopt))));
    ad_->showAd();
    // Watches the ad without holding it, so the test can tell whether the screen alone keeps it
    // alive.
    std::weak_ptr<InterstitialAD> weak = ad_;
    // Fetched before the reset, because screen() goes through ad_.
    auto closeButton = screen()->closeButton();
    ad_.reset();  // the host lets go while the ad is on show
    ASSERT_TRUE(test::waitForNetworkQuiet());
    // The pointer from lock() lasts only for this statement, so the check does not keep the ad
    // alive itself.
    ASSERT_TRUE(weak.lock());
    EXPECT_EQ(test::countLines(console_, kAdLine), 0u);
    ASSERT_TRUE(ui::tap(closeButton));
    EXPECT_EQ(delegate_->names(), (std::vector<std::string>{"receive", "closed"}));
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_FALSE(weak.lock());
    EXPECT_EQ(test::countLines(console_, kAdLine), 1u);
    EXPECT_EQ(test::countLines(console_, kScreenLine), 1u);
}

TEST_F(InterstitialTest, AnAdOnShowGoesWithItsPresenter) {
    load(LoopbackReply::json(200, feedWith(md(std::nullopt))));
    ad_->showAd();
    std::weak_ptr<InterstitialAD> weak = ad_;
    ad_.reset();
    // The host replaces its root controller while the ad is on show: nothing holds the screen then.
    window_->setRootViewController(std::make_shared<ui::ViewController>());
    // The fixture holds the old root as well as the window did. While either reference remained,
    // the old root would keep the presented screen, and the screen its ad.
    root_.reset();
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_FALSE(weak.lock());
    EXPECT_EQ(test::countLines(console_, kAdLine), 1u);
    EXPECT_EQ(test::countLines(console_, kScreenLine), 1u);
}

TEST_F(InterstitialTest, AScreenTheHostDismissedBelongsToItsAdAgainAndCanBeShownAgain) {
    load(LoopbackReply::json(200, feedWith(md(std::nullopt))));
    ad_->showAd();
    // Dismissing from the host's side does not spend the ad as the close button does: the ad keeps
    // its screen, which is what makes a second showing possible.
    root_->dismiss(false);
    ASSERT_TRUE(ad_->interstitialController());
    // Drops the first showing and its dismissal from the records, so the count of 1 below belongs
    // to the second showing.
    ui::ViewController::clearPresentationRecords();
    ad_->showAd();
    EXPECT_EQ(presentations(), 1u);
    EXPECT_EQ(root_->presentedViewController(), ad_->interstitialController());
    root_->dismiss(false);
}

// Uses no fixture, since the child process has to get only as far as the one call that ends it.
TEST(ITIViewDeathTest, RestoringFromAnArchiveStopsTheProcess) {
    test::ReexecutedDeathTests reexecuted;  // the child runs the test binary again
    // The second argument is a regular expression matched against the child's error output, so the
    // parentheses of "init(coder:)" are escaped to be taken literally.
    EXPECT_DEATH(ITIView::makeFromCoder(), "init\\(coder:\\) has not been implemented");
}

}  // namespace
}  // namespace norvia
