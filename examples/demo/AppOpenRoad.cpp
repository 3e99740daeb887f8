// The demo's app-open ad road: the app preloads its app-open ad at launch (feed, impression tracker,
// creative), shows it over its launch screen (view tracker), the user taps the ad (click tracker, no
// page opens) and then Continue, which closes the screen and preloads the next ad at once.
#include "AppOpenRoad.h"
#include "Backend.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIColor.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaVaask/AppOpenAd.h"

using namespace norvia;
using platform::dispatch::RunLoop;
namespace ui = platform::ui;

namespace demo {

namespace {

// Totals the creative and tracker requests answered so far; the feed is answered by the banner's
// route and does not count here. Server threads raise it while the main thread polls it, so it has
// to be atomic.
std::atomic<int> gAppOpenRequests{0};
// Numbers the feed replies from 1. The number gives each ad its id, and whether it is odd or even
// picks the creative.
std::atomic<int> gAppOpenFeeds{0};
// Guards the output of this file's delegate and showRequest(). The latter still holds it when
// printRequestLines() takes its own lock, so the order is this lock first, then that one.
std::mutex gPrintMutex;

void showRequest(const httplib::Request& req, int status) {
    std::lock_guard<std::mutex> lk(gPrintMutex);
    printRequestLines("  [back end] " + req.method + " " + req.target + " -> " + std::to_string(status) + "\n");
}

class DemoAppOpenDelegate : public AppOpenAdDelegate {
public:
    void didFailToLoadAd() override { say("no app-open ad this time"); }
    void addWillPresentFullScreenContent() override { say("loading an app-open ad"); }
    void adDidDismissFullScreenContent() override { say("the user continued to the app"); }

private:
    static void say(const std::string& text) {
        std::lock_guard<std::mutex> lk(gPrintMutex);
        std::cout << "[app-open delegate] " << text << "\n" << std::flush;
    }
};

// The count is a running total, not a number of new requests, so callers pass an earlier reading
// plus what they expect. After 5 s the wait gives up and the road goes on. The handlers count a
// request before they answer it, so the extra 0.3 s leaves time for the reply to arrive and be
// handled.
void waitForRequests(int count) {
    RunLoop::main().runUntil([&] { return gAppOpenRequests >= count; }, 5.0);
    RunLoop::main().runFor(0.3);
}

// The first button in the screen's view tree (the screen's only one is Continue).
std::shared_ptr<ui::Button> findButton(const std::shared_ptr<ui::View>& view) {
    // Tests the view itself before its children, depth first. The view must not be null, because
    // its subviews are read when the cast yields nothing.
    if (auto button = std::dynamic_pointer_cast<ui::Button>(view)) return button;
    for (const auto& sub : view->subviews())
        if (auto found = findButton(sub)) return found;
    return nullptr;
}

}  // namespace

std::string appOpenFeedReply(const std::string& base) {
    // The new number is kept in a local, so the id and the creative agree even if two replies are
    // built at once. The first reply is open-1 with sunrise.jpg, the second open-2 with
    // sunset.jpg, the third open-3 with sunrise.jpg again.
    const int n = ++gAppOpenFeeds;
    const std::string creative = n % 2 ? "/appopen/sunrise.jpg" : "/appopen/sunset.jpg";
    const std::string id = "open-" + std::to_string(n);
    // The ${l2} in the tracker addresses is plain text in a raw string: it goes out unexpanded,
    // next to the l2 value meant for it.
    return R"({"ts":"1700000000","items":[{"w":390,"h":844,"md":{"l2":")" + id + R"(","img":")" + base + creative +
           R"(","cpm_t":[")" + base + R"(/appopen/track/imp?s=${l2}"],"cpv_t":[")" + base +
           R"(/appopen/track/view?s=${l2}"],"cpc_t":[")" + base + R"(/appopen/track/click?s=${l2}"]}}]})";
}

