// The HTML ad object: reads the built-in page, owns its screen and passes the screen's notices on to
// the host's delegate.
#include "NorviaVaask/HtmlAd.h"

#include <utility>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/FileManager.h"
#include "ads/AdScreenHelpers.h"
#include "ads/HtmlAdController.h"
#include "core/NorviaState.h"
#include "settings/Settings.h"

namespace norvia {

namespace ui = platform::ui;

namespace {

constexpr const char* kTextForm = "NorviaVask.HtmlAD";
// A file that is not there, as the file system reports it.
constexpr int kFileReadNoSuchFileCode = 260;
constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";

// The built-in page: the HTML file of the SDK's bundle that the settings name; empty when the
// bundle or the file cannot be found.
std::string builtInPage() {
    auto bundle = NorviaState::bundle();
    if (!bundle) return {};
    auto path = bundle->pathForResource(setting(Setting::HtmlAdPage), "");
    if (!path) return {};
    return platform::FileManager::defaultManager().contentsOfFile(*path).value_or(std::string());
}

platform::URLError missingPageError() {
    platform::URLError error;
    error.code = kFileReadNoSuchFileCode;
    error.domain = kCocoaErrorDomain;
    error.localizedDescription = "The ad's page could not be read from the SDK bundle.";
    return error;
}

}  // namespace

HtmlAdDelegate::~HtmlAdDelegate() = default;

// The ad's state, kept out of its layout.
struct HtmlAD::Impl {
    std::weak_ptr<HtmlAdDelegate> delegate;
    // The screen: owned by the ad, except while it is on show, when its presenter owns it and the ad
    // only refers to it (the screen then keeps the ad alive; neither keeps the other in a loop).
    std::shared_ptr<HtmlAdController> controller;
    std::weak_ptr<HtmlAdController> shownController;
    std::string htmlString;
};

HtmlAD::HtmlAD(Made) : impl_(std::make_unique<Impl>()) { impl_->htmlString = builtInPage(); }

std::shared_ptr<HtmlAD> HtmlAD::make() {
    auto ad = std::make_shared<HtmlAD>(Made{});
    ad->impl_->controller = HtmlAdController::make(ad);
    ad->observeEvents();
    return ad;
}

HtmlAD::~HtmlAD() { platform::console::print(std::string("DEINITED ") + kTextForm); }

std::string HtmlAD::description() const { return kTextForm; }

std::shared_ptr<HtmlAdDelegate> HtmlAD::htmlDelegate() const { return impl_->delegate.lock(); }
void HtmlAD::setHtmlDelegate(std::weak_ptr<HtmlAdDelegate> delegate) { impl_->delegate = std::move(delegate); }
const std::string& HtmlAD::htmlString() const { return impl_->htmlString; }

std::shared_ptr<HtmlAdController> HtmlAD::screen() const {
    return impl_->controller ? impl_->controller : impl_->shownController.lock();
}

std::shared_ptr<ui::ViewController> HtmlAD::htmlAdController() const { return screen(); }

void HtmlAD::releaseScreen() {
    impl_->controller.reset();
    impl_->shownController.reset();
}

// Each notice holds the ad weakly and does nothing once it is gone. A tap or a close spends the ad:
// afterwards it has neither screen nor delegate.
void HtmlAD::observeEvents() {
    if (!impl_->controller) return;
    std::weak_ptr<HtmlAD> weak = shared_from_this();
    impl_->controller->addDismissedCLSR = [weak](const std::shared_ptr<HtmlAD>&) {
        auto self = weak.lock();
        if (!self) return;
        if (auto delegate = self->htmlDelegate()) delegate->htmlAdDismissed(kAdName);
        self->impl_->delegate.reset();
        self->releaseScreen();
    };
    impl_->controller->webViewTappedCLSR = [weak](const std::shared_ptr<HtmlAD>&) {
        auto self = weak.lock();
        if (!self) return;
        if (auto delegate = self->htmlDelegate()) delegate->htmlAdTapped(kAdName);
        self->releaseScreen();
        self->impl_->delegate.reset();
    };
    impl_->controller->htmlAdFailedToLoadCLSR = [weak](const std::shared_ptr<HtmlAD>&,
                                                       const std::optional<platform::URLError>& error) {
        auto self = weak.lock();
        if (!self || !error) return;
        if (auto delegate = self->htmlDelegate()) delegate->htmlAdFailedToLoad(kAdName, *error);
    };
    impl_->controller->screenDidDisappearCLSR = [weak](const std::shared_ptr<HtmlAdController>& screen) {
        auto self = weak.lock();
        if (!self || self->impl_->shownController.lock() != screen) return;  // not its screen any more
        self->impl_->controller = screen;
        self->impl_->shownController.reset();
    };
}

void HtmlAD::loadHTMLAd() {
    if (!impl_->controller) return;  // spent, or already on show
    // Without its page the screen would show an empty page that can only be closed.
    if (impl_->htmlString.empty()) {
        impl_->controller->htmlAdFailedToLoadCLSR(shared_from_this(), missingPageError());
        return;
    }
    presentReadyScreen(impl_->controller, impl_->shownController);
}

}  // namespace norvia
