// Ad creatives from a hostile or slow host: a creative, still or GIF, is refused before decoding when
// it has more pixels than its ad can show at the screen's scale, it is fetched off the main queue
// (which keeps running while the host stalls or drips), one that does not arrive within the request's
// time-out takes the failure road, one held in its decoding holds no other, and a GIF's still is in
// the GIF budget from its decoding. Against the loopback feed, for the banner, the native media view
// and the interstitial; the app-open ad's rows are in appopen_sequence_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AdFeed.h"
#include "BannerTestSupport.h"
#include "ConsoleCapture.h"
#include "ConsoleLines.h"
#include "CreativeFixtures.h"
#include "Eventually.h"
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

using test::kFeedPath;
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

// The shared GIF manager's memory limit for one test.
struct GifLimitScope {
    explicit GifLimitScope(std::size_t bytes) { ui::GifManager::shared()->setMemoryLimit(bytes); }
    ~GifLimitScope() { ui::GifManager::shared()->setMemoryLimit(ui::GifManager::DefaultMemoryLimit); }
};

// Holds the decoding of the creative at one URL at its start until release(), on the thread that
// decodes it.
class DecodeHold {
public:
    explicit DecodeHold(std::string url) : state_(std::make_shared<State>()) {
        state_->url = std::move(url);
        setCreativeDecodeGateForTesting([s = state_](const std::string& decoded) {
            if (decoded != s->url) return;
            std::unique_lock<std::mutex> lk(s->m);
            s->held = true;
            s->cv.wait(lk, [&] { return s->open; });
        });
    }
    ~DecodeHold() {
        release();
        setCreativeDecodeGateForTesting(nullptr);
    }
    bool held() const {
        std::lock_guard<std::mutex> lk(state_->m);
        return state_->held;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lk(state_->m);
            state_->open = true;
        }
        state_->cv.notify_all();
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::string url;
        bool held = false, open = false;
    };
    std::shared_ptr<State> state_;
};

