// The full-screen video ad: what each type reports for each event of its player item and of the
// user, the rewarded type's late close button, the progress bar, one timer and one set of observers
// per ad, and what the screen prints.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConsoleLines.h"
#include "NorviaPlatform/NotificationCenter.h"
#include "NorviaPlatform/SafariViewController.h"
#include "VideoAdTestSupport.h"

using namespace norvia;
using namespace norvia::test;
namespace ui = norvia::platform::ui;
namespace media = norvia::platform::media;

namespace {

using Strings = std::vector<std::string>;

// The code and the text both come back in the expectations: the delegate records "failed:-11821",
// and the console line quotes "Cannot Decode".
const media::MediaError kDecodeError{-11821, "AVFoundationErrorDomain", "Cannot Decode"};

// Compares identity, not type, so another ad on the same root does not count as this one.
bool isPresented(const std::shared_ptr<ui::ViewController>& root, const std::shared_ptr<FullScreenVideoAd>& ad) {
    return root->presentedViewController() == ad;
}

// Null when nothing is presented as well as when the presented controller is something else, such
// as the ad itself.
std::shared_ptr<platform::browser::SafariViewController> presentedBrowser(
    const std::shared_ptr<ui::ViewController>& root) {
    return std::dynamic_pointer_cast<platform::browser::SafariViewController>(root->presentedViewController());
}

// A host's subclass that watches what reaches the ad's observation handler.
class WatchingAd : public FullScreenVideoAd {
public:
    // Notes the context the ad registered with, which a test cannot get otherwise, and then passes
    // everything on so that the ad reacts as usual.
    void observeValue(const std::optional<std::string>& keyPath, media::PlayerItem* object,
                      const media::KeyValueChange& change, void* context) override {
        seenContext = context;
        FullScreenVideoAd::observeValue(keyPath, object, change, context);
    }
    void* seenContext = nullptr;
};

}  // namespace

