// Ad creatives from a hostile or slow host: a creative is refused before decoding when it has more
// pixels than its ad can show at the screen's scale, it is fetched off the main queue (which keeps
// running while the host stalls or drips), and one that does not arrive within the request's
// time-out takes the failure road. Against the loopback feed, for the banner, the native media view
// and the interstitial; the app-open ad's rows are in appopen_sequence_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AdFeed.h"
#include "BannerTestSupport.h"
#include "ConsoleCapture.h"
#include "ConsoleLines.h"
#include "CreativeFixtures.h"
#include "LoopbackServer.h"
#include "NetworkQuiet.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaVaask/BannerView.h"
#include "NorviaVaask/InterstitialAd.h"
#include "NorviaVaask/NativeAd.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "TempAppGroup.h"
#include "ads/AppOpenAdAccess.h"
#include "ads/BannerViewAccess.h"
#include "ads/CreativeImage.h"
#include "ads/InterstitialController.h"
#include "core/NorviaState.h"

namespace norvia {
namespace {

namespace ui = platform::ui;
namespace dispatch = platform::dispatch;
using nlohmann::ordered_json;
using test::AdFeed;
using test::ConsoleCapture;
using test::LoopbackReply;
using test::LoopbackServer;
using test::RecordingBannerDelegate;

constexpr const char* kFeedPath = "/v1/display/pub-7";
constexpr const char* kRefusedPrefix = "Creative not shown: ";

std::string smallPng() { return ui::Image::solid(4, 2, ui::Color::redColor())->pngData().value_or(""); }

// A reply that sends one byte of the body every 50 ms.
LoopbackReply dripping(std::string body) {
    LoopbackReply r = LoopbackReply::text(200, std::move(body), "image/png");
    r.trickleInterval = 0.05;
    r.trickleBytes = 1;
    return r;
}

// The creative fetch's whole-request time-out, shortened for one test.
struct CreativeTimeoutScope {
    explicit CreativeTimeoutScope(double seconds) { setCreativeRequestTimeout(seconds); }
    ~CreativeTimeoutScope() { setCreativeRequestTimeout(0); }
};

TEST(CreativeFixtureTest, TheZeroPngDecodesToBlackPixelsOfItsSize) {
    auto image = ui::Image::fromData(test::zeroPng(31, 5));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 31);
    EXPECT_EQ(image->height(), 5);
    EXPECT_EQ(image->pixelColor(30, 4), ui::Color::blackColor());
}

class CreativeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(AdFeed::current() && AdFeed::current()->installed) << "no test SDK bundle";
        server().clearRequests();
        group_.setHostInfo({{"NorviaVaaskTrackID", platform::PlistValue("pub-7")}});
        NorviaState::resetForTesting();
        NorviaState::setConfig(NorviaBuilder("key").tavo().build());
        // A 320 x 50 banner at scale 3 may show up to twice its 960 x 150 pixels each way: 576,000.
        server().on("GET", "/cr/edge.png", LoopbackReply::text(200, test::zeroPng(1920, 300), "image/png"));
        server().on("GET", "/cr/over.png", LoopbackReply::text(200, test::zeroPng(1920, 301), "image/png"));
        // More than a full screen may show (1170 x 2532 at scale 3, twice each way).
        server().on("GET", "/cr/bomb.png", LoopbackReply::text(200, test::zeroPng(4000, 4000), "image/png"));
        server().on("GET", "/cr/small.png", LoopbackReply::text(200, smallPng(), "image/png"));
        server().on("GET", "/cr/drip.png", dripping(smallPng()));
        server().on("GET", "/cr/late.png", LoopbackReply::text(200, smallPng(), "image/png").after(0.5));
        server().on("GET", "/cr/never.png", LoopbackReply::stalled(60));
        server().on("GET", "/cr/long-drip.png", dripping(std::string(2000, 'x')));
        for (const char* path : {"/t/imp", "/t/view"}) server().on("GET", path, LoopbackReply::empty(204));
    }
    void TearDown() override {
        EXPECT_TRUE(test::waitForNetworkQuiet());
        if (AdFeed::current()) server().on("GET", kFeedPath, LoopbackReply::empty(404));
        NorviaState::resetForTesting();
    }

    static LoopbackServer& server() { return AdFeed::current()->server; }
    static std::string url(const std::string& path) { return server().url(path); }
    static bool saw(const std::string& path) {
        for (const auto& r : server().requests())
            if (r.path == path) return true;
        return false;
    }
    static bool waitFor(const std::function<bool()>& pred, double seconds = 10.0) {
        return dispatch::RunLoop::main().runUntil(pred, seconds);
    }
    bool waitForRefusal(const std::string& creativePath, double seconds = 10.0) {
        const std::string prefix = kRefusedPrefix + url(creativePath);
        return waitFor([&] { return test::countLinesStartingWith(console_, prefix) > 0; }, seconds);
    }

    static std::string feedWith(const std::string& img) {
        const ordered_json md{{"l2", "s1"},
                              {"img", img},
                              {"url", "https://shop.example/p"},
                              {"cpm_t", {url("/t/imp")}},
                              {"cpv_t", {url("/t/view")}}};
        return ordered_json{{"items", {{{"w", 320}, {"h", 50}, {"md", md}}}}}.dump();
    }

    // A small banner on a 390 x 844 screen at scale 3, loading the creative at the path.
    std::shared_ptr<BannerView> loadBanner(const std::string& creativePath) {
        server().on("GET", kFeedPath, LoopbackReply::json(200, feedWith(url(creativePath))));
        auto banner = BannerView::make(BannerSize::small, "Mobile_Banner", false, delegate_);
        host_->addSubview(banner);
        banner->loadAd();
        return banner;
    }

    test::DeviceScope device_;
    test::TempAppGroup group_;
    ConsoleCapture console_;
    std::shared_ptr<RecordingBannerDelegate> delegate_ = std::make_shared<RecordingBannerDelegate>();
    std::shared_ptr<ui::View> host_ = std::make_shared<ui::View>(ui::Rect(0, 0, 390, 844));
};

