#include "ads/AppOpenAdController.h"

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIGif.h"
#include "ads/AdFeedItems.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"

namespace norvia {

namespace ui = platform::ui;
namespace console = platform::console;

AppOpenAdController::AppOpenAdController(Made) : appOpenAdView_(AppOpenAdView::make(ui::Screen::main().bounds())) {
    setModalPresentationStyle(ui::ModalPresentationStyle::overCurrentContext);
}

std::shared_ptr<AppOpenAdController> AppOpenAdController::make() {
    return std::make_shared<AppOpenAdController>(Made{});
}

AppOpenAdController::~AppOpenAdController() { console::print("Deinited " + description()); }

std::string AppOpenAdController::className() const { return "AppOpenAdController"; }

void AppOpenAdController::loadView() {
    setView(appOpenAdView_);
    std::weak_ptr<AppOpenAdController> weak = std::static_pointer_cast<AppOpenAdController>(shared_from_this());
    appOpenAdView_->continueButton()->addAction(
        [weak](ui::Control&) {
            if (auto self = weak.lock()) self->didTapGoToApp();
        },
        ui::ControlEvent::touchUpInside);
    appOpenAdView_->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([weak](ui::GestureRecognizer&) {
        if (auto self = weak.lock()) self->didTapOpenAd();
    }));
    appOpenAdView_->setUserInteractionEnabled(true);
    ui::GifManager::shared()->setGifImage(appOpenAdView_->adView(),
                                          customizedAdObject ? customizedAdObject->image : nullptr,
                                          ui::GifManager::LoopForever);
}

void AppOpenAdController::viewDidLoad() { ui::ViewController::viewDidLoad(); }

void AppOpenAdController::viewDidAppear(bool animated) {
    ui::ViewController::viewDidAppear(animated);
    const Md* md = firstMd(customizedAdObject ? customizedAdObject->tavoObject.get() : nullptr);
    if (!md) return;
    if (auto tracker = firstTracker(md->cpvT))
        NorviaState::norviaRequest()->sendTracker(tracker, md->l2, [](bool, std::optional<platform::URLError>) {});
}

void AppOpenAdController::viewDidDisappear(bool animated) {
    ui::ViewController::viewDidDisappear(animated);
    // Taken away by whoever dismissed it, or only covered by a screen it presents: once the
    // dismissal is over, a screen without a presenter has ended its presentation.
    // Held weakly: after Continue nothing but the presenter kept it, and it goes at once; a screen
    // taken away otherwise is still its ad's until it is told.
    std::weak_ptr<AppOpenAdController> weak = std::static_pointer_cast<AppOpenAdController>(shared_from_this());
    platform::dispatch::Queue::main()->async([weak] {
        auto self = weak.lock();
        if (!self || self->presentingViewController()) return;
        self->endPresentation();
        // Off screen the ad no longer needs its screen to keep it (see holdWhilePresented).
        self->presentedOwner_.reset();
    });
}

void AppOpenAdController::endPresentation() {
    if (presentationEnded_) return;
    presentationEnded_ = true;
    if (didDismissAd) didDismissAd();
}

void AppOpenAdController::didTapOpenAd() {
    const Md* md = firstMd(customizedAdObject ? customizedAdObject->tavoObject.get() : nullptr);
    auto tracker = md ? firstTracker(md->cpcT) : std::nullopt;
    if (!tracker) {
        console::print("No click tracker");
        return;
    }
    // The line names the screen as it was when tapped; the completion keeps no screen alive.
    std::string prefix = "class: " + description() + " >> didTapOpenAd()";
    NorviaState::norviaRequest()->sendTracker(
        tracker, md->l2, [prefix = std::move(prefix)](bool success, std::optional<platform::URLError> error) {
            console::print(prefix + ", success: " + (success ? "true" : "false") +
                           ", error: " + (error ? "Optional(" + error->description() + ")" : std::string("nil")));
        });
}

void AppOpenAdController::didTapGoToApp() {
    // The ad lets go of its screen in didDismissAd; the presenter lets go in dismiss.
    auto keep = shared_from_this();
    endPresentation();
    dismiss(true);
}

}  // namespace norvia
