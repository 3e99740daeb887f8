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

HtmlAD::HtmlAD(Made) : htmlString_(builtInPage()) {}

std::shared_ptr<HtmlAD> HtmlAD::make() {
    auto ad = std::make_shared<HtmlAD>(Made{});
    ad->controller_ = HtmlAdController::make(ad);
    ad->observeEvents();
    return ad;
}

HtmlAD::~HtmlAD() { platform::console::print(std::string("DEINITED ") + kTextForm); }

std::string HtmlAD::description() const { return kTextForm; }

std::shared_ptr<HtmlAdController> HtmlAD::screen() const { return controller_ ? controller_ : shownController_.lock(); }

std::shared_ptr<ui::ViewController> HtmlAD::htmlAdController() const { return screen(); }

void HtmlAD::releaseScreen() {
    controller_.reset();
    shownController_.reset();
}

// Each notice holds the ad weakly and does nothing once it is gone. A tap or a close spends the ad:
// afterwards it has neither screen nor delegate.
void HtmlAD::observeEvents() {
    if (!controller_) return;
    std::weak_ptr<HtmlAD> weak = shared_from_this();
    controller_->addDismissedCLSR = [weak](const std::shared_ptr<HtmlAD>&) {
        auto self = weak.lock();
        if (!self) return;
        if (auto delegate = self->htmlDelegate()) delegate->htmlAdDismissed(kAdName);
        self->delegate_.reset();
        self->releaseScreen();
    };
    controller_->webViewTappedCLSR = [weak](const std::shared_ptr<HtmlAD>&) {
        auto self = weak.lock();
        if (!self) return;
        if (auto delegate = self->htmlDelegate()) delegate->htmlAdTapped(kAdName);
        self->releaseScreen();
        self->delegate_.reset();
    };
    controller_->htmlAdFailedToLoadCLSR = [weak](const std::shared_ptr<HtmlAD>&,
                                                 const std::optional<platform::URLError>& error) {
        auto self = weak.lock();
        if (!self || !error) return;
        if (auto delegate = self->htmlDelegate()) delegate->htmlAdFailedToLoad(kAdName, *error);
    };
    controller_->screenDidDisappearCLSR = [weak](const std::shared_ptr<HtmlAdController>& screen) {
        auto self = weak.lock();
        if (!self || self->shownController_.lock() != screen) return;  // not its screen any more
        self->controller_ = screen;
        self->shownController_.reset();
    };
}

void HtmlAD::loadHTMLAd() {
    if (!controller_) return;  // spent, or already on show
    // Without its page the screen would show an empty page that can only be closed.
    if (htmlString_.empty()) {
        controller_->htmlAdFailedToLoadCLSR(shared_from_this(), missingPageError());
        return;
    }
    presentReadyScreen(controller_, shownController_);
}

}  // namespace norvia
