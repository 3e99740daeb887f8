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

// The ad's state, kept out of its layout.
struct InterstitialAD::Impl {
    // The screen: owned by the ad, except while it is on show, when its presenter owns it and the ad
    // only refers to it (the screen then keeps the ad alive; neither keeps the other in a loop).
    std::shared_ptr<InterstitialController> controller;
    std::weak_ptr<InterstitialController> shownController;
    std::weak_ptr<InterstitialDelegate> delegate;
    std::string adId;
};

InterstitialAD::InterstitialAD(Made, std::string adId) : impl_(std::make_unique<Impl>()) {
    impl_->adId = std::move(adId);
}

std::shared_ptr<InterstitialAD> InterstitialAD::make(const std::string& adId) {
    auto ad = std::make_shared<InterstitialAD>(Made{}, adId);
    ad->impl_->controller = InterstitialController::make(ad, adId);
    ad->wireCallbacks();
    return ad;
}

InterstitialAD::~InterstitialAD() { platform::console::print(std::string("DEINITED ") + kTextForm); }

std::string InterstitialAD::description() const { return kTextForm; }

std::shared_ptr<InterstitialDelegate> InterstitialAD::interstitialDelegate() const { return impl_->delegate.lock(); }
void InterstitialAD::setInterstitialDelegate(std::weak_ptr<InterstitialDelegate> delegate) {
    impl_->delegate = std::move(delegate);
}
const std::string& InterstitialAD::adId() const { return impl_->adId; }

std::shared_ptr<InterstitialController> InterstitialAD::screen() const {
    return impl_->controller ? impl_->controller : impl_->shownController.lock();
}

std::shared_ptr<ui::ViewController> InterstitialAD::interstitialController() const { return screen(); }

// Each notice holds the ad weakly and reaches the delegate only while both exist. The closed and
// will-dismiss notices end the ad's screen whether or not anyone listens.
void InterstitialAD::wireCallbacks() {
    if (!impl_->controller) return;
    std::weak_ptr<InterstitialAD> weak = shared_from_this();
    auto forward = [weak](void (InterstitialDelegate::*call)(InterstitialAD&), bool endsScreen) {
        return [weak, call, endsScreen](const std::shared_ptr<InterstitialAD>&) {
            auto self = weak.lock();
            if (!self) return;
            if (auto delegate = self->interstitialDelegate()) ((*delegate).*call)(*self);
            if (endsScreen) {
                self->impl_->controller.reset();
                self->impl_->shownController.reset();
            }
        };
    };
    impl_->controller->didReceiveInterstitialCLSR = forward(&InterstitialDelegate::interstitialDidReceiveAd, false);
    impl_->controller->interstitialFailedCLSR = [weak](const std::shared_ptr<InterstitialAD>&,
                                                       const std::optional<platform::URLError>& error) {
        auto self = weak.lock();
        if (!self || !error) return;
        if (auto delegate = self->interstitialDelegate()) delegate->interstitialView(*self, *error);
    };
    impl_->controller->willPresentInterstitialCLSR =
        forward(&InterstitialDelegate::interstitialWillPresentScreen, false);
    impl_->controller->willDismissInterstitialCLSR =
        forward(&InterstitialDelegate::interstitialWillDismissScreen, true);
    impl_->controller->willLeaveApplicationInterstitialCLSR =
        forward(&InterstitialDelegate::interstitialWillLeaveApplication, false);
    impl_->controller->interstitialClosedCLSR = forward(&InterstitialDelegate::interstitialClosed, true);
    impl_->controller->screenDidDisappearCLSR = [weak](const std::shared_ptr<InterstitialController>& screen) {
        auto self = weak.lock();
        if (!self || self->impl_->shownController.lock() != screen) return;  // not its screen any more
        self->impl_->controller = screen;
        self->impl_->shownController.reset();
    };
}

void InterstitialAD::showAd() {
    if (!impl_->controller || !impl_->controller->isReady()) return;  // no screen, not ready, or already on show
    presentReadyScreen(impl_->controller, impl_->shownController);
}

}  // namespace norvia
