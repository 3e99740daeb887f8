// The demo's interstitial road: the ad asks the local feed for a full-screen ad, sends its
// impression, shows its image and title once ready, opens the landing page on a tap ("Open Ad") and
// closes with its close button.
#include "InterstitialRoad.h"
#include "Backend.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIColor.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaVaask/InterstitialAd.h"

using namespace norvia;
using platform::dispatch::RunLoop;
namespace ui = platform::ui;

namespace demo {

namespace {

// Serves one full-screen ad's creative and tracker and walks the ad through loading, showing,
// tapping and closing. The handlers raise this counter on the server's side while the run polls it
// from the main loop, which is why it is atomic. The delegate's received flag is the other half of
// that wait: the road shows the ad only after it is set. What happens on screen is read from the
// controllers and from the application's list of opened addresses.
std::atomic<int> gInterstitialRequests{0};

// req.target keeps the query, so the tracker's s value appears in the log; req.path would drop it.
void showRequest(const httplib::Request& req, int status) {
    printRequestLines("  [back end] " + req.method + " " + req.target + " -> " + std::to_string(status) + "\n");
}

class DemoInterstitialDelegate : public InterstitialDelegate {
public:
    // Polled by the run; it stays false when the ad fails, and the run then gives up after its
    // time limit.
    bool received = false;
    bool closed = false;
    void interstitialDidReceiveAd(InterstitialAD&) override {
        std::cout << "[interstitial] ad received, ready to show\n";
        received = true;
    }
    void interstitialView(InterstitialAD&, const platform::URLError& error) override {
        std::cout << "[interstitial] no ad: " << error.localizedDescription << "\n";
    }
    void interstitialWillPresentScreen(InterstitialAD&) override { std::cout << "[interstitial] tapped\n"; }
    void interstitialWillDismissScreen(InterstitialAD&) override { std::cout << "[interstitial] browser closed\n"; }
    void interstitialWillLeaveApplication(InterstitialAD&) override { std::cout << "[interstitial] leaving the app\n"; }
    void interstitialClosed(InterstitialAD&) override {
        std::cout << "[interstitial] closed\n";
        closed = true;
    }
};

}  // namespace

// Builds the JSON by joining text, so base goes in unescaped and must hold no quote or backslash.
// ${l2} is plain text to C++ and leaves here unexpanded, next to the "l2" value iti-demo in the
// same item.
std::string interstitialFeedReply(const std::string& base) {
    return R"({"ts":"1700000000","items":[{"w":390,"h":844,"md":{"l2":"iti-demo","img":")" + base +
           R"(/interstitial/creative.png","title":"Spring sale: everything half price this week",)" + R"("cpm_t":[")" +
           base + R"(/interstitial/track/imp?s=${l2}"]}}]})";
}

void registerInterstitialRoutes(httplib::Server& server) {
    // The lambda captures nothing, as the counter has static lifetime; the handlers can keep
    // copies after this function returns.
    auto count = [] { ++gInterstitialRequests; };
    server.Get("/interstitial/creative.png", [count](const httplib::Request& req, httplib::Response& res) {
        count();
        auto png = ui::Image::solid(390, 422, ui::Color::greenColor())->pngData();
        // If encoding yields nothing, the reply is an empty body, still with status 200.
        res.set_content(png.value_or(""), "image/png");
        showRequest(req, 200);
    });
    server.Get(R"(/interstitial/track/.*)", [count](const httplib::Request& req, httplib::Response& res) {
        count();
        res.status = 204;
        showRequest(req, 204);
    });
}

// Loads the ad, shows it, then taps the ad and its close button, turning the main loop after each
// tap so that the effects are in place before they are printed.
void runInterstitialRoad(const Backend&) {
    std::cout << "\n== Interstitial ad\n" << std::flush;
    auto window = std::make_shared<ui::Window>(ui::Screen::main().bounds());
    auto home = std::make_shared<ui::ViewController>();
    window->setRootViewController(home);
    window->makeKeyAndVisible();

    auto delegate = std::make_shared<DemoInterstitialDelegate>();
    // Taken before the ad is made, so requests sent from its creation onwards count. The number is
    // a baseline because the counter is not reset between runs.
    const int before = gInterstitialRequests;
    auto ad = InterstitialAD::make(kInterstitialPlacement);
    ad->setInterstitialDelegate(delegate);
    // Waits for the ready event and for two requests on the routes above: from a baseline of 4 the
    // counter must reach 6. After 5 seconds it goes on regardless, so received is tested again
    // below.
    RunLoop::main().runUntil([&] { return delegate->received && gInterstitialRequests >= before + 2; }, 5.0);
    RunLoop::main().runFor(0.2);
    if (!delegate->received) {
        std::cout << "No interstitial arrived.\n";
        // The early way out clears the key window too, so that this road's window is not left key
        // for the next.
        ui::Application::shared().setKeyWindow(nullptr);
        return;
    }

    ad->showAd();
    auto screen = ad->interstitialController();
    // The controller may be null, so it is tested first; having a presenting controller is what
    // counts as shown.
    std::cout << "Shown: " << (screen && screen->presentingViewController() ? "yes" : "no") << ", status bar "
              << (ui::ViewController::statusBarHidden() ? "hidden" : "shown") << "\n";

    std::cout << "Tapping the ad\n" << std::flush;
    // The list also holds addresses opened earlier. With 3 before the tap and 4 after it, the loop
    // below prints only index 3.
    const auto openedBefore = ui::Application::shared().openedURLs().size();
    // Half-way across and low on the screen, well away from the corner where the close button is
    // tapped next.
    ui::tapAt(window, ui::Point{195, 600});
    RunLoop::main().runFor(0.1);
    const auto opened = ui::Application::shared().openedURLs();
    for (auto i = openedBefore; i < opened.size(); ++i) std::cout << "Opened " << opened[i] << "\n";

    std::cout << "Tapping the close button\n" << std::flush;
    // The close button is reached by position, close to the top left corner, so this tap depends
    // on the ad's layout.
    ui::tapAt(window, ui::Point{20, 20});
    RunLoop::main().runFor(0.1);
    std::cout << "On show: " << (home->presentedViewController() ? "yes" : "no") << "\n";
    // screen is a second reference to the ad's controller; both are dropped before the loop turns,
    // so that queued clean-up runs before the key window is cleared.
    screen.reset();
    ad.reset();
    RunLoop::main().runFor(0.1);
    ui::Application::shared().setKeyWindow(nullptr);
}

}  // namespace demo
