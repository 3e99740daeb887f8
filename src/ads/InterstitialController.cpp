// The interstitial's screen and its image-and-text body.
#include "ads/InterstitialController.h"

#include <cstdint>
#include <utility>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/NotificationCenter.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UILayout.h"
#include "NorviaPlatform/URL.h"
#include "ads/AdFeedItems.h"
#include "ads/AdScreenHelpers.h"
#include "ads/CreativeImage.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "settings/Settings.h"

namespace norvia {

namespace ui = platform::ui;
namespace console = platform::console;
namespace dispatch = platform::dispatch;

namespace {

constexpr double kTextFontSize = 15;
constexpr double kHalf = 0.5;
constexpr double kCloseInset = 16;
constexpr double kCloseCornerRadius = 5;
constexpr double kImageRequestTimeout = 60;
constexpr double kImageSessionTimeout = 10;
constexpr const char* kImageErrorMark = "ERROREEERR";

// A feed request that ended without an ad and without an error of its own (a reply other than 200,
// or no publisher id to ask with).
constexpr int kNoAdCode = 1;
constexpr const char* kSdkErrorDomain = "NorviaVaaskErrorDomain";
constexpr const char* kNoAdText = "The ad feed returned no ad.";

platform::URLError noAdError() {
    platform::URLError error;
    error.code = kNoAdCode;
    error.domain = kSdkErrorDomain;
    error.localizedDescription = kNoAdText;
    return error;
}

bool isPortrait(ui::DeviceOrientation orientation) {
    return orientation == ui::DeviceOrientation::portrait || orientation == ui::DeviceOrientation::portraitUpsideDown;
}

}  // namespace

// ---- ITIView --------------------------------------------------------------------------------

ITIView::ITIView(Made, ui::DeviceOrientation orientation)
    : ui::View(ui::Rect()), imageView_(std::make_shared<ui::ImageView>()), textView_(std::make_shared<ui::TextView>()) {
    imageView_->setBackgroundColor(ui::Color::blackColor());
    textView_->setBackgroundColor(ui::Color::blackColor());
    textView_->setTextColor(ui::Color::whiteColor());
    textView_->setFont(ui::Font::systemFont(kTextFontSize));
    textView_->setEditable(false);
    textView_->setUserInteractionEnabled(false);

    addSubview(textView_);
    addSubview(imageView_);
    imageView_->setTranslatesAutoresizingMaskIntoConstraints(false);
    textView_->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto& image = *imageView_;
    auto& text = *textView_;
    if (isPortrait(orientation)) {
        ui::LayoutConstraint::activate({
            image.topAnchor().constraintEqualTo(topAnchor()),
            image.leadingAnchor().constraintEqualTo(leadingAnchor()),
            image.trailingAnchor().constraintEqualTo(trailingAnchor()),
            image.heightAnchor().constraintEqualToMultiplier(heightAnchor(), kHalf),
            text.topAnchor().constraintEqualTo(image.bottomAnchor()),
            text.leadingAnchor().constraintEqualTo(leadingAnchor()),
            text.bottomAnchor().constraintEqualTo(bottomAnchor()),
            text.trailingAnchor().constraintEqualTo(trailingAnchor()),
        });
    } else {
        ui::LayoutConstraint::activate({
            image.topAnchor().constraintEqualTo(topAnchor()),
            image.leadingAnchor().constraintEqualTo(leadingAnchor()),
            image.bottomAnchor().constraintEqualTo(bottomAnchor()),
            image.widthAnchor().constraintEqualToMultiplier(widthAnchor(), kHalf),
            text.topAnchor().constraintEqualTo(topAnchor()),
            text.leadingAnchor().constraintEqualTo(image.trailingAnchor()),
            text.bottomAnchor().constraintEqualTo(bottomAnchor()),
            text.trailingAnchor().constraintEqualTo(trailingAnchor()),
        });
    }
}

std::shared_ptr<ITIView> ITIView::make(ui::DeviceOrientation orientation, const TavoObject& data) {
    auto view = std::make_shared<ITIView>(Made{}, orientation);
    view->setupITI(data);  // after construction: the download holds the view weakly
    return view;
}

std::shared_ptr<ITIView> ITIView::makeFromCoder() { initCoderNotImplemented(); }

std::string ITIView::className() const { return "ITIView"; }

void ITIView::setupITI(const TavoObject& data) {
    const Md* md = firstMd(&data);
    textView_->setText(md && md->title ? *md->title : std::string());
    loadImage(md && md->img ? *md->img : std::string(), [](bool) {});
}

void ITIView::loadImage(const std::string& from, const std::function<void(bool)>& /*completion*/) {
    auto url = platform::URL::make(from);
    if (!url) return;
    platform::URLRequest request(*url, kImageRequestTimeout);
    auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
    configuration.timeoutIntervalForRequest = kImageSessionTimeout;
    // A host that drips its bytes holds the download no longer than the creatives' whole-request
    // time-out.
    configuration.timeoutIntervalForResource = creativeRequestTimeout();
    auto session = platform::URLSession::make(configuration);
    std::weak_ptr<ITIView> weak = std::static_pointer_cast<ITIView>(shared_from_this());
    // The whole screen is the ad's size.
    const std::int64_t pixelLimit = creativePixelLimit(ui::Size{});
    auto task = session->dataTask(
        std::move(request), [weak, pixelLimit, text = from](std::optional<std::string> data,
                                                            std::shared_ptr<platform::HTTPURLResponse> response,
                                                            std::optional<platform::URLError> error) {
            // A reply of an error status carries the server's page, not the creative: it counts as a
            // failed download, so the host's log says why the image area stays black.
            if (!error && response && (response->statusCode() < 200 || response->statusCode() > 299)) {
                error = platform::URLError::make(platform::URLError::BadServerResponse);
                error->localizedDescription += " (HTTP " + std::to_string(response->statusCode()) + ")";
            }
            if (error) {
                console::print(error->localizedDescription + " " + kImageErrorMark);
                return;
            }
            if (!data) return;
            // Decoded here, off the main queue, unless it has more pixels than the screen shows.
            auto image = decodeCreative(*data, pixelLimit, text);
            dispatch::Queue::main()->async([weak, image = std::move(image)]() mutable {
                auto self = weak.lock();
                if (!self) return;
                self->imageView_->setImage(std::move(image));
            });
        });
    task->resume();
    // The session ends with its one task instead of living on.
    session->finishTasksAndInvalidate();
}

// ---- making ---------------------------------------------------------------------------------

InterstitialController::InterstitialController(Made) : orientation_(ui::Device::current().orientation()) {}

std::shared_ptr<InterstitialController> InterstitialController::make(const std::shared_ptr<InterstitialAD>& ad,
                                                                     const std::string& adId) {
    auto screen = std::make_shared<InterstitialController>(Made{});
    screen->adId_ = adId;
    screen->ad_ = ad;
    // The presented screen decides whether the status bar shows.
    screen->setModalPresentationCapturesStatusBarAppearance(true);
    screen->startLoading();

    // The backdrop at the bottom, the close button on top; a tap on the backdrop (later on the ad's
    // body) opens the ad.
    auto view = screen->view();
    auto backdrop = screen->imageView();
    backdrop->setFrame(ui::Rect(0, 0, screen->screenWidth(), screen->screenHeight()));
    view->addSubview(backdrop);
    view->addSubview(screen->closeButton());
    screen->setUpCLoseButtonPosition();
    std::weak_ptr<InterstitialController> weak = screen;
    screen->tap_ = std::make_shared<ui::TapGestureRecognizer>([weak](ui::GestureRecognizer&) {
        if (auto self = weak.lock()) self->openAd();
    });
    backdrop->addGestureRecognizer(screen->tap_);

    platform::NotificationCenter::defaultCenter().addObserver(std::weak_ptr<const void>(screen),
                                                              ui::ApplicationWillResignActiveNotification, nullptr,
                                                              nullptr, [weak](const platform::Notification&) {
                                                                  if (auto self = weak.lock())
                                                                      self->willLeaveApplication();
                                                              });
    return screen;
}

std::shared_ptr<InterstitialController> InterstitialController::makeFromCoder() {
    return std::make_shared<InterstitialController>(Made{});
}

InterstitialController::~InterstitialController() {
    platform::NotificationCenter::defaultCenter().removeObserver(static_cast<const void*>(this));
    console::print("InterstitialAD deinited");
}

std::string InterstitialController::className() const { return "InterstitialController"; }

double InterstitialController::screenWidth() {
    if (!screenWidth_) screenWidth_ = ui::Screen::main().bounds().width;
    return *screenWidth_;
}

double InterstitialController::screenHeight() {
    if (!screenHeight_) screenHeight_ = ui::Screen::main().bounds().height;
    return *screenHeight_;
}

std::shared_ptr<InterstitialAD> InterstitialController::interstitialAd() const {
    return presentedAd_ ? presentedAd_ : ad_.lock();
}

std::shared_ptr<ui::ImageView> InterstitialController::imageView() {
    if (!imageView_) {
        imageView_ = std::make_shared<ui::ImageView>();
        imageView_->setBackgroundColor(ui::Color::blackColor());
        imageView_->setUserInteractionEnabled(true);
    }
    return imageView_;
}

std::shared_ptr<CloseButton> InterstitialController::closeButton() {
    if (!closeButton_) closeButton_ = std::make_shared<CloseButton>();
    return closeButton_;
}

unsigned InterstitialController::supportedInterfaceOrientations() const {
    return fullScreenSupportedOrientations(orientation_);
}

// ---- loading --------------------------------------------------------------------------------

void InterstitialController::startLoading() {
    const int width = wholePoints(screenWidth()), height = wholePoints(screenHeight());
    const SizesForAdd sizes{width, height, width, height};
    // The completion holds the screen weakly: an ad the host let go of before the reply has no one
    // to show it to, sends no impression and reports nothing.
    std::weak_ptr<InterstitialController> weak = std::static_pointer_cast<InterstitialController>(shared_from_this());
    // A request that ends without calling back (a reply other than 200, or no publisher id) is told
    // to the screen on the main queue: without it the host would wait for a notice forever.
    auto outcome = std::make_shared<FeedReplyWatch>([weak] {
        dispatch::Queue::main()->async([weak] {
            if (auto self = weak.lock()) self->interstitialFailedCLSR(self->interstitialAd(), noAdError());
        });
    });
    NorviaState::norviaRequest()->loadAd(
        sizes, adId_.value_or(""),
        [weak, outcome](std::optional<TavoObject> object, std::optional<AdRequestError> error) {
            outcome->answered();
            auto self = weak.lock();
            if (!self) return;
            if (!object) {
                dispatch::Queue::main()->async(
                    [self = std::move(self), failure = error ? hostError(*error) : noAdError()]() mutable {
                        self->interstitialFailedCLSR(self->interstitialAd(), failure);
                        self.reset();
                    });
                return;
            }
            const Md* md = firstMd(&*object);
            NorviaState::norviaRequest()->sendTracker(md ? firstTracker(md->cpmT) : std::nullopt,
                                                      md ? md->l2 : std::nullopt,
                                                      [](bool, std::optional<platform::URLError>) {});
            dispatch::Queue::main()->async([self = std::move(self), object = std::move(*object)]() mutable {
                self->adArrived(object);
                self.reset();
            });
        });
}

void InterstitialController::adArrived(const TavoObject& object) {
    if (iti_) return;  // one ad per screen
    iti_ = ITIView::make(orientation_, object);
    iti_->setFrame(ui::Rect(0, 0, screenWidth(), screenHeight()));
    view()->insertSubviewAbove(iti_, imageView());
    // The whole ad outside the close button opens it.
    imageView()->removeGestureRecognizer(tap_);
    iti_->addGestureRecognizer(tap_);
    isReady_ = true;
    didReceiveInterstitialCLSR(interstitialAd());
}

// ---- appearance -----------------------------------------------------------------------------

void InterstitialController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    std::weak_ptr<InterstitialController> weak = std::static_pointer_cast<InterstitialController>(shared_from_this());
    closeButton()->addAction(
        [weak](ui::Control&) {
            if (auto self = weak.lock()) self->closeAd();
        },
        ui::ControlEvent::touchUpInside);
}

