// How long the main queue goes without running while every ad format loads, shows and animates on
// the real clock, against creative hosts that never answer, drip their bytes or send hostile
// creatives, beside the same probe with the SDK idle in the same run.
//   main_queue_probe_bench
//
// A probe thread posts a block to the main queue every millisecond. Each block notes how long it
// waited to run (wall time from its post), and how much CPU time the main thread spent since the
// block before it ran (what the main queue did in between: the SDK's blocks, display ticks, the
// host's calls). The run alternates, three times, an idle phase (the main run loop with nothing of
// the SDK running, once the ads before have settled) and a busy one; it reports the longest of each
// for both. The CPU figure is the one that names SDK work: a main thread that the machine preempts
// waits without spending CPU, and that shows in the idle phases' wall figure as much as in the busy
// ones'.
//
// A busy phase makes every ad, runs a script that every 40 ms makes the host's calls (each in a
// block of its own, as a host's events would come), then lets go of every ad and view and waits for
// what that sets going, all measured. The script keeps, at once:
// - five banners reloading: a PNG, an animated GIF, a creative that never answers, one that drips a
//   byte every 50 ms, and hostile ones (a 50 KB PNG of 8000 x 8000 pixels, an 85-byte GIF of a
//   4096 x 3072 screen, bytes that are no image) in turn;
// - the native loader asking the feed, and native ad views made with a full-screen animated GIF and
//   a full-screen JPEG, then let go of;
// - the full-screen formats presented and dismissed from the key window's root in turn: the
//   interstitial (a full-screen JPEG), the app-open ad (a full-screen animated GIF, presented when
//   ready and closed with its Continue button), the HTML ad and the full-screen video ad.
// Before the first round one banner loads once, as a host's start-up makes its first requests long
// before it shows an ad: the network's one-time set-up is not counted.
// Counters (milliseconds): idle_max_wait, idle_max_cpu, busy_max_wait, busy_max_cpu (target: under 2),
// and the busy figures over the idle ones of the same run (x_idle_wait, x_idle_cpu); probes counts the
// busy phases' blocks, creatives_shown what the script saw shown.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "GifFixture.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaVaask/AppOpenAd.h"
#include "NorviaVaask/BannerView.h"
#include "NorviaVaask/HtmlAd.h"
#include "NorviaVaask/InterstitialAd.h"
#include "NorviaVaask/NativeAd.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "NorviaVaask/VideoAd.h"
#include "ads/AdFeed.h"
#include "ads/AppOpenAdAccess.h"
#include "ads/AppOpenAdController.h"
#include "ads/AppOpenAdView.h"
#include "ads/CreativeFixtures.h"
#include "core/NorviaState.h"
#include "support/TempAppGroup.h"

namespace {

using namespace norvia;
namespace ui = norvia::platform::ui;
namespace dispatch = norvia::platform::dispatch;
using dispatch::RunLoop;
using nlohmann::ordered_json;
using test::LoopbackReply;

double threadCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The probe: a thread posting a block to the main queue every millisecond while it is on.
class Probe {
public:
    struct Figures {
        double maxWaitMs = 0, maxCpuMs = 0;
        std::uint64_t blocks = 0;
    };

    Probe() : thread_([this] { post(); }) {}
    ~Probe() {
        stop_ = true;
        thread_.join();
    }
    // Starts a phase's figures afresh (main thread).
    void begin() {
        std::lock_guard<std::mutex> lk(m_);
        figures_ = Figures{};
        lastCpuMs_ = threadCpuMs();
    }
    Figures figures() const {
        std::lock_guard<std::mutex> lk(m_);
        return figures_;
    }

private:
    using Clock = std::chrono::steady_clock;
    void post() {
        auto next = Clock::now();
        while (!stop_) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            const auto posted = Clock::now();
            dispatch::Queue::main()->async([this, posted] { ran(posted); });
        }
    }
    void ran(Clock::time_point posted) {
        const double waitMs = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
        const double cpu = threadCpuMs();
        std::lock_guard<std::mutex> lk(m_);
        figures_.maxWaitMs = std::max(figures_.maxWaitMs, waitMs);
        figures_.maxCpuMs = std::max(figures_.maxCpuMs, cpu - lastCpuMs_);
        lastCpuMs_ = cpu;
        ++figures_.blocks;
    }