// ---- pixels sized to the ad -----------------------------------------------------------------

TEST_F(CreativeTest, ABannerShowsACreativeUpToTwiceItsPixelsEachWayAndRefusesOneAbove) {
    struct Case {
        const char* path;
        bool shown;
    };
    for (const Case& c : {Case{"/cr/edge.png", true}, Case{"/cr/over.png", false}, Case{"/cr/bomb.png", false}}) {
        SCOPED_TRACE(c.path);
        server().clearRequests();
        delegate_ = std::make_shared<RecordingBannerDelegate>();
        auto banner = loadBanner(c.path);
        if (c.shown) {
            ASSERT_TRUE(waitFor([&] { return !banner->isHidden(); }));
            EXPECT_EQ(banner->imageView()->image()->width(), 1920);
            ASSERT_TRUE(waitFor([] { return saw("/t/view"); }));
            banner->removeFromSuperview();
            continue;
        }
        ASSERT_TRUE(waitForRefusal(c.path)) << console_.text();
        EXPECT_TRUE(banner->isHidden());
        EXPECT_EQ(banner->imageView()->image(), nullptr);
        EXPECT_EQ(delegate_->names(), std::vector<std::string>{"receive"});
        EXPECT_FALSE(saw("/t/view"));
        banner->removeFromSuperview();
    }
}

TEST_F(CreativeTest, NativeMediaRefusesACreativeOfMorePixelsThanTheScreenShows) {
    const auto before = ui::Image::solid(9, 9, ui::Color::redColor());
    auto media = std::make_shared<NativeMediaView>();
    media->setImage(before);
    media->loadMediaFrom(url("/cr/bomb.png"));
    ASSERT_TRUE(waitForRefusal("/cr/bomb.png")) << console_.text();
    EXPECT_EQ(media->image(), before);
}

TEST_F(CreativeTest, TheInterstitialRefusesACreativeOfMorePixelsThanTheScreenShows) {
    server().on("GET", kFeedPath, LoopbackReply::json(200, feedWith(url("/cr/bomb.png"))));
    auto ad = InterstitialAD::make("Mobile_Interstitial");
    auto screen = std::static_pointer_cast<InterstitialController>(ad->interstitialController());
    ASSERT_TRUE(waitForRefusal("/cr/bomb.png")) << console_.text();
    ASSERT_TRUE(screen->iti());
    EXPECT_EQ(screen->iti()->imageView()->image(), nullptr);
}

// In a child whose address space can grow by 160 MB only: an 8000 x 8000 creative (256 MB once
// decoded) given to a banner and to the app-open ad is refused from its header, so the child never
// asks for its pixels.
TEST(CreativeMemoryTest, ACreativeFarAboveItsAdIsRefusedBeforeItsPixelsAreAllocated) {
#ifdef NORVIA_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#else
    const std::string bomb = test::zeroPng(8000, 8000);
    ASSERT_LT(bomb.size(), 64u * 1024);
    const int code = test::inChildWithAddressSpaceHeadroom(160u << 20, [&bomb] {
        auto host = std::make_shared<ui::View>(ui::Rect(0, 0, 390, 844));
        auto banner = BannerView::make(BannerSize::small, "Mobile_Banner", false);
        host->addSubview(banner);
        TavoObject ad;
        Md md;
        md.l2 = "s1";
        md.img = "https://cdn.example/bomb.png";
        Item item;
        item.md = md;
        ad.items = std::vector<Item>{item};
        BannerViewAccess::CreativeLoader loader{
            [&bomb](const platform::URL&, std::function<void(std::optional<std::string>)> done) { done(bomb); },
            nullptr};
        BannerViewAccess::showAd(*banner, ad, loader);
        dispatch::RunLoop::main().drain();
        if (!banner->isHidden() || banner->imageView()->image()) return 1;
        if (AppOpenAdAccess::decodeCreative(bomb)) return 2;
        return 0;
    });
    EXPECT_EQ(code, 0);
#endif
}

