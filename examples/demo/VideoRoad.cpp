// The demo's video ad road. The platform's player decodes nothing: the demo stands in for the
// media engine, loading the served file's boxes (its duration) and saying when the item is ready;
// the time then runs on the real clock to the file's end.
#include "VideoRoad.h"
#include "Backend.h"

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Media.h"
#include "NorviaPlatform/SafariViewController.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaVaask/VideoAd.h"

using namespace norvia;
using platform::dispatch::RunLoop;

namespace demo {

namespace {

// One second of "video": the brand box, a movie header (600 units at 600 a second) and media data.
std::string sampleVideo() {
    // Most significant byte first, as MP4 box fields need: the shifts run 24, 16, 8, 0, so 600
    // (0x258) becomes 00 00 02 58.
    auto be32 = [](uint32_t v) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
        return out;
    };
    // The size field counts its own four bytes and the four of the type, hence the 8. Boxes nest
    // by passing one as the payload of another.
    auto box = [&](const std::string& type, const std::string& payload) {
        return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
    };
    // The leading zero bytes are version 0 and the flags; version 0 makes the two times, the
    // timescale and the duration 32-bit fields. The 80 zero bytes fill the header up to its fixed
    // 100-byte payload, and 600 / 600 gives the one second.
    const std::string mvhd = std::string(4, '\0') + be32(0) + be32(0) + be32(600) + be32(600) + std::string(80, '\0');
    // The boxes come to 28 + 116 + 264 = 408 bytes. The movie box holds no track, so the media
    // data is mere filler.
    return box("ftyp", "isom" + be32(512) + "isomiso2mp41") + box("moov", box("mvhd", mvhd)) +
           box("mdat", std::string(256, '\x42'));
}

// Prints each event of an ad and keeps two flags that runVideoRoad reads: finished ends its waits
// for playback, rewarded feeds its last line.
class DemoVideoDelegate : public VideoAdDelegate {
public:
    void earnedVideoAd(FullScreenVideoAd&, const FullScreenVideoAd::ReceivedReward& reward) override {
        std::cout << "[video] reward earned: " << reward.name << " = " << reward.value.dump() << "\n";
        rewarded = true;
    }
    void videoAdReceived(FullScreenVideoAd&) override { std::cout << "[video] ready to play\n"; }
    void videoAdOpened(FullScreenVideoAd&) override { std::cout << "[video] tapped: opening the store page\n"; }
    void videoAdStartedPlaying(FullScreenVideoAd&) override { std::cout << "[video] started playing\n"; }
    void videoAdFinishedPlaying(FullScreenVideoAd&) override {
        std::cout << "[video] played to the end\n";
        finished = true;
    }
    void videoAdClosed(FullScreenVideoAd&) override { std::cout << "[video] closed\n"; }
    void videoAdWillLeaveApplication(FullScreenVideoAd&) override { std::cout << "[video] app leaves\n"; }
    // A failure leaves finished unset, so a wait for the end then lasts until its time limit.
    void videoFailed(FullScreenVideoAd&, const std::optional<platform::media::MediaError>& error) override {
        std::cout << "[video] failed: " << (error ? error->description() : std::string("no error")) << "\n";
    }
    bool finished = false;
    bool rewarded = false;
};

// Loads the served file's boxes and makes the item ready with their duration.
bool startVideo(FullScreenVideoAd& ad) {
    // Without a player item there is nothing to load, and false tells the caller to skip its wait
    // for the end.
    auto item = ad.playerItem();
    if (!item) return false;
    auto loaded = std::make_shared<bool>(false);  // outlives a wait that gives up
    // The flag is set in a main-queue block, so it is written where the wait below reads it,
    // whichever thread calls the handler.
    item->asset()->loadValuesAsynchronously(
        [loaded] { platform::dispatch::Queue::main()->async([loaded] { *loaded = true; }); });
    RunLoop::main().runUntil([&] { return *loaded; }, 5.0);
    if (!*loaded) return false;
    std::cout << "Sample video: " << (item->asset()->isPlayable() ? "an MP4 file" : "not playable") << " of "
              << item->asset()->duration() << " s\n";
    // Readiness is announced only after the load, when the duration is known. The true that
    // follows means loaded, even for a file reported as not playable.
    item->testBecomeReady();
    return true;
}

}  // namespace