    mutable std::mutex m_;
    Figures figures_;
    double lastCpuMs_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Delegate : public InterstitialDelegate, public AppOpenAdDelegate, public AdBannerDelegate {
public:
    void interstitialDidReceiveAd(InterstitialAD&) override {}
    void interstitialView(InterstitialAD&, const platform::URLError&) override {}
    void interstitialWillPresentScreen(InterstitialAD&) override {}
    void interstitialWillDismissScreen(InterstitialAD&) override {}
    void interstitialWillLeaveApplication(InterstitialAD&) override {}
    void interstitialClosed(InterstitialAD&) override {}
    void didFailToLoadAd() override {}
    void addWillPresentFullScreenContent() override {}
    void adDidDismissFullScreenContent() override {}
    void adBannerDidReceiveAd(BannerView&) override {}
    void bannerView(BannerView&, const platform::URLError&) override {}
    void adBannerWillPresentScreen(BannerView&) override {}
    void adBannerWillDismissScreen(BannerView&) override {}
    void adBannerWillLeaveApplication(BannerView&) override {}
    void adBannerClosed(BannerView&) override {}
};

// The back end: the feed answers each placement with its ad; creatives and trackers on the same server.
class BackEnd {
public:
    BackEnd() {
        group.setHostInfo({{"NorviaVaaskTrackID", platform::PlistValue("pub-7")}});
        NorviaState::resetForTesting();
        NorviaState::setConfig(NorviaBuilder("key").tavo().build());
        auto& server = feed.server;
        const std::string fullGif = bench::makeGif(1170, 2532, 20);
        const std::string jpeg = *ui::Image::solid(1170, 2532, ui::Color::blueColor())->jpegData(0.8);
        server.on("GET", "/c/ad.png", LoopbackReply::text(200, bannerPng(), "image/png"));
        server.on("GET", "/c/ad.gif", LoopbackReply::text(200, bench::makeGif(640, 100, 12), "image/gif"));
        server.on("GET", "/c/full.gif", LoopbackReply::text(200, fullGif, "image/gif"));
        server.on("GET", "/c/full.jpg", LoopbackReply::text(200, jpeg, "image/jpeg"));
        server.on("GET", "/c/never.png", LoopbackReply::stalled(3600));
        LoopbackReply drip = LoopbackReply::text(200, bannerPng(), "image/png");
        drip.trickleInterval = 0.05;
        server.on("GET", "/c/drip.png", drip);
        server.on("GET", "/c/bomb.png", LoopbackReply::text(200, test::zeroPng(8000, 8000), "image/png"));
        server.on("GET", "/c/huge.gif", LoopbackReply::text(200, test::gifWithScreen(4096, 3072), "image/gif"));
        server.on("GET", "/c/junk.png", LoopbackReply::text(200, std::string(4096, '\x89'), "image/png"));
        server.on("GET", "/t/*", LoopbackReply::empty(204));
        server.on("GET", "/v1/display/pub-7", [this](const test::LoopbackRequest& r) {
            return LoopbackReply::json(200, adFor(r.queryValue("as").value_or("")));
        });
    }
    ~BackEnd() {
        feed.server.on("GET", "/v1/display/pub-7", LoopbackReply::empty(404));
        NorviaState::resetForTesting();
    }

    // The hostile creatives a banner is given in turn.
    static constexpr const char* kHostile[] = {"/c/bomb.png", "/c/huge.gif", "/c/junk.png"};
    std::atomic<unsigned> hostileTurn{0};

    test::AdFeed feed;
    test::TempAppGroup group;

private:
    static std::string bannerPng() { return *ui::Image::solid(640, 100, ui::Color::redColor())->pngData(); }
    std::string adFor(const std::string& placement) {
        std::string img = "/c/full.gif";  // the native loader's and the app-open ad's fallback placement
        if (placement == "B-png") img = "/c/ad.png";
        if (placement == "B-gif") img = "/c/ad.gif";
        if (placement == "B-never") img = "/c/never.png";
        if (placement == "B-drip") img = "/c/drip.png";
        if (placement == "B-hostile") img = kHostile[hostileTurn++ % 3];
        if (placement == "I") img = "/c/full.jpg";
        const ordered_json md{{"l2", "s"},
                              {"img", feed.server.url(img)},
                              {"title", "An ad"},
                              {"url", "https://shop.example/p"},
                              {"cpm_t", {feed.server.url("/t/imp?${l2}")}},
                              {"cpv_t", {feed.server.url("/t/view?${l2}")}},
                              {"cpc_t", {feed.server.url("/t/click?${l2}")}}};
        return ordered_json{{"items", {{{"w", 320}, {"h", 50}, {"md", md}}}}}.dump();
    }
};

// Keeps every ad format busy from the main queue, one step every 40 ms.
class Script {
public:
    explicit Script(BackEnd& backEnd) : backEnd_(backEnd) {
        window_->setRootViewController(root_);
        window_->makeKeyAndVisible();
        ui::Application::shared().becomeActive();
        for (const char* placement : {"B-png", "B-gif", "B-never", "B-drip", "B-hostile"}) {
            auto banner = BannerView::make(BannerSize::small, placement, true, delegate_);
            host_->addSubview(banner);
            banners_.push_back(banner);
        }
        appOpen_ = AppOpenAdAccess::make();
        appOpen_->setDelegate(delegate_);
    }
    ~Script() { RunLoop::main().drain(); }

