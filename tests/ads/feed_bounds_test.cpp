// Hostile feed replies against every feed-fed format: a tracker suffix that would blow up its URL,
// a reply of very many items, and screen sizes that are no numbers. Where the fault was memory
// without bound, the road runs in a child process whose address space is capped.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AdFeed.h"
#include "AddressSpaceCap.h"
#include "BannerTestSupport.h"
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
#include "model/RecordsAds.h"

namespace norvia {
namespace {

namespace ui = platform::ui;
namespace dispatch = platform::dispatch;
using test::AdFeed;
using test::ConsoleCapture;
using test::LoopbackReply;

constexpr const char* kFeedPath = "/v1/display/pub-7";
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
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no forked threads
    EXPECT_EXIT(std::_Exit(hugeSuffixRoad(GetParam())), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

INSTANTIATE_TEST_SUITE_P(EveryFeedFormat, HugeSuffix,
                         ::testing::Values(Format::native, Format::banner, Format::interstitial, Format::appOpen),
                         [](const auto& info) { return formatName(info.param); });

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
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(hugeLandingRoad(GetParam())), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

INSTANTIATE_TEST_SUITE_P(EveryTap, HugeLanding, ::testing::Values(Tapped::banner, Tapped::nativeView),
                         [](const auto& info) { return info.param == Tapped::banner ? "banner" : "nativeView"; });

}  // namespace
}  // namespace norvia
