// The native ad view: lazily made parts the host lays out, the ad's view tracker when the view is
// moved into a superview, and the click tracker and landing page on a tap of the action view.
#include "ads/NativeAdView.h"

#include <atomic>
#include <string_view>
#include <utility>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/NotificationCenter.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/URL.h"
#include "ads/AdFeedItems.h"
#include "ads/NativeMediaView.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"

namespace norvia {

namespace ui = platform::ui;
namespace console = platform::console;

namespace {

constexpr const char* kNoAdMessage = "In order to detect events ad has to be passed to the view";
constexpr const char* kTitleText = "NorviaDemo Application";
constexpr const char* kSubtitleText = "For presentation purposes";
constexpr const char* kIconName = "logo";
// An optional error as the platform prints one: "nil", or the error's description in "Optional(...)".
std::string optionalErrorText(const std::optional<platform::URLError>& error) {
    return error ? "Optional(" + error->description() + ")" : "nil";
}

}  // namespace

struct NativeAdView::ViewTrackFlag {
    std::atomic<bool> sent{false};
};

std::shared_ptr<NativeAdView> NativeAdView::make(const ui::Rect& frame) {
    auto view = std::make_shared<NativeAdView>(Made{}, frame);
    view->observeApplication();
    return view;
}

NativeAdView::NativeAdView(Made, const ui::Rect& frame)
    : View(frame), closeButton_(std::make_shared<ui::Button>()), didSendViewTrack_(std::make_shared<ViewTrackFlag>()) {}

// The registrations belong to the view and go with it.
NativeAdView::~NativeAdView() = default;

std::string NativeAdView::className() const { return "NativeAdView"; }

void NativeAdView::observeApplication() {
    auto& center = platform::NotificationCenter::defaultCenter();
    std::weak_ptr<const void> owner = std::static_pointer_cast<const void>(shared_from_this());
    std::weak_ptr<View> weakSelf = weak_from_this();
    center.addObserver(owner, ui::ApplicationWillResignActiveNotification, nullptr, nullptr,
                       [weakSelf](const platform::Notification&) {
                           if (auto self = std::static_pointer_cast<NativeAdView>(weakSelf.lock()))
                               self->willResignActive();
                       });
    center.addObserver(owner, ui::DeviceOrientationDidChangeNotification, nullptr, nullptr,
                       [weakSelf](const platform::Notification&) {
                           if (auto self = std::static_pointer_cast<NativeAdView>(weakSelf.lock()))
                               self->updateLayout();
                       });
}

// ---- parts ---------------------------------------------------------------------------------------

std::shared_ptr<NativeMediaView> NativeAdView::adImage() {
    if (!adImage_) {
        adImage_ = std::make_shared<NativeMediaView>();
        adImage_->setTranslatesAutoresizingMaskIntoConstraints(false);
    }
    return adImage_;
}
void NativeAdView::setAdImage(std::shared_ptr<NativeMediaView> view) { adImage_ = std::move(view); }

std::shared_ptr<ui::Label> NativeAdView::titleLabel() {
    if (!titleLabel_) {
        auto label = std::make_shared<ui::Label>();
        label->setNumberOfLines(1);
        label->setTranslatesAutoresizingMaskIntoConstraints(false);
        label->setText(std::string(kTitleText));
        label->setFont(ui::Font::boldSystemFont(16));
        label->sizeToFit();
        titleLabel_ = std::move(label);
    }
    return titleLabel_;
}
void NativeAdView::setTitleLabel(std::shared_ptr<ui::Label> label) { titleLabel_ = std::move(label); }

std::shared_ptr<ui::Label> NativeAdView::subtitleLabel() {
    if (!subtitleLabel_) {
        auto label = std::make_shared<ui::Label>();
        label->setNumberOfLines(1);
        label->setText(std::string(kSubtitleText));
        label->setTranslatesAutoresizingMaskIntoConstraints(false);
        label->setFont(ui::Font::systemFont(13));
        label->sizeToFit();
        subtitleLabel_ = std::move(label);
    }
    return subtitleLabel_;
}
void NativeAdView::setSubtitleLabel(std::shared_ptr<ui::Label> label) { subtitleLabel_ = std::move(label); }

std::shared_ptr<ui::ImageView> NativeAdView::iconImage() {
    if (!iconImage_) {
        auto view = std::make_shared<ui::ImageView>();
        view->setContentMode(ui::ContentMode::center);
        view->setTranslatesAutoresizingMaskIntoConstraints(false);
        if (auto bundle = platform::Bundle::main()) view->setImage(ui::Image::named(kIconName, bundle->bundlePath()));
        iconImage_ = std::move(view);
    }
    return iconImage_;
}
void NativeAdView::setIconImage(std::shared_ptr<ui::ImageView> view) { iconImage_ = std::move(view); }

std::shared_ptr<ui::View> NativeAdView::actionView() {
    if (!actionView_) {
        auto view = std::make_shared<ui::View>();
        view->setContentMode(ui::ContentMode::center);
        view->setTranslatesAutoresizingMaskIntoConstraints(false);
        view->setUserInteractionEnabled(true);
        view->setBackgroundColor(ui::Color::redColor());
        // The recognizer does not retain its target: a tap after the ad view is gone does nothing.
        std::weak_ptr<View> weakSelf = weak_from_this();
        view->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([weakSelf](ui::GestureRecognizer&) {
            if (auto self = std::static_pointer_cast<NativeAdView>(weakSelf.lock())) self->didClickAction();
        }));
        actionView_ = std::move(view);
    }
    return actionView_;
}
void NativeAdView::setActionView(std::shared_ptr<ui::View> view) { actionView_ = std::move(view); }

