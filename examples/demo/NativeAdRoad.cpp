// The demo's native ad road: the loader asks the local ad feed for an ad and sends its impression, the
// native ad view shows it, sends the view tracker when it is added to the screen, and a tap on its
// action view sends the click tracker and opens the landing page. Also the back end's native routes.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "Backend.h"
#include "NativeAdRoad.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIColor.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaVaask/NativeAd.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "NorviaVaask/NorviaVaaskFacade.h"

using namespace norvia;
using platform::dispatch::RunLoop;

namespace demo {

namespace {

std::atomic<int> gNativeRequests{0};

void showRequest(const httplib::Request& req, int status) {
    printRequestLines("  [back end] " + req.method + " " + req.target + " -> " + std::to_string(status) + "\n");
}

class DemoLoaderDelegate : public NorviaAdLoaderDelegate {
public:
    void adLoader(NorviaAdLoader&, const std::string& error) override {
        std::cout << "[ad loader] no ad: " << error << "\n";
    }
    void adLoaderDidFinishLoading(NorviaAdLoader&, std::shared_ptr<const TavoObject>) override {
        std::cout << "[ad loader] ad received\n";
    }
};

void waitForNativeRequests(int count) {
    RunLoop::main().runUntil([&] { return gNativeRequests >= count; }, 5.0);
    RunLoop::main().runFor(0.2);
}

}  // namespace

std::string nativeAdFeedReply(const std::string& base) {
    return R"({"ts":"1700000000","items":[{"w":390,"h":844,"md":{"l2":"native-demo","img":")" + base +
           R"(/native/creative.png","url":")" + base + R"(/native/landing?s=${l2}","title":"Spring",)" +
           R"("cpm_t":[")" + base + R"(/native/track/imp?s=${l2}"],"cpv_t":[")" + base +
           R"(/native/track/view?s=${l2}"],"cpc_t":[")" + base + R"(/native/track/click?s=${l2}"]}}]})";
}

// The native ad's creative and trackers; registered ahead of the back end's other routes (the feed
// itself is answered by the banner's feed route, which hands this placement to nativeAdFeedReply).
void registerNativeAdRoutes(httplib::Server& server, std::function<std::string()> /*baseURL*/) {
    auto count = [] { ++gNativeRequests; };
    server.Get("/native/creative.png", [count](const httplib::Request& req, httplib::Response& res) {
        count();
        auto png = platform::ui::Image::solid(32, 32, platform::ui::Color::blueColor())->pngData();
        res.set_content(png.value_or(""), "image/png");
        showRequest(req, 200);
    });
    server.Get(R"(/native/track/.*)", [count](const httplib::Request& req, httplib::Response& res) {
        count();
        res.status = 204;
        showRequest(req, 204);
    });
}

void runNativeAdRoad(const Backend& backend) {
    std::cout << "\n== Native ad: loader and native ad view\n" << std::flush;
    auto config = NorviaBuilder().push().tavo().build();
    NorviaVaask::initialize(config);
    RunLoop::main().runFor(0.3);

    auto delegate = std::make_shared<DemoLoaderDelegate>();
    auto loader = NorviaAdLoader::make(nullptr, NativeAdSize::medium);
    loader->setDelegate(delegate);
    std::shared_ptr<const TavoObject> ad;
    int before = gNativeRequests;
    loader->loadAd([&ad](std::shared_ptr<const TavoObject> received, std::optional<std::string>) {
        std::cout << "[ad loader] completion with the ad\n";
        ad = std::move(received);
    });
    RunLoop::main().runUntil([&] { return ad != nullptr; }, 5.0);
    waitForNativeRequests(before + 2);  // the feed and the impression
    if (!ad) {
        std::cout << "No native ad arrived.\n";
        return;
    }

    auto view = NativeAdView::make(platform::ui::Rect(0, 0, 390, 300));
    view->setNativeAd(ad);
    before = gNativeRequests;
    // The host fills the parts; the creative is the one its back end serves for this ad.
    view->setMediaFrom(backend.baseURL() + "/native/creative.png");
    const auto image = view->adImage()->image();
    std::cout << "Media: " << (image ? std::to_string(image->width()) + "x" + std::to_string(image->height()) : "none")
              << "\n";
    std::cout << "Parts: \"" << view->titleLabel()->text().value_or("") << "\", \""
              << view->subtitleLabel()->text().value_or("") << "\"\n";
    auto screen = std::make_shared<platform::ui::View>(platform::ui::Rect(0, 0, 390, 844));
    auto action = view->actionView();
    action->setFrame(platform::ui::Rect(20, 240, 350, 44));
    view->addSubview(action);
    std::cout << "Adding the native view to the screen (view tracker)\n";
    screen->addSubview(view);
    waitForNativeRequests(before + 1);
    std::cout << "Tapping the action view (click tracker and landing page)\n";
    before = gNativeRequests;
    const auto openedBefore = platform::ui::Application::shared().openedURLs().size();
    platform::ui::tap(action);
    waitForNativeRequests(before + 1);
    const auto opened = platform::ui::Application::shared().openedURLs();
    for (auto i = openedBefore; i < opened.size(); ++i) std::cout << "Opened " << opened[i] << "\n";
    view->removeFromSuperview();
}

}  // namespace demo
