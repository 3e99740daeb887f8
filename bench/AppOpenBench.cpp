// What the main queue spends on the app-open ad, and what its creative holds in memory.
//   app_open_bench --benchmark_min_time=1
//
// BM_AppOpenCreativeToReady: from the creative's bytes (already read off the main queue) to the ready
// ad: decoding (a GIF keeps 0.8 of its frames) and the image completion, which stores the ready time
// in the suite and puts record and image in place. Arg 0: a 1170 x 2532 JPEG (a full screen at scale
// 3); arg 1: a 1170 x 2532 GIF of 20 frames (giflib-written).
// BM_DecodeOnlyBaseline: the same decode without the ad (the baseline of the one above).
// BM_AppOpenScreenLayout: resolving the screen's 19 constraints into frames (a layout pass of the
// app-open view on a 390 x 844 screen with a safe area).
// BM_AppOpenGifOnScreen: the GIF's screen presented and its animation run through twice on the manual
// clock; counters: held_bytes and peak_bytes of the shared GIF manager against limit_bytes, its budget.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "GifFixture.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaVaask/AppOpenAd.h"
#include "ads/AppOpenAdAccess.h"
#include "ads/AppOpenAdController.h"
#include "model/AdFeedRecords.h"
#include "support/ManualClockScope.h"

namespace {

using namespace norvia;
namespace ui = norvia::platform::ui;
namespace dispatch = norvia::platform::dispatch;

constexpr int kWidth = 1170, kHeight = 2532;

// A private app-group container for the run (the ready time goes to the suite); removed at exit.
struct Container {
    std::string root;
    Container() {
        char pattern[] = "/tmp/norvia-appopen-bench-XXXXXX";
        if (const char* dir = ::mkdtemp(pattern)) root = dir;
        platform::FileManager::defaultManager().setContainerRoot(root);
        platform::console::setSink([](std::string_view) {});  // the screens' release lines
    }
    ~Container() {
        if (!root.empty()) platform::FileManager::defaultManager().removeItem(root);
    }
};
void useContainer() { static Container container; }

// A photo-like JPEG: smooth gradients with some detail.
const std::string& jpeg() {
    static const std::string bytes = [] {
        std::string rgba(static_cast<size_t>(kWidth) * kHeight * 4, '\0');
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                char* p = &rgba[(static_cast<size_t>(y) * kWidth + x) * 4];
                p[0] = static_cast<char>(x / 5);
                p[1] = static_cast<char>(y / 10);
                p[2] = static_cast<char>(((x ^ y) >> 2) & 255);
                p[3] = static_cast<char>(255);
            }
        return ui::Image::fromPixels(kWidth, kHeight, rgba)->jpegData(0.8).value_or("");
    }();
    return bytes;
}

const std::string& gif() {
    static const std::string bytes = bench::makeGif(kWidth, kHeight, 20);
    return bytes;
}

std::shared_ptr<const TavoObject> record() {
    Md md;
    md.l2 = "s1";
    md.img = "https://ads.example/c/creative";
    Item item;
    item.md = md;
    TavoObject object;
    object.items = std::vector<Item>{item};
    return std::make_shared<const TavoObject>(std::move(object));
}

void BM_AppOpenCreativeToReady(benchmark::State& state) {
    useContainer();
    const std::string& bytes = state.range(0) == 0 ? jpeg() : gif();
    state.SetLabel(state.range(0) == 0 ? "JPEG 1170x2532" : "GIF 1170x2532, 20 frames");
    auto ad = AppOpenAdAccess::make();
    const auto ready = record();
    for (auto _ : state) {
        auto image = AppOpenAdAccess::decodeCreative(bytes);
        AppOpenAdAccess::imageFinished(*ad, ready, image);
        if (!image || !AppOpenAdAccess::flags(*ad).isObjetReady) {
            state.SkipWithError("the creative did not make the ad ready");
            break;
        }
    }
    state.counters["creative_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_AppOpenCreativeToReady)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The baseline of the one above: the platform's decode of the same bytes alone, with the same share
// of a GIF's frames. The difference is what the ad's own image completion costs on the main queue.
void BM_DecodeOnlyBaseline(benchmark::State& state) {
    const std::string& bytes = state.range(0) == 0 ? jpeg() : gif();
    state.SetLabel(state.range(0) == 0 ? "JPEG 1170x2532" : "GIF 1170x2532, 20 frames");
    for (auto _ : state) {
        auto image = ui::imageFromData(bytes, 0.8);
        if (!image) {
            state.SkipWithError("the creative did not decode");
            break;
        }
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_DecodeOnlyBaseline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_AppOpenScreenLayout(benchmark::State& state) {
    auto view = AppOpenAdView::make(ui::Rect(0, 0, 390, 844));
    view->setSafeAreaInsets(ui::EdgeInsets{47, 0, 34, 0});
    view->layoutIfNeeded();
    for (auto _ : state) {
        view->setNeedsLayout();
        view->layoutIfNeeded();
        benchmark::DoNotOptimize(view->adView()->frame());
    }
    dispatch::RunLoop::main().drain();
}
BENCHMARK(BM_AppOpenScreenLayout)->Unit(benchmark::kMicrosecond);

void BM_AppOpenGifOnScreen(benchmark::State& state) {
    useContainer();
    auto manager = ui::GifManager::shared();
    auto image = AppOpenAdAccess::decodeCreative(gif());
    auto animated = std::dynamic_pointer_cast<ui::GifImage>(image);
    if (!animated) {
        state.SkipWithError("the GIF did not decode");
        return;
    }
    for (auto _ : state) {
        norvia::test::ManualClockScope clock;
        manager->resetPeakBytesForTesting();
        auto root = std::make_shared<ui::ViewController>();
        auto window = std::make_shared<ui::Window>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        auto screen = AppOpenAdController::make();
        screen->customizedAdObject = CustomizedAdObject{image, record()};
        root->present(screen, false);
        for (double t = 0; t < 2 * animated->duration(); t += ui::GifManager::TickInterval) {
            clock->advance(ui::GifManager::TickInterval);
            dispatch::RunLoop::main().drain();
        }
        state.counters["animating"] = manager->isAnimating(*screen->appOpenAdView()->adView()) ? 1 : 0;
        state.counters["held_bytes"] = static_cast<double>(manager->heldBytes());
        state.counters["peak_bytes"] = static_cast<double>(manager->peakBytes());
        state.counters["limit_bytes"] = static_cast<double>(manager->memoryLimit());
        state.counters["frames_shown"] = static_cast<double>(animated->frameCount());
        if (manager->peakBytes() > manager->memoryLimit()) state.SkipWithError("over the GIF manager's budget");
        root->dismiss(false);
        screen.reset();
        dispatch::RunLoop::main().drain();
    }
}
BENCHMARK(BM_AppOpenGifOnScreen)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
