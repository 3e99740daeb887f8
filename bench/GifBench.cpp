// What animated GIFs cost: decoding frames, and playing them through the shared manager.
//   gif_bench --benchmark_min_time=1 (the playing benchmarks run a fixed 120 frame changes)
//
// Two GIFs are written with giflib before the benchmarks run: a banner creative of 320 x 250 with 60
// frames and a full-screen creative of 1170 x 2532 with 20 frames, each frame a full-canvas picture of
// 256 colours that moves from frame to frame.
//
// BM_GifDecode: every frame composited in order (GifImage::decodeFrames); "per_frame" is the time of
// one frame.
// BM_GifPlay: one frame change per iteration through GifManager::shared() (its default limit) on an
// image view, the manual clock advanced by the frame's delay and the main queue drained, so the time
// is what the display tick spends on the main queue (target: at most 2 ms for the full-screen GIF).
// Between iterations, outside the timing, the frame composited ahead on the background queue is let
// finish, as it does within the frame's time on a real clock. Counters: peak_bytes (most bytes the
// manager counted at any moment: stills, held frames and canvases), limit_bytes (its memory limit;
// peak_bytes stays within it), held_bytes (at the end), decoded_per_frame (frames decoded from the
// GIF's bytes per frame shown: 0 once every frame is held, 1 when none can be), late_frames (ticks due
// whose frame was not ready; 0 here).
// BM_GifPlayBoth: both GIFs on two views at once through the shared manager, one frame change of each
// per iteration.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GifFixture.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIGif.h"
#include "support/ManualClockScope.h"

namespace {

using namespace norvia::platform;
using namespace norvia::platform::ui;

// What a real frame time gives the background queue: the frames composited ahead are done.
void letAheadFinish(benchmark::State& state, const GifManager& manager) {
    state.PauseTiming();
    while (manager.decodesInFlight()) std::this_thread::yield();
    state.ResumeTiming();
}

struct Creative {
    const char* name;
    std::shared_ptr<GifImage> gif;
};

const std::vector<Creative>& creatives() {
    static const std::vector<Creative> all = {
        {"banner 320x250, 60 frames", GifImage::fromData(norvia::bench::makeGif(320, 250, 60))},
        {"full screen 1170x2532, 20 frames", GifImage::fromData(norvia::bench::makeGif(1170, 2532, 20))},
    };
    return all;
}

void BM_GifDecode(benchmark::State& state) {
    const Creative& c = creatives().at(static_cast<size_t>(state.range(0)));
    state.SetLabel(c.name);
    size_t frames = 0;
    for (auto _ : state) {
        frames += c.gif->decodeFrames([](size_t, std::shared_ptr<Image> frame) {
            benchmark::DoNotOptimize(frame);
            return true;
        });
    }
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GifDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void reportManager(benchmark::State& state, const GifManager& manager, std::uint64_t decodedBefore,
                   size_t framesShown) {
    state.counters["peak_bytes"] = static_cast<double>(manager.peakBytes());
    state.counters["limit_bytes"] = static_cast<double>(manager.memoryLimit());
    state.counters["held_bytes"] = static_cast<double>(manager.heldBytes());
    state.counters["decoded_per_frame"] =
        framesShown ? static_cast<double>(manager.framesDecoded() - decodedBefore) / framesShown : 0;
    if (manager.peakBytes() > manager.memoryLimit()) state.SkipWithError("the manager went over its memory limit");
}

void BM_GifPlay(benchmark::State& state) {
    const Creative& c = creatives().at(static_cast<size_t>(state.range(0)));
    state.SetLabel(c.name);
    norvia::test::ManualClockScope clock;
    auto manager = GifManager::shared();
    auto view = std::make_shared<ImageView>();
    manager->resetPeakBytesForTesting();
    const std::uint64_t decodedBefore = manager->framesDecoded();
    manager->setGifImage(view, c.gif);
    size_t shown = 0, late = 0;
    for (auto _ : state) {
        letAheadFinish(state, *manager);
        const size_t before = *manager->currentFrameIndex(*view);
        clock->advance(c.gif->frameDelay(before));
        dispatch::RunLoop::main().drain();
        ++shown;
        late += *manager->currentFrameIndex(*view) == before;
    }
    reportManager(state, *manager, decodedBefore, shown);
    state.counters["late_frames"] = static_cast<double>(late);
    manager->deleteImageView(*view);
    dispatch::RunLoop::main().drain();
}
// A fixed count: the untimed wait for each frame composited ahead would make a time-based count slow.
BENCHMARK(BM_GifPlay)->Arg(0)->Arg(1)->Iterations(120)->Unit(benchmark::kMillisecond);

void BM_GifPlayBoth(benchmark::State& state) {
    norvia::test::ManualClockScope clock;
    auto manager = GifManager::shared();
    std::vector<std::shared_ptr<ImageView>> views;
    manager->resetPeakBytesForTesting();
    const std::uint64_t decodedBefore = manager->framesDecoded();
    for (const auto& c : creatives()) {
        views.push_back(std::make_shared<ImageView>());
        manager->setGifImage(views.back(), c.gif);
    }
    size_t shown = 0;
    for (auto _ : state) {
        letAheadFinish(state, *manager);
        clock->advance(0.1);  // every frame of both lasts 0.1 s
        dispatch::RunLoop::main().drain();
        shown += views.size();
    }
    reportManager(state, *manager, decodedBefore, shown);
    for (const auto& v : views) manager->deleteImageView(*v);
    dispatch::RunLoop::main().drain();
}
BENCHMARK(BM_GifPlayBoth)->Iterations(120)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
