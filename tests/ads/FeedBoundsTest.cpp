// Hostile feed replies against every feed-fed format: a tracker suffix that would blow up its URL,
// a reply of very many items, and screen sizes that are no numbers. Where the fault was memory
// without bound, the road runs in a child process whose address space is capped.
#include <gtest/gtest.h>
#include <malloc.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AdFeed.h"
#include "AddressSpaceCap.h"
#include "BannerTestSupport.h"
#include "ChildChecks.h"
#include "CompletionWaiter.h"
#include "ConsoleCapture.h"
#include "LoopbackServer.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaVaask/BannerView.h"
#include "NorviaVaask/InterstitialAd.h"
#include "NorviaVaask/NativeAd.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "TempAppGroup.h"
#include "ads/AppOpenAdAccess.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "model/AdFeedRecords.h"

namespace norvia {
namespace {

namespace ui = platform::ui;
namespace dispatch = platform::dispatch;
using test::AdFeed;
using test::ConsoleCapture;
using test::LoopbackReply;

using test::kFeedPath;
// Far below what the faults took (hundreds of GB for the URL, GBs for the items), well above what a
// sound road needs under any sanitizer (whose quarantine keeps freed memory mapped).
constexpr std::size_t kHeadroom = 768u << 20;

enum class Format { native, banner, interstitial, appOpen };
std::string formatName(Format format) {
    const char* names[] = {"native", "banner", "interstitial", "appOpen"};
    return names[static_cast<int>(format)];
}

// Starts the format's load; what it returns keeps the ad alive.
std::shared_ptr<void> startLoad(Format format) {
    switch (format) {
        case Format::native: {
            auto loader = NorviaAdLoader::make(nullptr, NativeAdSize::fullScreen);
            loader->loadAd(nullptr);
            return loader;
        }
        case Format::banner: {
            auto host = std::make_shared<ui::View>(ui::Rect(0, 0, 390, 844));
            auto banner = BannerView::make(BannerSize::small, "Mobile_Banner", true, {});
            host->addSubview(banner);
            banner->loadAd();
            return host;
        }
        case Format::interstitial: return InterstitialAD::make("Mobile_Interstitial");
        case Format::appOpen: {
            auto ad = AppOpenAdAccess::make();
            ad->loadAppOpenAd("P1");
            return ad;
        }
    }
    return nullptr;
}

// What a death-test child sets up for itself: the feed (the program's environment leaves children
// alone), the host's publisher id and the ad switch.
struct ChildBackEnd {
    AdFeed feed;
    test::TempAppGroup group;
    ChildBackEnd() {
        group.setHostInfo({{"NorviaVaaskTrackID", platform::PlistValue("pub-7")}});
        NorviaState::setConfig(NorviaBuilder("key").tavo().build());
        feed.server.on("GET", "/t/*", LoopbackReply::empty(204));
    }
    bool sawPath(const std::string& path) const {
        for (const auto& r : feed.server.requests())
            if (r.path == path) return true;
        return false;
    }
    // Sends an ordinary tracker and waits until it has arrived: whatever the road sent before it
    // has been started by then.
    bool sentinelArrives() {
        NorviaState::norviaRequest()->sendTracker(feed.server.url("/t/sentinel"), std::string("s"), nullptr);
        return dispatch::RunLoop::main().runUntil([&] { return sawPath("/t/sentinel"); }, 20.0);
    }
};

// 400,000 tags in the impression tracker and a 2 MiB suffix: 4.2 MB of ad, 839 GB of URL.
std::string hugeSuffixAd(const test::LoopbackServer& server) {
    std::string tracker = server.url("/t/imp?x=");
    for (int i = 0; i < 400000; ++i) tracker += "${l2}";
    return R"({"items":[{"md":{"l2":")" + std::string(2u << 20, 's') + R"(","cpm_t":[")" + tracker + R"("]}}]})";
}

// Exit codes of the child: 0 when the road refused the tracker with its line and sent nothing.
int hugeSuffixRoad(Format format) {
    if (!test::capAddressSpace(kHeadroom)) return 2;
    ChildBackEnd backEnd;
    if (!backEnd.feed.installed) return 3;
    backEnd.feed.server.on("GET", kFeedPath, LoopbackReply::json(200, hugeSuffixAd(backEnd.feed.server)));
    ConsoleCapture console;
    auto ad = startLoad(format);
    const std::string line = "longer than " + std::to_string(kMaxAdURLLength);
    if (!dispatch::RunLoop::main().runUntil([&] { return console.contains(line); }, 60.0)) return 4;
    if (!backEnd.sentinelArrives()) return 5;
    return backEnd.sawPath("/t/imp") ? 6 : 0;
}

class HugeSuffix : public ::testing::TestWithParam<Format> {};

TEST_P(HugeSuffix, ImpressionIsRefusedWithALineAndNothingIsBuilt) {
    test::ReexecutedDeathTests reexecuted;  // the child runs the test binary again
    EXPECT_EXIT(std::_Exit(hugeSuffixRoad(GetParam())), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(EveryFeedFormat, HugeSuffix,
                         ::testing::Values(Format::native, Format::banner, Format::interstitial, Format::appOpen),
                         [](const auto& info) { return formatName(info.param); });

// How long a child waits for the ad of a 16 MiB reply. Reading that much JSON is some 10 s under
// ThreadSanitizer on an idle machine (nlohmann's own reading is most of it) and several times that at
// full parallelism beside other work; the whole test, the impression's wait after it included, must
// still end within ctest's 120 s.
constexpr double kBulkyReplyWait = 90;

// The hostile replies are millions of pieces: appended one at a time they would cost more than the
// road they test under a sanitizer, so a piece repeated is appended a run at a time. Appends pieces
// while the text is more than `room` bytes short of `size`, as appending them one by one would.
void appendRepeated(std::string& text, std::string_view piece, std::size_t size, std::size_t room) {
    std::string run;
    for (int i = 0; i < 4096; ++i) run += piece;
    while (text.size() + run.size() + room < size) text += run;
    while (text.size() + room < size) text += piece;
}

// The number in decimal, without a string made of it.
void appendNumber(std::string& text, std::size_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text.append(digits, end);
}

// A reply of 16 MB of empty items (5.6 million) behind one real ad: the native loader tells its
// delegate of the ad with the first few items and sends its impression, within a small multiple
// of the reply's size.
class KeptAd : public NorviaAdLoaderDelegate {
public:
    void adLoader(NorviaAdLoader&, const std::string&) override { failed = true; }
    void adLoaderDidFinishLoading(NorviaAdLoader&, std::shared_ptr<const TavoObject> ad) override { this->ad = ad; }
    std::shared_ptr<const TavoObject> ad;
    bool failed = false;
};

int manyItemsRoad() {
    if (!test::capAddressSpace(kHeadroom)) return 2;
    ChildBackEnd backEnd;
    if (!backEnd.feed.installed) return 3;
    std::string reply = R"({"items":[{"md":{"l2":"s","cpm_t":[")" + backEnd.feed.server.url("/t/imp") + R"("]}})";
    reply.reserve(16u << 20);
    appendRepeated(reply, ",{}", 16u << 20, 8);
    reply += "]}";
    backEnd.feed.server.on("GET", kFeedPath, LoopbackReply::json(200, std::move(reply)));
    auto delegate = std::make_shared<KeptAd>();
    auto loader = NorviaAdLoader::make(nullptr, NativeAdSize::fullScreen);
    loader->setDelegate(delegate);
    loader->loadAd(nullptr);
    if (!dispatch::RunLoop::main().runUntil([&] { return delegate->ad || delegate->failed; }, kBulkyReplyWait))
        return 4;
    if (!delegate->ad || !delegate->ad->items) return 5;
    if (delegate->ad->items->size() != kKeptFeedItems || delegate->ad->items->front().md->l2 != "s") return 6;
    return dispatch::RunLoop::main().runUntil([&] { return backEnd.sawPath("/t/imp"); }, 20.0) ? 0 : 7;
}

TEST(ManyItems, NativeLoaderKeepsTheFirstItemsAndSendsTheImpression) {
    test::ReexecutedDeathTests reexecuted;  // the child runs the test binary again
    EXPECT_EXIT(std::_Exit(manyItemsRoad()), ::testing::ExitedWithCode(0), "");
}

// A 16 MB reply whose one ad carries the bulk itself: millions of empty impression URLs, millions
// of members no record knows, or 16 MB of real impression URLs. The native loader keeps the ad
// with the first URLs of its lists, sends the first impression, and takes a small multiple of the
// reply's size. The cap is on address space, much of which the child's threads reserve (stacks,
// and an allocator arena each unless told otherwise: the child keeps to one); the 40-fold reading of
// the empty URLs alone took 650 MB. Sanitizers keep freed memory mapped, so there the cap is the
// looser one.
enum class BulkyAd { emptyTrackers, unknownMembers, realTrackers };
std::string bulkyAdName(BulkyAd shape) {
    const char* names[] = {"emptyTrackers", "unknownMembers", "realTrackers"};
    return names[static_cast<int>(shape)];
}

#ifdef NORVIA_SANITIZED
constexpr std::size_t kReplyHeadroom = kHeadroom;
#else
constexpr std::size_t kReplyHeadroom = 384u << 20;
#endif

std::string bulkyAdReply(BulkyAd shape, const std::string& impression) {
    constexpr std::size_t kSize = 16u << 20;
    std::string reply = R"({"items":[{"md":{"l2":"s","cpm_t":[")" + impression + '"';
    reply.reserve(kSize + 64);
    if (shape == BulkyAd::emptyTrackers) appendRepeated(reply, R"(,"")", kSize, 64);
    for (std::size_t n = 0; shape == BulkyAd::realTrackers && reply.size() + 64 < kSize; ++n) {
        reply += R"(,"https://track.example/imp?c=123&n=)";
        appendNumber(reply, n);
        reply += '"';
    }
    reply += "]";
    for (std::size_t n = 0; shape == BulkyAd::unknownMembers && reply.size() + 64 < kSize; ++n) {
        reply += R"(,"u)";
        appendNumber(reply, n);
        reply += R"(":[0])";
    }
    reply += R"(,"cpc_t":["c"]}}],"session_id":"x"})";
    return reply;
}

int bulkyAdRoad(BulkyAd shape) {
#ifdef __GLIBC__
    ::mallopt(M_ARENA_MAX, 1);
#endif
    ChildBackEnd backEnd;
    if (!backEnd.feed.installed) return 3;
    std::string reply = bulkyAdReply(shape, backEnd.feed.server.url("/t/imp?${l2}"));
    backEnd.feed.server.on("GET", kFeedPath, LoopbackReply::json(200, std::move(reply)));
    auto delegate = std::make_shared<KeptAd>();
    auto loader = NorviaAdLoader::make(nullptr, NativeAdSize::fullScreen);
    loader->setDelegate(delegate);
    if (!test::capAddressSpace(kReplyHeadroom)) return 2;
    loader->loadAd(nullptr);
    if (!dispatch::RunLoop::main().runUntil([&] { return delegate->ad || delegate->failed; }, kBulkyReplyWait))
        return 4;
    if (!delegate->ad || !delegate->ad->items || delegate->ad->items->size() != 1) return 5;
    const Md& md = *delegate->ad->items->front().md;
    if (!md.cpmT || md.cpmT->empty() || md.cpmT->size() > kKeptFeedItems) return 6;
    if (md.cpcT != std::vector<std::string>{"c"} || delegate->ad->sessionID != "x") return 7;
    return dispatch::RunLoop::main().runUntil([&] { return backEnd.sawPath("/t/imp"); }, 20.0) ? 0 : 8;
}

class BulkyAdReply : public ::testing::TestWithParam<BulkyAd> {};

TEST_P(BulkyAdReply, NativeLoaderKeepsTheAdWithinASmallMultipleOfTheReply) {
    test::ReexecutedDeathTests reexecuted;  // the child runs the test binary again
    EXPECT_EXIT(std::_Exit(bulkyAdRoad(GetParam())), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(EveryShape, BulkyAdReply,
                         ::testing::Values(BulkyAd::emptyTrackers, BulkyAd::unknownMembers, BulkyAd::realTrackers),
                         [](const auto& info) { return bulkyAdName(info.param); });

// The banner asks the feed for the screen and its own frame in whole points: sides that are no
// numbers or beyond what the sizes carry count as 0, as in the other formats.
TEST(BannerSizes, SidesThatAreNoWholePointsAskForZero) {
    ASSERT_TRUE(AdFeed::current() && AdFeed::current()->installed) << "no test SDK bundle";
    auto& server = AdFeed::current()->server;
    test::DeviceScope device;
    test::TempAppGroup group;
    group.setHostInfo({{"NorviaVaaskTrackID", platform::PlistValue("pub-7")}});
    NorviaState::resetForTesting();
    NorviaState::setConfig(NorviaBuilder("key").tavo().build());
    server.on("GET", kFeedPath, LoopbackReply::empty(404));
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        ui::Rect screen, frame;
        const char* sr;
        const char* ad;
    };
    const Case cases[] = {
        {ui::Rect(0, 0, 375.9, 812.4), ui::Rect(0, 0, 320.7, 50.2), "375x812", "320x50"},
        {ui::Rect(0, 0, nan, 1e12), ui::Rect(0, 0, -1e12, inf), "0x0", "0x0"},
        {ui::Rect(0, 0, -inf, 3e9), ui::Rect(0, 0, nan, -2.5), "0x0", "0x-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sr);
        server.clearRequests();
        ui::Screen::main().setBounds(c.screen);
        // A banner of its own frame, in no superview: the frame stays as the host set it.
        auto banner = BannerView::make(c.frame);
        banner->loadAd();
        ASSERT_TRUE(server.waitForRequests(1));
        const auto request = server.requests()[0];
        EXPECT_EQ(request.queryValue("sr"), c.sr);
        EXPECT_EQ(request.queryValue("awh"), c.ad);
        dispatch::RunLoop::main().drain();
    }
    NorviaState::resetForTesting();
}

// The landing page of a tap: the same 839 GB, refused with the same line and never opened.
enum class Tapped { banner, nativeView };

int hugeLandingRoad(Tapped tapped) {
    if (!test::capAddressSpace(kHeadroom)) return 2;
    ChildBackEnd backEnd;
    if (!backEnd.feed.installed) return 3;
    std::string landing = backEnd.feed.server.url("/land?x=");
    for (int i = 0; i < 400000; ++i) landing += "${l2}";
    backEnd.feed.addScreenAdRoutes();
    const std::string ad = R"({"items":[{"md":{"l2":")" + std::string(2u << 20, 's') + R"(","img":")" +
                           backEnd.feed.server.url(AdFeed::kScreenCreative) + R"(","url":")" + landing +
                           R"(","cpc_t":[")" + backEnd.feed.server.url("/t/click") + R"("]}}]})";
    ConsoleCapture console;
    std::shared_ptr<void> keep;
    std::shared_ptr<ui::View> tapTarget;
    if (tapped == Tapped::banner) {
        backEnd.feed.server.on("GET", kFeedPath, LoopbackReply::json(200, ad));
        auto host = std::make_shared<ui::View>(ui::Rect(0, 0, 390, 844));
        auto banner = BannerView::make(BannerSize::small, "Mobile_Banner", true, {});
        host->addSubview(banner);
        banner->loadAd();
        if (!dispatch::RunLoop::main().runUntil([&] { return !banner->isHidden(); }, 20.0)) return 4;
        keep = host;
        tapTarget = banner->imageView();
    } else {
        auto record = TavoObject::decode(ad);
        if (!record) return 4;
        auto view = NativeAdView::make();
        view->setNativeAd(std::make_shared<const TavoObject>(std::move(*record)));
        auto superview = std::make_shared<ui::View>();
        superview->addSubview(view->actionView());
        keep = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(superview, view);
        tapTarget = view->actionView();
    }
    dispatch::RunLoop::main().drain();
    if (!ui::tap(tapTarget)) return 5;
    const std::string line = "longer than " + std::to_string(kMaxAdURLLength);
    if (!dispatch::RunLoop::main().runUntil([&] { return console.contains(line); }, 60.0)) return 6;
    // The click tracker still goes; the page does not open.
    if (!dispatch::RunLoop::main().runUntil([&] { return backEnd.sawPath("/t/click"); }, 20.0)) return 7;
    dispatch::RunLoop::main().drain();
    return ui::Application::shared().openedURLs().empty() ? 0 : 8;
}

class HugeLanding : public ::testing::TestWithParam<Tapped> {};

TEST_P(HugeLanding, PageIsNotOpenedAndNothingIsBuilt) {
    test::ReexecutedDeathTests reexecuted;  // the child runs the test binary again
    EXPECT_EXIT(std::_Exit(hugeLandingRoad(GetParam())), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(EveryTap, HugeLanding, ::testing::Values(Tapped::banner, Tapped::nativeView),
                         [](const auto& info) { return info.param == Tapped::banner ? "banner" : "nativeView"; });

}  // namespace
}  // namespace norvia
