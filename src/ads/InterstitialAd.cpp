// The interstitial ad object: owns its screen and passes the screen's notices on to the host's
// delegate.
#include "NorviaVaask/InterstitialAd.h"

#include <utility>

#include "NorviaPlatform/Console.h"
#include "ads/AdScreenHelpers.h"
#include "ads/InterstitialController.h"

namespace norvia {

namespace ui = platform::ui;

namespace {
// The ad's text form: the module and the class, as the platform prints an object without a
// description of its own.
constexpr const char* kTextForm = "NorviaVask.InterstitialAD";
}  // namespace

InterstitialDelegate::~InterstitialDelegate() = default;

InterstitialAD::InterstitialAD(Made, std::string adId) : adId_(std::move(adId)) {}

std::shared_ptr<InterstitialAD> InterstitialAD::make(const std::string& adId) {
    auto ad = std::make_shared<InterstitialAD>(Made{}, adId);
    ad->controller_ = InterstitialController::make(ad, adId);
    ad->wireCallbacks();
    return ad;
}

InterstitialAD::~InterstitialAD() { platform::console::print(std::string("DEINITED ") + kTextForm); }

std::string InterstitialAD::description() const { return kTextForm; }

std::shared_ptr<InterstitialController> InterstitialAD::screen() const {
    return controller_ ? controller_ : shownController_.lock();
}

std::shared_ptr<ui::ViewController> InterstitialAD::interstitialController() const { return screen(); }

// Each notice holds the ad weakly and reaches the delegate only while both exist. The closed and
// will-dismiss notices end the ad's screen whether or not anyone listens.
void InterstitialAD::wireCallbacks() {
    if (!controller_) return;
    std::weak_ptr<InterstitialAD> weak = shared_from_this();
    auto forward = [weak](void (InterstitialDelegate::*call)(InterstitialAD&), bool endsScreen) {
        return [weak, call, endsScreen](const std::shared_ptr<InterstitialAD>&) {
            auto self = weak.lock();
            if (!self) return;
            if (auto delegate = self->interstitialDelegate()) ((*delegate).*call)(*self);
            if (endsScreen) {
                self->controller_.reset();
                self->shownController_.reset();
            }
        };
    };
    controller_->didReceiveInterstitialCLSR = forward(&InterstitialDelegate::interstitialDidReceiveAd, false);
    controller_->interstitialFailedCLSR = [weak](const std::shared_ptr<InterstitialAD>&,
                                                 const std::optional<platform::URLError>& error) {
        auto self = weak.lock();
        if (!self || !error) return;
        if (auto delegate = self->interstitialDelegate()) delegate->interstitialView(*self, *error);
    };
    controller_->willPresentInterstitialCLSR = forward(&InterstitialDelegate::interstitialWillPresentScreen, false);
    controller_->willDismissInterstitialCLSR = forward(&InterstitialDelegate::interstitialWillDismissScreen, true);
    controller_->willLeaveApplicationInterstitialCLSR =
        forward(&InterstitialDelegate::interstitialWillLeaveApplication, false);
    controller_->interstitialClosedCLSR = forward(&InterstitialDelegate::interstitialClosed, true);
    controller_->screenDidDisappearCLSR = [weak](const std::shared_ptr<InterstitialController>& screen) {
        auto self = weak.lock();
        if (!self || self->shownController_.lock() != screen) return;  // not its screen any more
        self->controller_ = screen;
        self->shownController_.reset();
    };
}

void InterstitialAD::showAd() {
    if (!controller_ || !controller_->isReady()) return;  // no screen, not ready, or already on show
    presentReadyScreen(controller_, shownController_);
}

}  // namespace norvia