    // Lets go of every ad and view as a host would, one call a block, and stops the script.
    void finish() {
        stop();
        for (auto& b : banners_)
            post([b] {
                b->closeAd();
                b->removeFromSuperview();
            });
        post([this] { banners_.clear(); });
        post([this] { closeScreen(); });
        for (std::size_t i = 0; i < natives_.size(); ++i) post([this] { natives_.erase(natives_.begin()); });
        post([this] { loaders_.clear(); });
        post([this] {
            interstitial_.reset();
            lastInterstitial_.reset();
        });
        post([this] { html_.reset(); });
        post([this] { video_.reset(); });
        post([this] { appOpen_.reset(); });
    }

    void start() {
        running_ = true;
        schedule();
    }
    void stop() { running_ = false; }
    std::uint64_t shown() const { return shown_; }

private:
    void schedule() {
        if (!running_) return;
        dispatch::Queue::main()->asyncAfter(0.04, [this] {
            if (!running_) return;
            step();
            schedule();
        });
    }

    // Each call a host makes runs in a block of its own, as a host's events would; then() only while
    // the script runs.
    static void post(std::function<void()> call) { dispatch::Queue::main()->async(std::move(call)); }
    void then(std::function<void()> call) {
        post([this, call = std::move(call)] {
            if (running_) call();
        });
    }

    void step() {
        const unsigned n = ++steps_;
        // Banners: every visible one is closed now and then, and a hidden one loads again.
        for (auto& banner : banners_) {
            if (!banner->isHidden()) {
                ++shown_;
                if (n % 25 == 0) then([banner] { banner->closeAd(); });
            } else if (n % 10 == 0) {
                then([banner] { banner->loadAd(); });
            }
        }
        // Native: the loader asks the feed; views with full-screen creatives come and go.
        if (n % 20 == 0)
            then([this] {
                auto loader = NorviaAdLoader::make(root_, NativeAdSize::fullScreen);
                loader->loadAd(nullptr);
                loaders_.push_back(loader);
                if (loaders_.size() > 4) loaders_.erase(loaders_.begin());
            });
        if (n % 15 == 0) {
            then([this, n] {
                auto view = NativeAdView::make(ui::Rect(0, 0, 390, 844));
                view->setMediaFrom(backEnd_.feed.server.url(n % 30 == 0 ? "/c/full.gif" : "/c/full.jpg"));
                natives_.push_back(view);
            });
            then([this] {
                if (natives_.size() > 2) natives_.erase(natives_.begin());  // let go of, as a host does
            });
        }
        // The full-screen formats in turn, each on screen for a while.
        if (n % 12 == 0) {
            then([this] { closeScreen(); });
            then([this, n] { nextScreen(n / 12); });
        }
    }

    void closeScreen() {
        if (auto shownScreen = root_->presentedViewController()) {
            if (auto appOpen = std::dynamic_pointer_cast<AppOpenAdController>(shownScreen)) {
                ui::tap(appOpen->appOpenAdView()->continueButton());  // closed as the user closes it
            } else {
                root_->dismiss(false);
            }
            ++shown_;
        }
    }

