// What the content extension's main thread spends on a five-message carousel whose images are in
// the view's cache: building the view (messages, arrows from the SDK's bundle, constraints) and
// running layout until the main queue is idle, and paging with layout until idle again.
//   carousel_bench --benchmark_min_time=1
//
// BM_CarouselBuildUntilIdle: make the view for the notification, then drain the main queue until
// nothing is queued. Its images were fetched by an earlier view, so the cache of this view starts
// empty: the messages carry no image URL, which leaves layout as the measured work.
// BM_CarouselPageUntilIdle: one view whose five images (320 x 160 PNGs from a loopback server) are
// all cached; each iteration pages right and drains until idle, showing the next cached image.
// Counters: rounds = main-queue drains that ran something before idle (each a layout pass of the
// view at most), blocks = blocks run by them.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/NotificationContentExtension.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaVaask/NorviaNotificationView.h"
#include "support/LoopbackServer.h"
#include "support/TempAppGroup.h"

namespace {

using namespace norvia;
namespace ui = norvia::platform::ui;
namespace notifications = norvia::platform::notifications;
using platform::dispatch::RunLoop;

class Controller : public notifications::ContentExtensionViewController {
public:
    void didReceive(const notifications::Notification&) override {}
};

notifications::Notification carouselNotification(const std::string& imageBase) {
    notifications::UserInfo messages = notifications::UserInfo::array();
    for (int i = 0; i < 5; ++i) {
        notifications::UserInfo o = {{"body", "Message body " + std::to_string(i)}, {"el", i % 3}};
        if (!imageBase.empty()) o["image"] = imageBase + "/img/" + std::to_string(i) + ".png";
        messages.push_back({{"t", "Title " + std::to_string(i)}, {"o", o}});
    }
    notifications::NotificationContent content;
    content.categoryIdentifier = "nv_contentExt";
    content.userInfo = {{"p", messages}};
    return {notifications::NotificationRequest("bench", content), 0};
}

// Drains until idle; adds the rounds and blocks.
void drainUntilIdle(long& rounds, long& blocks) {
    for (;;) {
        const size_t ran = RunLoop::main().drain();
        if (ran == 0) return;
        ++rounds;
        blocks += static_cast<long>(ran);
    }
}

std::shared_ptr<Controller> makeController() {
    auto controller = std::make_shared<Controller>();
    controller->setExtensionContext(std::make_shared<notifications::NotificationExtensionContext>());
    controller->view()->setFrame(ui::Rect(0, 0, 390, 312));
    return controller;
}

void BM_CarouselBuildUntilIdle(benchmark::State& state) {
    norvia::test::TempAppGroup group;
    const auto notification = carouselNotification("");
    auto controller = makeController();
    long rounds = 0, blocks = 0;
    for (auto _ : state) {
        auto view = NorviaNotificationView::make(notification, controller);
        drainUntilIdle(rounds, blocks);
        benchmark::DoNotOptimize(view.get());
    }
    state.counters["rounds"] = benchmark::Counter(static_cast<double>(rounds), benchmark::Counter::kAvgIterations);
    state.counters["blocks"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CarouselBuildUntilIdle)->Unit(benchmark::kMicrosecond);

void BM_CarouselPageUntilIdle(benchmark::State& state) {
    norvia::test::TempAppGroup group;
    norvia::test::LoopbackServer server;
    for (int i = 0; i < 5; ++i)
        server.on("GET", "/img/" + std::to_string(i) + ".png",
                  norvia::test::LoopbackReply::text(200, *ui::Image::solid(320, 160, ui::Color::redColor())->pngData(),
                                                    "image/png"));
    auto controller = makeController();
    auto view = NorviaNotificationView::make(carouselNotification(server.baseURL()), controller);
    // Warm: every image fetched into the view's cache (each once) before timing.
    for (int i = 0; i < 5; ++i) {
        RunLoop::main().runUntil([&] { return view->imageView()->image() != nullptr; }, 10);
        RunLoop::main().runUntil([&] { return server.requestCount() >= 5; }, 10);
        view->rightButtonTapped();
    }
    RunLoop::main().runFor(0.2);
    long rounds = 0, blocks = 0;
    for (auto _ : state) {
        view->rightButtonTapped();
        view->setNeedsLayout();
        drainUntilIdle(rounds, blocks);
    }
    if (server.requestCount() != 5) state.SkipWithError("an image was fetched more than once");
    state.counters["rounds"] = benchmark::Counter(static_cast<double>(rounds), benchmark::Counter::kAvgIterations);
    state.counters["blocks"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CarouselPageUntilIdle)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The view's diagnostics (one line per view made) would dominate the timing of a terminal.
    norvia::platform::console::setSink([](std::string_view) {});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
