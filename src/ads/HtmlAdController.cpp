// The HTML ad's screen.
#include "ads/HtmlAdController.h"

#include <utility>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/SafariViewController.h"
#include "NorviaPlatform/UIControls.h"
#include "ads/AdScreenHelpers.h"
#include "settings/Settings.h"

namespace norvia {

namespace ui = platform::ui;
namespace console = platform::console;

namespace {

const ui::Rect kCloseFrame(16, 16, 30, 30);

}  // namespace

HtmlAdController::HtmlAdController(Made) : orientation_(ui::Device::current().orientation()) {}

std::shared_ptr<HtmlAdController> HtmlAdController::make(const std::shared_ptr<HtmlAD>& ad) {
    auto screen = std::make_shared<HtmlAdController>(Made{});
    screen->ad_ = ad;
    return screen;
}

std::shared_ptr<HtmlAdController> HtmlAdController::makeFromCoder() { initCoderNotImplemented(); }

HtmlAdController::~HtmlAdController() {
    ad_.reset();
    console::print("DEINITED " + description());
}

std::shared_ptr<HtmlAD> HtmlAdController::htmlAd() const { return presentedAd_ ? presentedAd_ : ad_.lock(); }

std::shared_ptr<CloseButton> HtmlAdController::closeButton() {
    if (!closeButton_) {
        std::weak_ptr<HtmlAdController> weak = std::static_pointer_cast<HtmlAdController>(shared_from_this());
        closeButton_ = std::make_shared<CloseButton>(
            [weak](ui::Control&) {
                if (auto self = weak.lock()) self->closeAd();
            },
            ui::ControlEvent::touchUpInside);
    }
    return closeButton_;
}

unsigned HtmlAdController::supportedInterfaceOrientations() const {
    return fullScreenSupportedOrientations(orientation_);
}

bool HtmlAdController::shouldRecognizeSimultaneously(ui::GestureRecognizer&, ui::GestureRecognizer&) { return true; }

void HtmlAdController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    auto view = this->view();
    const ui::Rect screen = ui::Screen::main().bounds();
    webview_ = std::make_shared<platform::web::WebView>(ui::Rect(0, 0, screen.width, screen.height));
    view->addSubview(webview_);
    auto ad = htmlAd();
    // The page is the SDK's own text: it gets no base URL, so it has no origin to reach from.
    webview_->loadHTMLString(ad ? ad->htmlString() : std::string(), std::nullopt);

    auto button = closeButton();
    button->setFrame(kCloseFrame);
    view->addSubview(button);

    std::weak_ptr<HtmlAdController> weak = std::static_pointer_cast<HtmlAdController>(shared_from_this());
    tap_ = std::make_shared<ui::TapGestureRecognizer>([weak](ui::GestureRecognizer& recognizer) {
        auto self = weak.lock();
        if (!self) return;
        // The recogniser sees every touch on the screen, the close button's too (it recognises along
        // with everything): a touch on the button is the button's, never a tap on the ad.
        const ui::Point at = recognizer.locationInView(self->view().get());
        if (self->closeButton_ && self->closeButton_->frame().contains(at)) return;
        self->wvTapped();
    });
    tap_->setDelegate(weak);
    view->addGestureRecognizer(tap_);
}

void HtmlAdController::viewDidDisappear(bool animated) {
    ui::ViewController::viewDidDisappear(animated);
    // Taken away (not covered by something it presents): the ad owns the screen again and the
    // screen no longer keeps its ad.
    if (presentedViewController()) return;
    screenDidDisappearCLSR(std::static_pointer_cast<HtmlAdController>(shared_from_this()));
    releaseOnMain(std::move(presentedAd_));
}

bool HtmlAdController::presentFrom(ui::ViewController& presenter) {
    presentedAd_ = ad_.lock();
    setModalPresentationStyle(ui::ModalPresentationStyle::overFullScreen);
    presenter.present(std::static_pointer_cast<HtmlAdController>(shared_from_this()), true, nullptr);
    if (presentingViewController()) return true;
    presentedAd_.reset();
    return false;
}

void HtmlAdController::closeAd() {
    // The notice makes the ad let go of this screen: keep it until the dismissal is done.
    auto keep = std::static_pointer_cast<HtmlAdController>(shared_from_this());
    console::print("\"CLOSE WEB AD\"");
    addDismissedCLSR(htmlAd());
    if (auto root = keyRootViewController()) root->dismiss(true);
    if (!presentingViewController()) releaseOnMain(std::move(presentedAd_));
    releaseOnMain(std::move(keep));
}

void HtmlAdController::wvTapped() {
    auto keep = std::static_pointer_cast<HtmlAdController>(shared_from_this());
    webViewTappedCLSR(htmlAd());
    if (auto presenter = presentingViewController()) {
        presenter->dismiss(false);
        // Only a web page opens in the browser: for any other address there is none to present.
        if (auto browser = platform::browser::SafariViewController::make(setting(Setting::StorePageUrl)))
            presenter->present(browser, true, nullptr);
    }
    if (!presentingViewController()) releaseOnMain(std::move(presentedAd_));
    releaseOnMain(std::move(keep));
}

}  // namespace norvia
