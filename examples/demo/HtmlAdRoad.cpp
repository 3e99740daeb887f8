// The demo's HTML ad road: the SDK's built-in page in a full-screen web view; a tap on the page
// takes the screen away and opens the store page in the in-app browser.
#include "HtmlAdRoad.h"

#include <iostream>
#include <memory>
#include <string>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/SafariViewController.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaVaask/HtmlAd.h"

using namespace norvia;
using platform::dispatch::RunLoop;
namespace ui = platform::ui;

namespace demo {

namespace {

// Puts the built-in HTML ad over an empty home screen, taps it, reports the browser that follows
// and then loads the same ad a second time. The delegate only prints its events; the results come
// from what the home controller presents after each step. The key window is set up before the ad
// loads and cleared once the ad has been released.
class DemoHtmlDelegate : public HtmlAdDelegate {
public:
    void htmlAdTapped(const std::string& ad) override { std::cout << "[html ad] " << ad << " tapped\n"; }
    void htmlAdDismissed(const std::string& ad) override { std::cout << "[html ad] " << ad << " dismissed\n"; }
    void htmlAdFailedToLoad(const std::string& ad, const platform::URLError& error) override {
        std::cout << "[html ad] " << ad << " failed: " << error.localizedDescription << "\n";
    }
};

}  // namespace

void runHtmlAdRoad(const Backend&) {
    std::cout << "\n== HTML ad\n" << std::flush;
    auto window = std::make_shared<ui::Window>(ui::Screen::main().bounds());
    auto home = std::make_shared<ui::ViewController>();
    window->setRootViewController(home);
    window->makeKeyAndVisible();

    auto delegate = std::make_shared<DemoHtmlDelegate>();
    auto ad = HtmlAD::make();
    ad->setHtmlDelegate(delegate);
    std::cout << "Built-in page: " << ad->htmlString().size() << " bytes\n";
    ad->loadHTMLAd();
    std::cout << "Shown: " << (home->presentedViewController() ? "yes" : "no") << "\n";

    std::cout << "Tapping the page\n" << std::flush;
    // The middle of a 390 x 844 screen: 390 / 2 = 195 and 844 / 2 = 422.
    ui::tapAt(window, ui::Point{195, 422});
    // Gives work queued by the tap a chance to run before the presented screen is read.
    RunLoop::main().runFor(0.1);
    // The cast gives null both when nothing is presented and when another kind of screen is, so
    // "none" covers both.
    auto browser = std::dynamic_pointer_cast<platform::browser::SafariViewController>(home->presentedViewController());
    std::cout << "In-app browser: " << (browser ? browser->url().absoluteString() : std::string("none")) << "\n";
    // The next check accepts whatever screen home presents, so a browser left open would be
    // reported as the ad.
    if (browser) browser->finish(false);
    // The comma operator runs the load first and only then looks at home.
    std::cout << "Showing the spent ad again: "
              << (ad->loadHTMLAd(), home->presentedViewController() ? "shown" : "nothing shown") << "\n";
    // The ad goes before the loop's last turn, so clean-up it queues can run while the window is
    // still key.
    ad.reset();
    RunLoop::main().runFor(0.1);
    ui::Application::shared().setKeyWindow(nullptr);
}

}  // namespace demo
