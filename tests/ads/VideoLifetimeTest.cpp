// The video ad's lifetime: nothing the ad hands to the platform (the delayed close button, the
// progress timer, the item's observers, the button and tap actions) keeps it alive. The presenting
// controller holds a shown ad; once dismissed, or when never shown, it goes with the host's last
// reference.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ConsoleLines.h"
#include "VideoAdTestSupport.h"

using namespace norvia;
using namespace norvia::test;
namespace ui = norvia::platform::ui;

TEST_F(VideoAdTest, AnAdGoesAwayWithItsLastHolderWhateverItWasDoing) {
    struct Case {
        const char* what;
        std::function<void(VideoAdTest&, std::shared_ptr<FullScreenVideoAd>&)> road;
    };
    const Case cases[] = {
        {"never shown", [](VideoAdTest&, std::shared_ptr<FullScreenVideoAd>&) {}},
        {"prepared but never shown",
         [](VideoAdTest&, std::shared_ptr<FullScreenVideoAd>& ad) {
             ad->prepareToPlay(setting(Setting::VideoSampleUrl));
             ad->play();  // the timer runs
         }},
        {"built without a key window",
         [](VideoAdTest& t, std::shared_ptr<FullScreenVideoAd>& ad) {
             ui::Application::shared().setKeyWindow(nullptr);
             ad->build(VideoAdType::reward);
             t.pump();
         }},
        {"rewarded, closed while its close button is still due",
         [](VideoAdTest& t, std::shared_ptr<FullScreenVideoAd>& ad) {
             ad->build(VideoAdType::reward);
             t.pump();
             ad->playerItem()->testBecomeReady(30);
             t.advance(1.0);
             ad->closeAd();
         }},
        {"full screen, tapped through to the store page",
         [](VideoAdTest& t, std::shared_ptr<FullScreenVideoAd>& ad) {
             ad->build(VideoAdType::fullScreen);
             t.pump();
             ad->playerItem()->testBecomeReady(30);
             ui::tap(ad->view());
         }},
        {"rewarded, played to the end and closed",
         [](VideoAdTest& t, std::shared_ptr<FullScreenVideoAd>& ad) {
             ad->build(VideoAdType::reward);
             t.pump();
             ad->playerItem()->testBecomeReady(0.5);
             t.advance(1.0);  // the end is reached on the clock
             ad->closeAd();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        console_.clear();
        window_->makeKeyAndVisible();
        auto ad = std::make_shared<FullScreenVideoAd>();
        ad->setVideoDelegate(delegate_);
        std::weak_ptr<FullScreenVideoAd> weak = ad;
        c.road(*this, ad);
        ad.reset();
        pump();
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(countLines(console_, "\"Video View deinited\""), 1u);
        if (root_->presentedViewController()) root_->dismiss(false);
        advance(5.0);  // a close button still due finds no ad
        pump();
    }
}

TEST_F(VideoAdTest, APresentedAdIsHeldByItsPresenterUntilDismissed) {
    auto ad = show(VideoAdType::fullScreen);
    std::weak_ptr<FullScreenVideoAd> weak = ad;
    auto item = ad->playerItem();
    ad.reset();
    advance(1.0);
    ASSERT_FALSE(weak.expired());
    EXPECT_EQ(countLines(console_, "\"Video View deinited\""), 0u);
    ui::tap(weak.lock()->closeButton());
    pump();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(countLines(console_, "\"Video View deinited\""), 1u);
    // Its observations went with it.
    EXPECT_EQ(item->observerCount(), 0u);
    item->testBecomeReady(1);
    item->testPlayToEnd();
    pump();
    EXPECT_EQ(delegate_->calls(), (std::vector<std::string>{"started", "failed:none"}));
}