bool hasLoader(const ui::ImageView& view) {
    for (const auto& v : view.subviews())
        if (std::dynamic_pointer_cast<ui::ActivityIndicator>(v)) return true;
    return false;
}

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
        // A 320 x 50 banner is 960 x 150 pixels at the densest scale (3); with a quarter more each way
        // a creative may have 1200 x 188 of them: 225,600.
        server().on("GET", "/cr/edge.png", LoopbackReply::text(200, test::zeroPng(1200, 188), "image/png"));
        server().on("GET", "/cr/over.png", LoopbackReply::text(200, test::zeroPng(1200, 189), "image/png"));
        server().on("GET", "/cr/edge.gif", LoopbackReply::text(200, test::gifWithScreen(1200, 188), "image/gif"));
        // An 85-byte GIF of 4096 x 3072 canvases: 21.8 times what a banner may show, 55.8 times what it
        // shows, and all of the GIF budget.
        server().on("GET", "/cr/huge.gif", LoopbackReply::text(200, test::gifWithScreen(4096, 3072), "image/gif"));
        // More than a full screen may show (1170 x 2532 at scale 3, a quarter more each way).
        server().on("GET", "/cr/bomb.png", LoopbackReply::text(200, test::zeroPng(4000, 4000), "image/png"));
        server().on("GET", "/cr/small.png", LoopbackReply::text(200, smallPng(), "image/png"));
        server().on("GET", "/cr/held.png", LoopbackReply::text(200, smallPng(), "image/png"));
        server().on("GET", "/cr/held.gif", LoopbackReply::text(200, test::gifWithScreen(8, 4), "image/gif"));
        // GIF data behind a URL that does not end in "gif": shown as a still.
        server().on("GET", "/cr/anim.png", LoopbackReply::text(200, test::gifWithScreen(200, 100), "image/png"));
        server().on("GET", "/cr/drip.png", dripping(smallPng()));
        server().on("GET", "/cr/late.png", LoopbackReply::text(200, smallPng(), "image/png").after(0.5));
        server().on("GET", "/cr/never.png", LoopbackReply::stalled(60));
        server().on("GET", "/cr/long-drip.png", dripping(std::string(2000, 'x')));
        server().on("GET", "/cr/long-drip.gif", dripping(test::gifWithScreen(8, 4) + std::string(2000, '\0')));
        for (const char* path : {"/t/imp", "/t/view"}) server().on("GET", path, LoopbackReply::empty(204));
    }
    void TearDown() override {
        EXPECT_TRUE(test::waitForNetworkQuiet());
        // A frame still being composited ahead holds its GIF (and its canvas) until it is done.
        EXPECT_TRUE(waitFor([] { return ui::GifManager::shared()->decodesInFlight() == 0; }));
        dispatch::RunLoop::main().drain();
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

TEST_F(CreativeTest, ABannerShowsACreativeUpToAQuarterMoreThanItsPixelsEachWayAndRefusesOneAbove) {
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
            EXPECT_EQ(banner->imageView()->image()->width(), 1200);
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
        ConsoleCapture console;
        BannerViewAccess::showAd(*banner, ad, loader);
        // Refused on its decoding thread.
        if (!dispatch::RunLoop::main().runUntil([&] { return console.contains(kRefusedPrefix); }, 30.0)) return 3;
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
        staleShown |= image && image->width() == 1200;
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

// ---- GIFs sized to their ad ---------------------------------------------------------------------

// The GIF road of the banner and of native media takes the still road's limit: a GIF of more pixels
// than its ad may show is never decoded (nothing of it is counted in the GIF budget), its line is
// printed, its loader goes and the view keeps what it showed; one within the limit plays.
TEST_F(CreativeTest, AGifCreativeOfMorePixelsThanItsAdShowsIsNeverDecoded) {
    auto manager = ui::GifManager::shared();
    struct Case {
        const char* name;
        const char* path;
        bool banner;
        bool plays;
    };
    for (const Case& c : {Case{"banner, at its limit", "/cr/edge.gif", true, true},
                          Case{"banner, over it", "/cr/huge.gif", true, false},
                          Case{"native media, over the screen's", "/cr/huge.gif", false, false}}) {
        SCOPED_TRACE(c.name);
        console_.clear();
        // What the case before held goes once its last frame composited ahead is done.
        ASSERT_TRUE(waitFor([&] { return manager->heldBytes() == 0; }));
        manager->resetPeakBytesForTesting();
        std::shared_ptr<BannerView> banner;
        std::shared_ptr<ui::ImageView> view;
        const auto before = ui::Image::solid(3, 3, ui::Color::redColor());
        if (c.banner) {
            banner = loadBanner(c.path);
            ASSERT_TRUE(waitFor([&] { return saw(kFeedPath) && !banner->isHidden(); }));
            view = banner->imageView();
        } else {
            auto media = std::make_shared<NativeMediaView>();
            media->setImage(before);
            media->loadMediaFrom(url(c.path));
            view = media;
        }
        if (c.plays) {
            ASSERT_TRUE(waitFor([&] { return manager->isAnimating(*view); }));
            EXPECT_EQ(view->image()->width(), 1200);
        } else {
            ASSERT_TRUE(waitForRefusal(c.path)) << console_.text();
            EXPECT_TRUE(console_.contains(url(c.path) + " (4096 x 3072 pixels, more than the")) << console_.text();
            ASSERT_TRUE(waitFor([&] { return !hasLoader(*view); }));
            EXPECT_EQ(view->image(), c.banner ? nullptr : before);
            EXPECT_FALSE(manager->containsImageView(*view));
            EXPECT_EQ(manager->peakBytes(), 0u) << "nothing of it was ever counted";
        }
        manager->deleteImageView(*view);
        view->setImage(nullptr);
        if (banner) banner->removeFromSuperview();
    }
}

// ---- the GIF road's time-out --------------------------------------------------------------------

TEST_F(CreativeTest, AGifCreativeNotInWithinTheRequestsTimeOutIsRefusedWithItsLine) {
    CreativeTimeoutScope timeout(0.5);
    for (bool banner : {true, false}) {
        SCOPED_TRACE(banner ? "banner" : "native media");
        console_.clear();
        std::shared_ptr<BannerView> ad;
        std::shared_ptr<ui::ImageView> view;
        if (banner) {
            ad = loadBanner("/cr/long-drip.gif");
            ASSERT_TRUE(waitFor([] { return saw("/cr/long-drip.gif"); }));
            view = ad->imageView();
        } else {
            auto media = std::make_shared<NativeMediaView>();
            media->loadMediaFrom(url("/cr/long-drip.gif"));
            view = media;
        }
        ASSERT_TRUE(waitForRefusal("/cr/long-drip.gif")) << console_.text();
        EXPECT_TRUE(test::countLinesStartingWith(console_, kRefusedPrefix + url("/cr/long-drip.gif") + " (") == 1 &&
                    console_.contains("The request timed out."))
            << console_.text();
        ASSERT_TRUE(waitFor([&] { return !hasLoader(*view); }));
        EXPECT_EQ(view->image(), nullptr);
        EXPECT_FALSE(ui::GifManager::shared()->containsImageView(*view));
        if (ad) ad->removeFromSuperview();
    }
}

// ---- one creative's decoding holds no other -----------------------------------------------------

// While one ad's creative is held in its decoding (on its own thread), another ad's creative comes
// in, is decoded and shown; the held one follows once it is let go.
TEST_F(CreativeTest, ACreativeHeldInItsDecodingHoldsNoOtherAdsCreative) {
    struct Held {
        std::function<bool()> shown;
        std::function<void()> end;  // lets go of the ad
    };
    auto banner = [this](const char* path, bool gif) {
        auto ad = loadBanner(path);
        auto view = ad->imageView();
        return Held{[ad, view, gif] { return gif ? ui::GifManager::shared()->isAnimating(*view) : !ad->isHidden(); },
                    [ad, view] {
                        ui::GifManager::shared()->deleteImageView(*view);
                        ad->removeFromSuperview();
                    }};
    };
    struct Case {
        const char* name;
        const char* path;
        std::function<Held()> start;
    };
    const std::vector<Case> cases = {
        {"banner still", "/cr/held.png", [&] { return banner("/cr/held.png", false); }},
        {"banner GIF", "/cr/held.gif", [&] { return banner("/cr/held.gif", true); }},
        {"native media", "/cr/held.png",
         [] {
             auto media = std::make_shared<NativeMediaView>();
             media->loadMediaFrom(url("/cr/held.png"));
             return Held{[media] { return media->image() != nullptr; }, [media] { media->setImage(nullptr); }};
         }},
        {"app-open ad", "/cr/held.png",
         [] {
             auto image = std::make_shared<std::shared_ptr<ui::Image>>();
             AppOpenAdAccess::getImageFrom(*platform::URL::make(url("/cr/held.png")),
                                           [image](std::shared_ptr<ui::Image> decoded) { *image = decoded; });
             return Held{[image] { return *image != nullptr; }, [image] { image->reset(); }};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodeHold hold(url(c.path));
        Held first = c.start();
        ASSERT_TRUE(waitFor([&] { return hold.held(); }));

        auto other = std::make_shared<NativeMediaView>();
        other->loadMediaFrom(url("/cr/small.png"));
        ASSERT_TRUE(waitFor([&] { return other->image() != nullptr; }));
        EXPECT_FALSE(first.shown()) << "still held";

        hold.release();
        EXPECT_TRUE(waitFor(first.shown));
        first.end();
    }
}

// ---- GIF stills in the GIF budget ---------------------------------------------------------------

// GIF data behind URLs that do not end in "gif" is shown as a still, and still counted in the GIF
// budget for as long as it is shown: with room for two such stills, a third is never decoded.
TEST_F(CreativeTest, GifStillsOfNativeMediaAreCountedInTheGifBudgetAndOneWithoutRoomIsNotDecoded) {
    auto manager = ui::GifManager::shared();
    const std::size_t still = 200u * 100 * 4;
    ASSERT_EQ(manager->heldBytes(), 0u);
    GifLimitScope limit(2 * still + still / 2);
    manager->resetPeakBytesForTesting();
    std::vector<std::shared_ptr<NativeMediaView>> views;
    for (int i = 0; i < 3; ++i) {
        views.push_back(std::make_shared<NativeMediaView>());
        views.back()->loadMediaFrom(url("/cr/anim.png"));
    }
    const std::string refused = kRefusedPrefix + url("/cr/anim.png") + " (no room for its canvas";
    auto shown = [&] {
        return std::count_if(views.begin(), views.end(), [](const auto& v) { return v->image() != nullptr; });
    };
    ASSERT_TRUE(waitFor([&] { return shown() == 2 && test::countLinesStartingWith(console_, refused) == 1; }))
        << console_.text();
    for (const auto& v : views)
        if (v->image()) {
            EXPECT_TRUE(std::dynamic_pointer_cast<ui::GifImage>(v->image()));
            EXPECT_FALSE(manager->containsImageView(*v)) << "shown as a still, not played";
        }
    EXPECT_EQ(manager->heldBytes(), 2 * still);
    EXPECT_LE(manager->peakBytes(), manager->memoryLimit());
    views.clear();
    EXPECT_EQ(manager->heldBytes(), 0u);
}

}  // namespace
}  // namespace norvia