void registerVideoRoutes(httplib::Server& server) {
    const std::string video = sampleVideo();
    // The handler captures its own copy of the bytes, because it runs after this function's local
    // string is gone.
    server.Get(kSampleVideoPath, [video](const httplib::Request& req, httplib::Response& res) {
        res.set_content(video, "video/mp4");
        res.status = 200;
        printRequestLines("  [back end] " + req.method + " " + req.target + " -> 200 (" + std::to_string(video.size()) +
                          " bytes)\n");
    });
}

void runVideoRoad(const Backend&) {
    std::cout << "\n== Video ads: full screen and rewarded\n" << std::flush;
    // A screen of the host's own, with nothing presented over it, as the ads present from the key
    // window's root.
    auto window = std::make_shared<platform::ui::Window>();
    auto home = std::make_shared<platform::ui::ViewController>();
    window->setRootViewController(home);
    window->makeKeyAndVisible();
    // One delegate serves both ads, so its flags carry over from the first to the second unless
    // they are reset.
    auto delegate = std::make_shared<DemoVideoDelegate>();

    {
        std::cout << "-- Full-screen video\n";
        auto ad = std::make_shared<FullScreenVideoAd>();
        ad->setVideoDelegate(delegate);
        ad->build(VideoAdType::fullScreen);
        // Gives work queued on the main loop a chance to run before the button's state is read.
        RunLoop::main().runFor(0.1);
        std::cout << "Close button " << (ad->closeButton()->isHidden() ? "hidden" : "shown") << "\n";
        // The sample lasts one second, so the 5 s limit matters only when no end is reported.
        if (startVideo(*ad)) RunLoop::main().runUntil([&] { return delegate->finished; }, 5.0);
        std::cout << "Progress bar " << (ad->progressView()->superview() ? "still shown" : "taken away") << "\n";
        platform::ui::tap(ad->view());
        // The cast gives null when nothing, or some other controller, is presented over home; the
        // browser steps are then skipped.
        if (auto browser =
                std::dynamic_pointer_cast<platform::browser::SafariViewController>(home->presentedViewController())) {
            std::cout << "In-app browser on " << browser->url().absoluteString() << "\n";
            browser->finish(false);
        }
    }
    RunLoop::main().runFor(0.1);

    {
        std::cout << "-- Rewarded video\n";
        // Left true by the first ad, this flag would end the second wait at once.
        delegate->finished = false;
        auto ad = std::make_shared<FullScreenVideoAd>();
        ad->setVideoDelegate(delegate);
        ad->build(VideoAdType::reward);
        RunLoop::main().runFor(0.1);
        std::cout << "Close button " << (ad->closeButton()->isHidden() ? "hidden" : "shown") << "\n";
        if (startVideo(*ad)) RunLoop::main().runUntil([&] { return delegate->finished; }, 5.0);
        std::cout << "Waiting for the close button (5 s after the ad was built)\n" << std::flush;
        auto button = ad->closeButton();
        // The 6 s limit starts after loading and playback, so it outlasts the 5 s counted from the
        // build.
        RunLoop::main().runUntil([&] { return !button->isHidden(); }, 6.0);
        std::cout << "Close button " << (button->isHidden() ? "hidden" : "shown") << "; tapping it\n";
        platform::ui::tap(button);
    }
    // Lets work that follows the tap run before the reward flag is read.
    RunLoop::main().runFor(0.1);
    std::cout << "Reward granted: " << (delegate->rewarded ? "yes" : "no") << "\n";
}

}  // namespace demo