std::shared_ptr<ui::Button> NativeAdView::closeButton() const { return closeButton_; }
void NativeAdView::setCloseButton(std::shared_ptr<ui::Button> button) { closeButton_ = std::move(button); }

std::shared_ptr<const TavoObject> NativeAdView::nativeAd() const { return nativeAd_; }
void NativeAdView::setNativeAd(std::shared_ptr<const TavoObject> ad) { nativeAd_ = std::move(ad); }

void NativeAdView::setMediaFrom(const std::optional<std::string>& url) { loadNativeMedia(adImage(), url); }

// ---- events --------------------------------------------------------------------------------------

void NativeAdView::didMoveToSuperview() {
    View::didMoveToSuperview();
    const Md* md = firstMd(nativeAd_.get());
    if (md && !didSendViewTrack_->sent.load(std::memory_order_acquire) && md->l2) {
        if (auto tracker = firstTracker(md->cpvT)) {
            // Answered or failed, the tracker counts as sent; until then every move sends it again. The
            // completion runs on the session's queue and touches only the shared flag.
            std::weak_ptr<ViewTrackFlag> flag = didSendViewTrack_;
            NorviaState::norviaRequest()->sendTracker(tracker, md->l2, [flag](bool, std::optional<platform::URLError>) {
                if (auto f = flag.lock()) f->sent.store(true, std::memory_order_release);
            });
        }
    }
    if (!nativeAd_) console::print(kNoAdMessage);
}

void NativeAdView::didClickAction() {
    const Md* md = firstMd(nativeAd_.get());
    if (md) {
        if (auto tracker = firstTracker(md->cpcT)) {
            NorviaState::norviaRequest()->sendTracker(
                tracker, md->l2, [](bool success, std::optional<platform::URLError> error) {
                    console::print(std::string("didClickAction()") + ", success: " + (success ? "true" : "false") +
                                   ", error: " + optionalErrorText(error));
                });
        }
    }
    if (auto delegate = NativeAdViewInternals::delegate(*this)) delegate->nativeAdDidRecordClick(nativeAd_.get());
    if (!md || !md->l2 || !md->url) return;
    const auto replaced = replacingTrackerSuffixTag(*md->url, *md->l2);
    if (!replaced) return;
    const std::string& landing = *replaced;
    auto url = platform::URL::make(landing);
    // Ad records come from the network: only web pages are opened, never another app's scheme or a file.
    if (!url || !url->isHTTP()) return;
    auto& application = ui::Application::shared();
    if (application.canOpenURL(landing)) application.open(landing);
}

void NativeAdView::willResignActive() {
    if (auto delegate = NativeAdViewInternals::delegate(*this)) delegate->nativeAdWillLeaveApplication(nativeAd_.get());
}

// The parts are the host's to lay out; an orientation change leaves them where they are.
void NativeAdView::updateLayout() {}

// ---- internals -----------------------------------------------------------------------------------

std::shared_ptr<NorviaNativeAdViewEvents> NativeAdViewInternals::delegate(const NativeAdView& view) {
    std::lock_guard<std::mutex> lk(view.eventsMutex_);
    return view.delegate_.lock();
}

void NativeAdViewInternals::setDelegate(NativeAdView& view, const std::shared_ptr<NorviaNativeAdViewEvents>& delegate) {
    std::lock_guard<std::mutex> lk(view.eventsMutex_);
    view.delegate_ = delegate;
}

bool NativeAdViewInternals::didSendViewTrack(const NativeAdView& view) {
    return view.didSendViewTrack_->sent.load(std::memory_order_acquire);
}

}  // namespace norvia
