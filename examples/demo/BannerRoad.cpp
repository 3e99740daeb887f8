/*
 * Takes a PNG banner and then a GIF banner through the SDK against the local back end, and prints
 * what the host and the user would see. The SDK is initialized first, then both banners use the
 * same window, home view and delegate, one after the other. Every wait turns the main run loop
 * instead of sleeping, so that work queued for the main thread can run. Waits for a condition end
 * after 5 s at the latest, and the road then goes on and prints the state it finds.
 */
#include "BannerRoad.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "BannerBackend.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaVaask/NorviaVaask.h"

namespace demo {

namespace {

using namespace norvia;
namespace ui = norvia::platform::ui;
using platform::dispatch::RunLoop;

// One object serves both banners, so each line carries the ad id of the banner that called.
class BannerDelegate : public AdBannerDelegate {
public:
    void adBannerDidReceiveAd(BannerView& banner) override { say(banner, "received an ad"); }
    void bannerView(BannerView& banner, const platform::URLError& error) override {
        say(banner, "failed: " + error.description());
    }
    void adBannerWillPresentScreen(BannerView& banner) override { say(banner, "opens its landing page"); }
    void adBannerWillDismissScreen(BannerView& banner) override { say(banner, "browser closed"); }
    void adBannerWillLeaveApplication(BannerView& banner) override { say(banner, "the app resigns active"); }
    void adBannerClosed(BannerView& banner) override { say(banner, "closed by the user"); }

private:
    static void say(BannerView& banner, const std::string& what) {
        std::cout << "[banner " << banner.adId() << "] " << what << "\n" << std::flush;
    }
};

// The casts drop the fraction instead of rounding, so 49.9 prints as 49.
std::string frameText(const ui::Rect& r) {
    return "(" + std::to_string(static_cast<int>(r.x)) + ", " + std::to_string(static_cast<int>(r.y)) + ", " +
           std::to_string(static_cast<int>(r.width)) + " x " + std::to_string(static_cast<int>(r.height)) + ")";
}

// Tells that an ad has arrived by the banner no longer being hidden, so the banner must be hidden
// when the wait starts. One that is already visible ends the first wait at once.
void waitShown(const std::shared_ptr<BannerView>& banner) {
    RunLoop::main().runUntil([&] { return !banner->isHidden(); }, 5.0);
    RunLoop::main().runFor(0.3);  // the trackers' replies
}

}  // namespace

void runBannerRoad(const Backend& backend) {
    std::cout << "\n== Banner ads\n" << std::flush;
    // Banners ask for ads only while the configuration's ad switch is on.
    int before = backend.requestCount();
    NorviaVaask::initialize(NorviaBuilder().push().analytics(true).beacon(false).tavo().build());
    // requestCount() is a total since the back end started, so the wait compares it with the
    // reading taken before start-up.
    RunLoop::main().runUntil([&] { return backend.requestCount() >= before + 2; }, 5.0);
    RunLoop::main().runFor(0.2);

    auto window = std::make_shared<ui::Window>(ui::Screen::main().bounds());
    auto home = std::make_shared<ui::ViewController>();
    window->setRootViewController(home);
    window->makeKeyAndVisible();
    // Set before the banner is added, because adding it lays it out against the safe area.
    home->view()->setSafeAreaInsets(ui::EdgeInsets{47, 0, 34, 0});

    auto delegate = std::make_shared<BannerDelegate>();
    auto banner = BannerView::make(BannerSize::adaptive, "Demo_Banner", true, delegate);
    home->view()->addSubview(banner);  // lays the banner out at the bottom of the safe area
    banner->loadAd();
    waitShown(banner);
    std::cout << "Banner visible: " << (banner->isHidden() ? "no" : "yes") << ", frame " << frameText(banner->frame())
              << ", creative " << (banner->imageView()->image() ? "shown" : "missing") << "\n";

    std::cout << "Tapping the banner\n" << std::flush;
    const auto openedBefore = ui::Application::shared().openedURLs().size();
    ui::tap(banner->imageView());
    RunLoop::main().runFor(0.3);
    // Only entries past the earlier size are printed: with two pages opened before and three now,
    // that is index 2 alone.
    const auto opened = ui::Application::shared().openedURLs();
    for (auto i = openedBefore; i < opened.size(); ++i) std::cout << "Opened " << opened[i] << "\n";

    std::cout << "Tapping the close icon\n" << std::flush;
    ui::tap(banner->closeButton());
    // Printed without turning the run loop, so it shows the tap's direct effect. The reload below
    // relies on the banner being hidden here, or its wait would not wait for the new ad.
    std::cout << "Banner visible: " << (banner->isHidden() ? "no" : "yes") << "\n";

    std::cout << "Loading again\n" << std::flush;
    banner->loadAd();
    waitShown(banner);
    std::cout << "Banner visible: " << (banner->isHidden() ? "no" : "yes") << "\n";
    banner->removeFromSuperview();

    auto gifBanner = BannerView::make(BannerSize::small, kGifPlacement, false, delegate);
    home->view()->addSubview(gifBanner);
    gifBanner->loadAd();
    waitShown(gifBanner);
    auto gif = ui::GifManager::shared();
    // The banner can be visible before its animation runs, so sampling starts only once the image
    // view is animating.
    RunLoop::main().runUntil([&] { return gif->isAnimating(*gifBanner->imageView()); }, 5.0);
    std::cout << "GIF frames shown:";
    std::optional<std::size_t> last;
    // Samples 40 times, 0.025 s apart, about one second in all. The GIF's frames last 0.1 s, so
    // each is seen about four times and none should be missed.
    for (int i = 0; i < 40; ++i) {
        auto frame = gif->currentFrameIndex(*gifBanner->imageView());
        // Prints an index only when it changes: samples 0 0 0 1 1 2 give "0 1 2". An empty sample
        // prints nothing but is remembered, so the same frame is printed again after a gap.
        if (frame && frame != last) std::cout << " " << *frame;
        last = frame;
        RunLoop::main().runFor(0.025);
    }
    std::cout << "\n";
    ui::tap(gifBanner->closeButton());  // hidden icon: nothing happens
    gifBanner->removeFromSuperview();
    // Gives up the key window taken by makeKeyAndVisible(), so the application does not go on
    // using this road's window.
    ui::Application::shared().setKeyWindow(nullptr);
}

}  // namespace demo