    void nextScreen(unsigned turn) {
        interstitial_.reset();
        html_.reset();
        video_.reset();
        switch (turn % 4) {
            case 0:
                interstitial_ = InterstitialAD::make("I");
                interstitial_->setInterstitialDelegate(delegate_);
                break;
            case 1: {
                const auto flags = AppOpenAdAccess::flags(*appOpen_);
                if (flags.isObjetReady) appOpen_->tryDisplayAd(root_);
                else appOpen_->loadAppOpenAd("Mobile_Banner");
                break;
            }
            case 2:
                html_ = HtmlAD::make();
                html_->loadHTMLAd();
                break;
            case 3:
                video_ = std::make_shared<FullScreenVideoAd>();
                video_->build(VideoAdType::fullScreen);
                break;
        }
        // An interstitial made in an earlier turn and ready by now is shown.
        if (lastInterstitial_ && !root_->presentedViewController()) lastInterstitial_->showAd();
        lastInterstitial_ = interstitial_;
    }

    BackEnd& backEnd_;
    std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
    std::shared_ptr<ui::Window> window_ = std::make_shared<ui::Window>();
    std::shared_ptr<ui::ViewController> root_ = std::make_shared<ui::ViewController>();
    std::shared_ptr<ui::View> host_ = std::make_shared<ui::View>(ui::Rect(0, 0, 390, 844));
    std::vector<std::shared_ptr<BannerView>> banners_;
    std::vector<std::shared_ptr<NorviaAdLoader>> loaders_;
    std::vector<std::shared_ptr<NativeAdView>> natives_;
    std::shared_ptr<InterstitialAD> interstitial_, lastInterstitial_;
    std::shared_ptr<AppOpenAd> appOpen_;
    std::shared_ptr<HtmlAD> html_;
    std::shared_ptr<FullScreenVideoAd> video_;
    bool running_ = false;
    unsigned steps_ = 0;
    std::uint64_t shown_ = 0;
};

void BM_MainQueueGap(benchmark::State& state) {
    platform::console::setSink([](std::string_view) {});
    BackEnd backEnd;
    if (!backEnd.feed.installed) {
        state.SkipWithError("no SDK bundle of the build to point at the loopback back end");
        return;
    }
    constexpr double kIdleSeconds = 2, kBusySeconds = 4, kSettleSeconds = 0.5;
    constexpr int kRounds = 3;
    Probe::Figures idle, busy;
    std::uint64_t shown = 0;
    {
        // A host's start-up has made its first requests long before it shows an ad: the network's
        // one-time set-up (the HTTP library's, the settings read from the SDK bundle) is done here.
        auto warm = BannerView::make(BannerSize::small, "B-png", false, {});
        auto host = std::make_shared<ui::View>(ui::Rect(0, 0, 390, 844));
        host->addSubview(warm);
        warm->loadAd();
        RunLoop::main().runUntil([&] { return !warm->isHidden(); }, 10.0);
        warm->removeFromSuperview();
    }
    auto add = [](Probe::Figures& to, const Probe::Figures& phase) {
        to.maxWaitMs = std::max(to.maxWaitMs, phase.maxWaitMs);
        to.maxCpuMs = std::max(to.maxCpuMs, phase.maxCpuMs);
        to.blocks += phase.blocks;
    };
    for (auto _ : state) {
        Probe probe;
        for (int round = 0; round < kRounds; ++round) {
            // Idle: nothing of the SDK left running (the previous round's ads have gone and settled).
            RunLoop::main().runFor(kSettleSeconds);
            probe.begin();
            RunLoop::main().runFor(kIdleSeconds);
            add(idle, probe.figures());

            // Busy: the ads are set going, run, and are let go of (the host's views and ads released),
            // all of it measured.
            probe.begin();
            {
                Script script(backEnd);
                script.start();
                RunLoop::main().runFor(kBusySeconds);
                script.finish();
                RunLoop::main().runFor(kSettleSeconds);
                shown += script.shown();
            }
            RunLoop::main().runFor(kSettleSeconds);
            add(busy, probe.figures());
        }
    }
    state.counters["idle_max_wait"] = idle.maxWaitMs;
    state.counters["idle_max_cpu"] = idle.maxCpuMs;
    state.counters["busy_max_wait"] = busy.maxWaitMs;
    state.counters["busy_max_cpu"] = busy.maxCpuMs;
    state.counters["x_idle_wait"] = idle.maxWaitMs > 0 ? busy.maxWaitMs / idle.maxWaitMs : 0;
    state.counters["x_idle_cpu"] = idle.maxCpuMs > 0 ? busy.maxCpuMs / idle.maxCpuMs : 0;
    state.counters["probes"] = static_cast<double>(busy.blocks);
    state.counters["creatives_shown"] = static_cast<double>(shown);
    if (shown == 0) state.SkipWithError("no ad was shown: the back end did not answer");
}
BENCHMARK(BM_MainQueueGap)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
