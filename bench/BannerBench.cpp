// What the main queue spends on a banner from the feed's reply to the visible banner: keeping the
// record, telling the delegate, starting the trackers, decoding and showing the creative. The
// creative's bytes are already in memory (no network), as they would be once fetched.
//   banner_bench --benchmark_min_time=1
//
// BM_BannerShowPng: a 640 x 100 PNG still (a 320 x 50 banner at scale 2), decoded (on a thread of its
// own, while the main queue waits for it here) and set.
// BM_BannerShowGif: a 640 x 100 GIF of 12 frames (giflib-written) handed to the shared GIF player, which decodes its
// first frame and starts animating.
// BM_PngDecodeAlone: the PNG decoded and nothing else, the floor of the still road.
// Each iteration times the show alone (manual time); the close that hides the banner again for the
// next iteration is not timed. The ad carries no tracker lists, so no tracker requests start.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "GifFixture.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaVaask/BannerView.h"
#include "ads/BannerViewAccess.h"
#include "model/AdFeedRecords.h"

namespace {

using namespace norvia;
namespace ui = norvia::platform::ui;

// A PNG with some detail, so that decoding is not trivially cheap.
std::string makePng(int width, int height) {
    std::string rgba(static_cast<size_t>(width) * height * 4, '\0');
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            char* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = static_cast<char>(x * 3);
            p[1] = static_cast<char>(y * 5);
            p[2] = static_cast<char>((x ^ y) & 255);
            p[3] = static_cast<char>(255);
        }
    return ui::Image::fromPixels(width, height, rgba)->pngData().value_or("");
}

TavoObject adWith(const std::string& img) {
    Md md;
    md.l2 = "s1";
    md.img = img;
    md.url = "https://shop.example/p/${l2}";
    Item item;
    item.md = md;
    TavoObject object;
    object.items = std::vector<Item>{item};
    return object;
}

void runShow(benchmark::State& state, const std::string& img, const BannerViewAccess::CreativeLoader& loader) {
    auto host = std::make_shared<ui::View>(ui::Rect(0, 0, 390, 844));
    auto banner = BannerView::make(BannerSize::small, "Mobile_Banner", true);
    host->addSubview(banner);
    banner->layoutIfNeeded();
    const TavoObject ad = adWith(img);
    for (auto _ : state) {
        TavoObject copy = ad;
        const auto start = std::chrono::steady_clock::now();
        BannerViewAccess::showAd(*banner, std::move(copy), loader);
        // A still is decoded on a thread of its own and put on the banner by a block on the main queue.
        platform::dispatch::RunLoop::main().runUntil([&] { return !banner->isHidden(); }, 10.0);
        const auto end = std::chrono::steady_clock::now();
        if (banner->isHidden()) {
            state.SkipWithError("the creative was not shown");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        banner->closeAd();
    }
    platform::dispatch::RunLoop::main().drain();
}

void BM_BannerShowPng(benchmark::State& state) {
    const std::string png = makePng(640, 100);
    // The fetch hands the bytes over at once, so their decoding runs inside the show.
    BannerViewAccess::CreativeLoader loader{
        [&png](const platform::URL&, std::function<void(std::optional<std::string>)> done) { done(png); }, nullptr};
    runShow(state, "https://cdn.example/ad.png", loader);
    state.counters["bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_BannerShowPng)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BannerShowGif(benchmark::State& state) {
    const std::string gif = norvia::bench::makeGif(640, 100, 12);
    // What the GIF player does with the bytes once its fetch is in.
    auto showGif = [&gif](const std::shared_ptr<ui::ImageView>& view, const platform::URL&, std::int64_t) {
        ui::GifManager::shared()->setGifImage(view, ui::imageFromData(gif));
    };
    BannerViewAccess::CreativeLoader loader{nullptr, showGif};
    runShow(state, "https://cdn.example/ad.gif", loader);
    state.counters["bytes"] = static_cast<double>(gif.size());
}
BENCHMARK(BM_BannerShowGif)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor of the still road: decoding the same PNG alone.
void BM_PngDecodeAlone(benchmark::State& state) {
    const std::string png = makePng(640, 100);
    for (auto _ : state) benchmark::DoNotOptimize(ui::imageFromData(png));
}
BENCHMARK(BM_PngDecodeAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