// ---- fetched off the main queue -------------------------------------------------------------

TEST_F(CreativeTest, TheMainQueueRunsWhileABannersCreativeDripsInAndTheOrderStaysTheSame) {
    auto banner = loadBanner("/cr/drip.png");
    ASSERT_TRUE(waitFor([] { return saw("/cr/drip.png"); }));
    bool ran = false;
    dispatch::Queue::main()->async([&ran] { ran = true; });
    ASSERT_TRUE(waitFor([&ran] { return ran; }, 2.0));
    EXPECT_TRUE(banner->isHidden()) << "the creative is still on its way";
    EXPECT_FALSE(saw("/t/view"));

    ASSERT_TRUE(waitFor([&] { return !banner->isHidden(); }));
    ASSERT_TRUE(waitFor([] { return saw("/t/view"); }));
    EXPECT_EQ(delegate_->names(), std::vector<std::string>{"receive"});
    EXPECT_TRUE(delegate_->calls()[0].onMain);
    EXPECT_EQ(banner->imageView()->image()->width(), 4);
    std::vector<std::string> paths;
    for (const auto& r : server().requests()) paths.push_back(r.path);
    const auto at = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
    EXPECT_LT(at(kFeedPath), at("/cr/drip.png"));
    EXPECT_LT(at("/cr/drip.png"), at("/t/view"));
    EXPECT_LT(at("/t/imp"), at("/t/view"));
}

TEST_F(CreativeTest, ABannerCreativeNotInWithinTheRequestsTimeOutLeavesTheBannerHidden) {
    CreativeTimeoutScope timeout(0.5);
    for (const char* path : {"/cr/never.png", "/cr/long-drip.png"}) {
        SCOPED_TRACE(path);
        server().clearRequests();
        delegate_ = std::make_shared<RecordingBannerDelegate>();
        auto banner = loadBanner(path);
        ASSERT_TRUE(waitForRefusal(path)) << console_.text();
        EXPECT_TRUE(console_.contains("The request timed out.")) << console_.text();
        EXPECT_TRUE(banner->isHidden());
        EXPECT_EQ(delegate_->names(), std::vector<std::string>{"receive"});
        EXPECT_FALSE(saw("/t/view"));
        banner->removeFromSuperview();
    }
}

TEST_F(CreativeTest, NativeMediaLoadsOffTheCallersThreadAndALaterLoadWins) {
    auto media = std::make_shared<NativeMediaView>();
    media->loadMediaFrom(url("/cr/drip.png"));
    EXPECT_EQ(media->image(), nullptr) << "the call does not wait for the creative";
    bool ran = false;
    dispatch::Queue::main()->async([&ran] { ran = true; });
    ASSERT_TRUE(waitFor([&ran] { return ran; }, 2.0));
    EXPECT_EQ(media->image(), nullptr);
    ASSERT_TRUE(waitFor([&] { return media->image() != nullptr; }));
    EXPECT_EQ(media->image()->width(), 4);

    // A load superseded by a later one never shows, though it comes in first.
    auto other = std::make_shared<NativeMediaView>();
    other->loadMediaFrom(url("/cr/edge.png"));
    other->loadMediaFrom(url("/cr/late.png"));
    bool staleShown = false;
    ASSERT_TRUE(waitFor([&] {
        auto image = other->image();
        staleShown |= image && image->width() == 1920;
        return image && image->width() == 4;
    }));
    EXPECT_FALSE(staleShown);
}

TEST_F(CreativeTest, AnInterstitialCreativeNotInWithinTheRequestsTimeOutIsReportedAndTheImageAreaStaysBlack) {
    CreativeTimeoutScope timeout(0.5);
    server().on("GET", kFeedPath, LoopbackReply::json(200, feedWith(url("/cr/long-drip.png"))));
    auto ad = InterstitialAD::make("Mobile_Interstitial");
    auto screen = std::static_pointer_cast<InterstitialController>(ad->interstitialController());
    ASSERT_TRUE(waitFor([&] { return console_.contains("The request timed out. ERROREEERR"); }, 5.0))
        << console_.text();
    ASSERT_TRUE(screen->iti());
    EXPECT_EQ(screen->iti()->imageView()->image(), nullptr);
}

}  // namespace
}  // namespace norvia