void InterstitialController::viewWillAppear(bool animated) {
    ui::ViewController::viewWillAppear(animated);
    statusBarHidden_ = true;
    setNeedsStatusBarAppearanceUpdate();
}

void InterstitialController::viewDidDisappear(bool animated) {
    ui::ViewController::viewDidDisappear(animated);
    // Taken away (not covered by something it presents): the ad owns the screen again and the
    // screen no longer keeps its ad.
    if (presentedViewController()) return;
    screenDidDisappearCLSR(std::static_pointer_cast<InterstitialController>(shared_from_this()));
    releaseOnMain(std::move(presentedAd_));
}

bool InterstitialController::presentFrom(ui::ViewController& presenter) {
    presentedAd_ = ad_.lock();
    setModalPresentationStyle(ui::ModalPresentationStyle::overFullScreen);
    presenter.present(std::static_pointer_cast<InterstitialController>(shared_from_this()), true, nullptr);
    if (presentingViewController()) return true;
    // A refused presentation shows nothing, so it keeps nothing alive either.
    presentedAd_.reset();
    return false;
}

void InterstitialController::setUpCLoseButtonPosition() {
    auto button = closeButton();
    auto view = this->view();
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    ui::LayoutConstraint::activate({
        button->topAnchor().constraintEqualTo(view->topAnchor(), kCloseInset),
        button->leftAnchor().constraintEqualTo(view->leftAnchor(), kCloseInset),
    });
    button->sizeToFit();
    button->layer().cornerRadius = kCloseCornerRadius;
}

