// The interstitial screen's layout pass: resolving the full-screen backdrop, the image-and-text body
// (its eight constraints, portrait and side by side) and the close button into frames, as the main
// queue does when the screen is shown or its body arrives.
#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaVaask/InterstitialAd.h"
#include "ads/InterstitialController.h"
#include "model/AdFeedRecords.h"

namespace {

using namespace norvia;
namespace ui = platform::ui;

// A record with a title and no creative, so nothing is downloaded.
TavoObject record() {
    TavoObject object;
    object.items = std::vector<Item>{Item{}};
    object.items->front().md = Md{};
    object.items->front().md->title = "Spring sale";
    return object;
}

void BM_InterstitialScreenLayout(benchmark::State& state) {
    platform::console::setSink([](std::string_view) {});  // the screens' release lines
    const bool portrait = state.range(0) != 0;
    ui::Device::current().setOrientation(portrait ? ui::DeviceOrientation::portrait
                                                  : ui::DeviceOrientation::landscapeLeft);
    // The main bundle names no publisher: the feed is not asked.
    auto ad = InterstitialAD::make("Bench_Interstitial");
    auto screen = std::static_pointer_cast<InterstitialController>(ad->interstitialController());
    screen->adArrived(record());
    auto view = screen->view();
    auto iti = screen->iti();
    for (auto _ : state) {
        view->setNeedsLayout();
        iti->setNeedsLayout();
        view->layoutIfNeeded();
        benchmark::DoNotOptimize(iti->imageView()->frame());
    }
    state.SetLabel(portrait ? "portrait" : "side by side");
    ad.reset();
    screen.reset();
    platform::dispatch::RunLoop::main().drain();
    ui::Device::current().resetForTesting();
}
BENCHMARK(BM_InterstitialScreenLayout)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