void registerAppOpenRoutes(httplib::Server& server) {
    server.Get(R"(/appopen/(sunrise|sunset)\.jpg)", [](const httplib::Request& req, httplib::Response& res) {
        ++gAppOpenRequests;
        // Group 1 of the route's pattern is the name without its extension, either sunrise or
        // sunset.
        const bool sunrise = req.matches[1] == "sunrise";
        auto image = ui::Image::solid(117, 253, sunrise ? ui::Color::orangeColor() : ui::Color::purpleColor());
        res.set_content(image->jpegData(0.8).value_or(""), "image/jpeg");
        showRequest(req, 200);
    });
    server.Get(R"(/appopen/track/.*)", [](const httplib::Request& req, httplib::Response& res) {
        ++gAppOpenRequests;
        // A tracker needs no content back, so the reply is 204 with an empty body.
        res.status = 204;
        showRequest(req, 204);
    });
}

void runAppOpenRoad(const Backend&) {
    std::cout << "\n== App-open ad: preload, show, Continue, next load\n" << std::flush;
    auto delegate = std::make_shared<DemoAppOpenDelegate>();
    auto ad = AppOpenAd::shared();
    ad->setDelegate(delegate);

    // The app's launch screen, in a window of its own with the device's safe area.
    auto launch = std::make_shared<ui::ViewController>();
    auto window = std::make_shared<ui::Window>();
    window->setSafeAreaInsets(ui::EdgeInsets{47, 0, 34, 0});
    window->setRootViewController(launch);
    window->makeKeyAndVisible();

    std::cout << "Preloading the app-open ad for " << kAppOpenPlacement << "\n";
    // Read before the load starts: requests are counted on server threads and may arrive before
    // the wait begins. A later reading could include them, and the wait would then run into its
    // timeout.
    int before = gAppOpenRequests;
    ad->loadAppOpenAd(kAppOpenPlacement);
    waitForRequests(before + 2);  // the creative and the impression

    std::cout << "Showing it over the launch screen\n";
    before = gAppOpenRequests;
    ad->tryDisplayAd(launch);
    // Read straight after the call, without turning the run loop, so a null here means that no
    // loaded ad was presented.
    auto screen = launch->presentedViewController();
    if (!screen) {
        std::cout << "No app-open ad was ready.\n";
        return;
    }
    waitForRequests(before + 1);  // the view tracker
    auto view = screen->view();
    auto button = findButton(view);
    // Falls back to "?" when there is no button or it has no attributed title. Line breaks then
    // become slashes, which keeps the title on one output line.
    std::string title = button && button->attributedTitle() ? button->attributedTitle()->string() : "?";
    for (auto& c : title)
        if (c == '\n') c = '/';
    std::cout << "Screen " << screen->className() << " is up; its bar reads \"" << title << "\"\n";

    std::cout << "Tapping the ad (click tracker; no page opens)\n";
    before = gAppOpenRequests;
    // The list holds every page opened so far, so the difference from this size is what the tap
    // added.
    const auto openedBefore = ui::Application::shared().openedURLs().size();
    ui::tapAt(view, ui::Point{195, 500});
    waitForRequests(before + 1);
    std::cout << "Pages opened by the tap: " << ui::Application::shared().openedURLs().size() - openedBefore << "\n";

    std::cout << "Tapping Continue\n";
    // Taken before the tap because Continue starts the next load itself.
    before = gAppOpenRequests;
    if (button) ui::tap(button);
    // Printed before the run loop turns again, so it shows what the tap did on its own.
    std::cout << "Screen still up: " << (launch->presentedViewController() ? "yes" : "no") << "\n";
    waitForRequests(before + 2);  // the next ad's creative and impression
    std::cout << "The next app-open ad is loaded; showing it again\n";
    before = gAppOpenRequests;
    ad->tryDisplayAd(launch);
    // One request is enough this time: the creative and the impression were already awaited after
    // Continue.
    waitForRequests(before + 1);
    if (auto next = launch->presentedViewController()) {
        std::cout << "Screen " << next->className() << " is up again; the host closes it with Continue\n";
        if (auto nextButton = findButton(next->view())) ui::tap(nextButton);
        RunLoop::main().runFor(0.5);  // the following preload
    }
    // The ad object is shared and outlives this road, so the delegate is taken off it before the
    // local pointer goes.
    ad->setDelegate({});
}

}  // namespace demo