// Each row shows a fresh ad, applies its steps in order and compares the full list of delegate
// calls, so a missing, surplus or misplaced call fails. "failed:none" is a failure without an
// error, reported when the ad is closed before its end.
TEST_F(VideoAdTest, EachTypeReportsEachEventInItsOrder) {
    using Step = std::function<void(VideoAdTest&, FullScreenVideoAd&)>;
    const Step ready = [](VideoAdTest&, FullScreenVideoAd& ad) { ad.playerItem()->testBecomeReady(30); };
    const Step lagging = [](VideoAdTest&, FullScreenVideoAd& ad) {
        ad.playerItem()->testSetPlaybackLikelyToKeepUp(false);
    };
    const Step keepingUp = [](VideoAdTest&, FullScreenVideoAd& ad) {
        ad.playerItem()->testSetPlaybackLikelyToKeepUp(true);
    };
    // A stall brings up the overlay but leaves the keep-up value alone. Setting that value to true
    // afterwards is no change and the overlay stays; it has to go to false and back to true before
    // the overlay comes down.
    const Step stall = [](VideoAdTest&, FullScreenVideoAd& ad) { ad.playerItem()->testStall(); };
    // The main loop is pumped within the step, so that what the end sets off is done before a
    // following step taps or closes.
    const Step end = [](VideoAdTest& t, FullScreenVideoAd& ad) {
        ad.playerItem()->testPlayToEnd();
        t.pump();
    };
    const Step fail = [](VideoAdTest&, FullScreenVideoAd& ad) { ad.playerItem()->testFail(kDecodeError); };
    const Step failToEnd = [](VideoAdTest&, FullScreenVideoAd& ad) {
        ad.playerItem()->testFailToPlayToEnd(kDecodeError);
    };
    // Long enough for the rewarded type to show its close button; the row that leaves this step
    // out finds the button still hidden.
    const Step fiveSeconds = [](VideoAdTest& t, FullScreenVideoAd&) { t.advance(5.0); };
    // The result of the tap is not checked, because in one row the button is hidden and the tap is
    // meant to achieve nothing.
    const Step close = [](VideoAdTest&, FullScreenVideoAd& ad) { ui::tap(ad.closeButton()); };
    const Step tap = [](VideoAdTest&, FullScreenVideoAd& ad) { ui::tap(ad.view()); };
    const Step resign = [](VideoAdTest&, FullScreenVideoAd&) { ui::Application::shared().resignActive(); };

    // The three flags describe what is on screen after the last step. The ad and the browser are
    // never expected together, because both are looked up as the controller presented by the same
    // root.
    struct Case {
        const char* what;
        VideoAdType type;
        std::vector<Step> steps;
        Strings calls;
        bool overlay;    // the loading overlay is up afterwards
        bool presented;  // the ad is still presented
        bool browser;    // the store page is open in the in-app browser
    };
    const VideoAdType reward = VideoAdType::reward, full = VideoAdType::fullScreen;
    // One case a line reads as a table.
    // clang-format off
    const Case cases[] = {
        {"nothing yet", full, {}, {"started"}, true, true, false},
        {"ready", full, {ready}, {"started", "received"}, false, true, false},
        {"ready, rewarded", reward, {ready}, {"started", "received"}, false, true, false},
        {"lagging behind", full, {ready, lagging}, {"started", "received"}, true, true, false},
        {"lagging, then keeping up", full, {ready, lagging, keepingUp}, {"started", "received"}, false, true, false},
        {"stalled: keeping up was never lost", reward, {ready, stall, keepingUp}, {"started", "received"}, true, true,
         false},
        {"stalled, then lagging and keeping up", reward, {ready, stall, lagging, keepingUp}, {"started", "received"},
         false, true, false},
        {"item failed", full, {fail}, {"started", "failed:-11821"}, false, true, false},
        {"failed to play to the end", reward, {ready, failToEnd}, {"started", "received", "failed:-11821"}, false,
         true, false},
        {"end, rewarded", reward, {ready, end}, {"started", "received", "finished", "reward:Yeeeey!=200"}, false, true,
         false},
        {"end, full screen", full, {ready, end}, {"started", "received", "finished"}, false, true, false},
        {"closed before the end", full, {ready, close}, {"started", "received", "failed:none"}, false, false, false},
        {"rewarded, closed before the end", reward, {ready, fiveSeconds, close}, {"started", "received", "failed:none"},
         false, false, false},
        {"rewarded, closed after the end", reward, {ready, end, fiveSeconds, close},
         {"started", "received", "finished", "reward:Yeeeey!=200", "closed"}, false, false, false},
        {"rewarded, the close button not shown yet", reward, {ready, end, close},
         {"started", "received", "finished", "reward:Yeeeey!=200"}, false, true, false},
        {"full screen, closed after the end", full, {ready, end, close}, {"started", "received", "finished", "closed"},
         false, false, false},
        {"full screen, tapped while playing", full, {ready, tap}, {"started", "received", "opened"}, false, false,
         true},
        {"rewarded, tapped while playing", reward, {ready, tap}, {"started", "received"}, false, true, false},
        {"rewarded, tapped after the end", reward, {ready, end, tap},
         {"started", "received", "finished", "reward:Yeeeey!=200", "opened"}, false, false, true},
        {"full screen, tapped after the end", full, {ready, end, tap}, {"started", "received", "finished", "opened"},
         false, false, true},
        {"app resigns active", full, {ready, resign}, {"started", "received", "leave"}, false, true, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new delegate starts with an empty list; with the old one the calls of earlier rows
        // would be counted again.
        delegate_ = std::make_shared<RecordingVideoDelegate>();
        auto ad = show(c.type);
        ASSERT_TRUE(isPresented(root_, ad));
        ASSERT_TRUE(ad->playerItem());
        for (const auto& step : c.steps) step(*this, *ad);
        pump();
        EXPECT_EQ(delegate_->calls(), c.calls);
        EXPECT_EQ(hasOverlay(*ad), c.overlay);
        EXPECT_EQ(isPresented(root_, ad), c.presented);
        auto browser = presentedBrowser(root_);
        EXPECT_EQ(static_cast<bool>(browser), c.browser);
        if (browser) {
            EXPECT_EQ(browser->url().absoluteString(), server().url(AdFeed::kStorePagePath));
        }
        // Whatever the row left open, the ad or the browser, is taken away so that the root can
        // present the next ad.
        if (root_->presentedViewController()) root_->dismiss(false);
        // Undoes the row that resigned active, as the application object is shared between the
        // rows.
        ui::Application::shared().becomeActive();
        pump();
    }
    // The video is fixed content: nothing but the (never fetched) sample address reaches the server.
    EXPECT_EQ(server().requestCount(), 0u);
}

TEST_F(VideoAdTest, TheRewardedCloseButtonShowsAfterFiveSecondsTheFullScreenOneAtOnce) {
    auto full = show(VideoAdType::fullScreen);
    EXPECT_FALSE(full->closeButton()->isHidden());
    EXPECT_EQ(full->closeButton()->frame(), ui::Rect(16, 16, 30, 30));
    EXPECT_EQ(full->closeButton()->superview(), full->view());
    // Dismissed from outside and not with its button. The call list at the end of the test shows
    // that this reports nothing to the delegate.
    root_->dismiss(false);

    auto rewarded = show(VideoAdType::reward);
    auto button = rewarded->closeButton();
    EXPECT_EQ(button->superview(), rewarded->view());
    // Just short of the limit: 4.9 seconds here and 0.1 below make the full 5.0, so both sides of
    // it are tested.
    advance(4.9);
    EXPECT_TRUE(button->isHidden());
    EXPECT_FALSE(ui::tap(button));  // a hidden button takes no tap
    EXPECT_TRUE(isPresented(root_, rewarded));
    advance(0.1);
    EXPECT_FALSE(button->isHidden());
    EXPECT_TRUE(ui::tap(button));
    EXPECT_FALSE(isPresented(root_, rewarded));
    // Both ads report to the same delegate, hence two "started". The one failure belongs to the
    // rewarded ad, closed before its video ended.
    EXPECT_EQ(delegate_->calls(), (Strings{"started", "started", "failed:none"}));
}

TEST_F(VideoAdTest, ProgressFollowsTheTimeOnlyOnceTheDurationIsKnownAndPositive) {
    // Marks the row whose item never becomes ready. NaN is unequal to itself, so it has to be
    // tested with isnan.
    const double nan = std::nan("");
    struct Case {
        const char* what;
        double duration;  // NaN: the item never becomes ready
        float atOneSecond;
    };
    const Case cases[] = {
        {"duration not known", nan, 0.0f},
        {"zero duration", 0.0, 0.0f},
        {"ten seconds", 10.0, 0.1f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ad = show(VideoAdType::reward);
        auto bar = ad->progressView();
        // The bar lies along the bottom of a 390 by 844 screen: 5 points high, with its top at 844
        // - 5 = 839.
        EXPECT_EQ(bar->frame(), ui::Rect(0, 844 - 5, 390, 5));
        EXPECT_EQ(bar->progressViewStyle(), ui::ProgressView::Style::bar);
        EXPECT_EQ(bar->progressTintColor(), ui::Color::redColor());
        EXPECT_EQ(bar->trackTintColor(), ui::Color::lightGrayColor());
        if (!std::isnan(c.duration)) ad->playerItem()->testBecomeReady(c.duration);
        advance(1.0);
        // Dividing the elapsed second by a duration of zero would give infinity, and with NaN the
        // result is NaN, so neither duration may reach the division.
        EXPECT_TRUE(std::isfinite(bar->progress()));
        // For ten seconds the bar stands at 0.1 after the tick at 1.0 s and at 0.09 after the one
        // at 0.9 s. The tolerance is a little over that difference of 0.01 to leave room for float
        // rounding.
        EXPECT_NEAR(bar->progress(), c.atOneSecond, 0.0101);  // the last tick at 0.9 s or 1.0 s
        root_->dismiss(false);
        pump();
    }
}

TEST_F(VideoAdTest, PlayingAgainStartsNoSecondTimer) {
    auto ad = show(VideoAdType::fullScreen);
    auto timer = ad->playerTimer();
    ASSERT_TRUE(timer && timer->isValid());
    // Not ready yet: the player waits, so the second call gets past the "already playing" check.
    ASSERT_NE(ad->player()->timeControlStatus(), media::TimeControlStatus::playing);
    // This call reports "started" once more but must keep the running timer. A second timer would
    // go on ticking after the ad had let go of the first.
    ad->play();
    EXPECT_EQ(ad->playerTimer(), timer);
    ad->playerItem()->testBecomeReady(10);
    ASSERT_EQ(ad->player()->timeControlStatus(), media::TimeControlStatus::playing);
    ad->play();  // already playing: nothing at all
    EXPECT_EQ(ad->playerTimer(), timer);
    // Three calls to play, two reports: the one that showed the ad and the one made while the
    // player was waiting. The call during playback reports nothing.
    EXPECT_EQ(delegate_->count("started"), 2u);

    ad->playerItem()->testPlayToEnd();
    pump();
    // The test still holds the old timer, so it can see both that it was invalidated and that the
    // ad no longer refers to it.
    EXPECT_FALSE(timer->isValid());
    EXPECT_FALSE(ad->playerTimer());
    EXPECT_DOUBLE_EQ(ad->player()->currentTime(), 0.0);  // rewound, not replayed
    EXPECT_EQ(ad->player()->timeControlStatus(), media::TimeControlStatus::paused);
    EXPECT_EQ(ad->progressView()->superview(), nullptr);
}

TEST_F(VideoAdTest, AppearingTwiceSetsUpOnceAndRewardsOnce) {
    auto ad = show(VideoAdType::reward);
    auto item = ad->playerItem();
    ASSERT_TRUE(item);
    auto& center = platform::NotificationCenter::defaultCenter();
    // Taken after the first appearance, when the ad has already registered. The counts after the
    // second appearance must therefore be the same, not one higher.
    const size_t endObservers = center.observerCount(media::PlayerItemDidPlayToEndTimeNotification);
    const size_t resignObservers = center.observerCount(ui::ApplicationWillResignActiveNotification);
    EXPECT_EQ(item->observerCount(), 2u);

    // Something full-screen over the ad and away again: the ad appears a second time.
    auto cover = std::make_shared<ui::ViewController>();
    // Full-screen presentation makes the ad disappear completely, so dismissing the cover sends it
    // through its appearance steps again. The two state checks make sure this really happened.
    cover->setModalPresentationStyle(ui::ModalPresentationStyle::fullScreen);
    ad->present(cover, false);
    ASSERT_EQ(ad->appearanceState(), ui::AppearanceState::disappeared);
    ad->dismiss(false);
    pump();
    ASSERT_EQ(ad->appearanceState(), ui::AppearanceState::appeared);

    EXPECT_EQ(ad->playerItem(), item);
    // A repeated setup would register the two key observers again and give 4.
    EXPECT_EQ(item->observerCount(), 2u);
    EXPECT_EQ(center.observerCount(media::PlayerItemDidPlayToEndTimeNotification), endObservers);
    EXPECT_EQ(center.observerCount(ui::ApplicationWillResignActiveNotification), resignObservers);
    size_t progressBars = 0, closeButtons = 0;
    for (const auto& v : ad->view()->subviews()) {
        // The comparison adds 0 or 1 for each subview, so a bar or button added twice shows up as
        // 2.
        progressBars += v == ad->progressView();
        closeButtons += v == ad->closeButton();
    }
    EXPECT_EQ(progressBars, 1u);
    EXPECT_EQ(closeButtons, 1u);

    item->testBecomeReady(3);
    item->testPlayToEnd();
    pump();
    EXPECT_EQ(delegate_->calls(), (Strings{"started", "received", "finished", "reward:Yeeeey!=200"}));
    // A second end (the host played it again) is finished again but rewards no more.
    ad->play();
    item->testPlayToEnd();
    pump();
    EXPECT_EQ(delegate_->count("finished"), 2u);
    EXPECT_EQ(delegate_->count("reward:Yeeeey!=200"), 1u);
}

TEST_F(VideoAdTest, OneTapRecognizerAndOneOpeningPerTapAfterTheEnd) {
    auto ad = show(VideoAdType::fullScreen);
    EXPECT_EQ(tapRecognizers(*ad), 1u);
    ad->playerItem()->testBecomeReady(3);
    ad->playerItem()->testPlayToEnd();
    pump();
    // The full-screen type has its recognizer from the start, so reaching the end must not add
    // another. Two of them would report "opened" twice for a single tap.
    EXPECT_EQ(tapRecognizers(*ad), 1u);
    ASSERT_TRUE(ui::tap(ad->view()));
    EXPECT_EQ(delegate_->count("opened"), 1u);
    ASSERT_TRUE(presentedBrowser(root_));

    root_->dismiss(false);
    auto rewarded = show(VideoAdType::reward);
    // The rewarded type takes no tap on its view while the video plays, and gets its recognizer at
    // the end.
    EXPECT_EQ(tapRecognizers(*rewarded), 0u);
    rewarded->playerItem()->testBecomeReady(3);
    rewarded->playerItem()->testPlayToEnd();
    pump();
    EXPECT_EQ(tapRecognizers(*rewarded), 1u);
}

TEST_F(VideoAdTest, AnotherItemsNotificationsReachNoAd) {
    auto shown = show(VideoAdType::reward);
    shown->playerItem()->testBecomeReady(3);
    // An ad whose video address makes no player observes no item at all.
    auto noPlayer = std::make_shared<FullScreenVideoAd>();
    auto other = std::make_shared<RecordingVideoDelegate>();
    noPlayer->setVideoDelegate(other);
    noPlayer->setAdType(VideoAdType::reward);
    noPlayer->prepareToPlay("myapp://not-a-video");
    EXPECT_FALSE(noPlayer->player());
    EXPECT_FALSE(noPlayer->playerItem());
    EXPECT_EQ(noPlayer->progressView()->superview(), noPlayer->view());

    // Registering for a null object means listening to every sender in a notification center. An
    // ad without an item must therefore not register for item notifications, or the events of this
    // foreign item would reach it.
    auto foreign = media::PlayerItem::make(media::Asset::make("https://cdn.example/other.mp4"));
    auto foreignPlayer = media::Player::make(foreign);
    foreign->testBecomeReady(1);
    foreign->testStall();
    foreign->testFailToPlayToEnd(kDecodeError);
    foreign->testPlayToEnd();
    pump();
    // The shown ad has its own ready item, and nothing the foreign one did may add a stall, a
    // failure or an end to its list.
    EXPECT_EQ(delegate_->calls(), (Strings{"started", "received"}));
    EXPECT_FALSE(hasOverlay(*shown));
    EXPECT_TRUE(other->calls().empty());
    EXPECT_FALSE(hasOverlay(*noPlayer));

    // The app resigning active still reaches both.
    ui::Application::shared().resignActive();
    // Resigning active is not tied to an item, so the ad without a player reports it as well, as
    // its only call.
    EXPECT_EQ(delegate_->count("leave"), 1u);
    EXPECT_EQ(other->calls(), Strings{"leave"});
    ui::Application::shared().becomeActive();
}

TEST_F(VideoAdTest, PrintsItsLines) {
    auto rewarded = show(VideoAdType::reward);
    EXPECT_EQ(countLines(console_, "\"REWARD-FW\""), 1u);
    rewarded->playerItem()->testFail(kDecodeError);
    EXPECT_EQ(countLines(console_,
                         "Error: Optional(\"Cannot Decode\"), error: Optional(Error Domain=AVFoundationErrorDomain "
                         "Code=-11821 \"Cannot Decode\")"),
              1u);
    int foreignContext = 0;  // not the ad's context: ignored
    // The key path and the missing value would print the waiting line if the context were the ad's
    // own. Only the address of the local variable matters, not its value.
    rewarded->observeValue(std::string("status"), nullptr, media::KeyValueChange{}, &foreignContext);
    EXPECT_EQ(countLines(console_, "\"status (waiting) unknown\""), 0u);
    rewarded->playerItem()->testFailToPlayToEnd(kDecodeError);
    EXPECT_EQ(countLines(console_, "\"Failed playback\""), 1u);
    // The rewarded close button is hidden for the first five seconds, and a tap before that would
    // print nothing.
    advance(5.0);
    ui::tap(rewarded->closeButton());
    EXPECT_EQ(countLines(console_, "\"CLOSE VIDEO AD\""), 1u);

    auto full = show(VideoAdType::fullScreen);
    EXPECT_EQ(countLines(console_, "\"FS VIDEO-FW\""), 1u);
    root_->dismiss(false);
    pump();
}

TEST_F(VideoAdTest, AStatusWithoutAReadableValueIsStillWaiting) {
    // Built by hand because the test needs the watching subclass instead of the plain ad.
    auto ad = std::make_shared<WatchingAd>();
    ad->setVideoDelegate(delegate_);
    ad->build(VideoAdType::fullScreen);
    pump();
    // Any observed change will do here; it passes through the handler once and leaves the ad's
    // context behind for the direct calls below.
    ad->playerItem()->testSetPlaybackLikelyToKeepUp(true);
    void* context = ad->seenContext;
    // With a null context the ad would ignore the calls below, and the rows that expect no line
    // would pass for the wrong reason.
    ASSERT_TRUE(context);
    struct Case {
        const char* what;
        std::optional<std::string> keyPath;
        std::optional<nlohmann::json> newValue;
        size_t waitingLines;
    };
    const Case cases[] = {
        {"no new value", std::string("status"), std::nullopt, 1},
        {"unknown", std::string("status"), nlohmann::json(0), 1},
        {"not a number", std::string("status"), nlohmann::json("ready"), 1},
        {"a status the ad does not know", std::string("status"), nlohmann::json(7), 0},
        {"no key path", std::nullopt, nlohmann::json(0), 0},
        {"another key path", std::string("duration"), nlohmann::json(0), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        console_.clear();
        media::KeyValueChange change;
        change.newValue = c.newValue;
        // Called directly with the ad's own item and context, so only the key path and the new
        // value differ from row to row. A missing value, 0 and a text all read as unknown and
        // print the waiting line, while 7 prints nothing.
        ad->observeValue(c.keyPath, ad->playerItem().get(), change, context);
        EXPECT_EQ(countLines(console_, "\"status (waiting) unknown\""), c.waitingLines);
    }
    // None of the rows may count as ready or failed, so the first report stays the only one and
    // the loading overlay is still up.
    EXPECT_EQ(delegate_->calls(), Strings{"started"});
    EXPECT_TRUE(hasOverlay(*ad));
}

TEST_F(VideoAdTest, SupportsTheOrientationsOfTheDeviceAtCreation) {
    struct Case {
        ui::DeviceOrientation orientation;
        unsigned mask;
    };
    const Case cases[] = {
        {ui::DeviceOrientation::portrait, ui::InterfaceOrientationMask::portrait},
        {ui::DeviceOrientation::landscapeLeft, ui::InterfaceOrientationMask::landscape},
        {ui::DeviceOrientation::faceUp, ui::InterfaceOrientationMask::portrait},  // on a portrait-shaped screen
        {ui::DeviceOrientation::unknown, ui::InterfaceOrientationMask::landscape},
    };
    for (const auto& c : cases) {
        // The orientation is set just for the construction and put back to portrait before the
        // mask is read. An ad that asked the device later would answer portrait in the landscape
        // rows too.
        ui::Device::current().setOrientation(c.orientation);
        auto ad = std::make_shared<FullScreenVideoAd>();
        ui::Device::current().setOrientation(ui::DeviceOrientation::portrait);
        EXPECT_EQ(ad->supportedInterfaceOrientations(), c.mask);
    }
}