// ---- taps, close, notices -------------------------------------------------------------------

void InterstitialController::openAd() {
    willPresentInterstitialCLSR(interstitialAd());
    ui::Application::shared().open(setting(Setting::InterstitialLanding));
    console::print("Open Ad");
}

void InterstitialController::closeAd() {
    // The notice below makes the ad let go of this screen: keep it until the dismissal is done.
    auto keep = std::static_pointer_cast<InterstitialController>(shared_from_this());
    auto backdrop = imageView();
    backdrop->setImage(nullptr);
    ui::GifManager::shared()->stopAnimating(*backdrop);
    ui::GifManager::shared()->deleteImageView(*backdrop);
    interstitialClosedCLSR(interstitialAd());
    console::print("CLOSE INTERSTITIAL AD");
    dismiss(true);
    if (!presentingViewController()) releaseOnMain(std::move(presentedAd_));
    releaseOnMain(std::move(keep));
}

void InterstitialController::willLeaveApplication() { willLeaveApplicationInterstitialCLSR(interstitialAd()); }

void InterstitialController::safariViewControllerDidFinish(platform::browser::SafariViewController&) {
    auto keep = std::static_pointer_cast<InterstitialController>(shared_from_this());
    willDismissInterstitialCLSR(interstitialAd());
    releaseOnMain(std::move(keep));
}

}  // namespace norvia
