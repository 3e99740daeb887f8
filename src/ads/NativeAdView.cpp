// The native ad view: lazily made parts the host lays out, the ad's view tracker when the view is
// moved into a superview, and the click tracker and landing page on a tap of the action view.
#include "ads/NativeAdView.h"

#include <atomic>
#include <mutex>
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

// The view's state, kept out of its layout.
struct NativeAdView::Impl {
    // Set by the view tracker's completion on the URL session's queue, read on the main queue; shared so
    // that a completion arriving after the view is gone touches nothing of it.
    struct ViewTrackFlag {
        std::atomic<bool> sent{false};
    };

    std::shared_ptr<NativeMediaView> adImage;
    std::shared_ptr<ui::Label> titleLabel;
    std::shared_ptr<ui::Label> subtitleLabel;
    std::shared_ptr<ui::ImageView> iconImage;
    std::shared_ptr<ui::View> actionView;
    std::shared_ptr<ui::Button> closeButton = std::make_shared<ui::Button>();
    std::shared_ptr<const TavoObject> nativeAd;
    std::shared_ptr<ViewTrackFlag> didSendViewTrack = std::make_shared<ViewTrackFlag>();
    // The events receiver; nothing in the SDK sets one. Observers may call on their posting thread.
    mutable std::mutex eventsMutex;
    std::weak_ptr<NorviaNativeAdViewEvents> delegate;
};

std::shared_ptr<NativeAdView> NativeAdView::make(const ui::Rect& frame) {
    auto view = std::make_shared<NativeAdView>(Made{}, frame);
    view->observeApplication();
    return view;
}

NativeAdView::NativeAdView(Made, const ui::Rect& frame) : View(frame), impl_(std::make_unique<Impl>()) {}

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
    if (!impl_->adImage) {
        impl_->adImage = std::make_shared<NativeMediaView>();
        impl_->adImage->setTranslatesAutoresizingMaskIntoConstraints(false);
    }
    return impl_->adImage;
}
void NativeAdView::setAdImage(std::shared_ptr<NativeMediaView> view) { impl_->adImage = std::move(view); }

std::shared_ptr<ui::Label> NativeAdView::titleLabel() {
    if (!impl_->titleLabel) {
        auto label = std::make_shared<ui::Label>();
        label->setNumberOfLines(1);
        label->setTranslatesAutoresizingMaskIntoConstraints(false);
        label->setText(std::string(kTitleText));
        label->setFont(ui::Font::boldSystemFont(16));
        label->sizeToFit();
        impl_->titleLabel = std::move(label);
    }
    return impl_->titleLabel;
}
void NativeAdView::setTitleLabel(std::shared_ptr<ui::Label> label) { impl_->titleLabel = std::move(label); }

std::shared_ptr<ui::Label> NativeAdView::subtitleLabel() {
    if (!impl_->subtitleLabel) {
        auto label = std::make_shared<ui::Label>();
        label->setNumberOfLines(1);
        label->setText(std::string(kSubtitleText));
        label->setTranslatesAutoresizingMaskIntoConstraints(false);
        label->setFont(ui::Font::systemFont(13));
        label->sizeToFit();
        impl_->subtitleLabel = std::move(label);
    }
    return impl_->subtitleLabel;
}
void NativeAdView::setSubtitleLabel(std::shared_ptr<ui::Label> label) { impl_->subtitleLabel = std::move(label); }

std::shared_ptr<ui::ImageView> NativeAdView::iconImage() {
    if (!impl_->iconImage) {
        auto view = std::make_shared<ui::ImageView>();
        view->setContentMode(ui::ContentMode::center);
        view->setTranslatesAutoresizingMaskIntoConstraints(false);
        if (auto bundle = platform::Bundle::main()) view->setImage(ui::Image::named(kIconName, bundle->bundlePath()));
        impl_->iconImage = std::move(view);
    }
    return impl_->iconImage;
}
void NativeAdView::setIconImage(std::shared_ptr<ui::ImageView> view) { impl_->iconImage = std::move(view); }

std::shared_ptr<ui::View> NativeAdView::actionView() {
    if (!impl_->actionView) {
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
        impl_->actionView = std::move(view);
    }
    return impl_->actionView;
}
void NativeAdView::setActionView(std::shared_ptr<ui::View> view) { impl_->actionView = std::move(view); }

std::shared_ptr<ui::Button> NativeAdView::closeButton() const { return impl_->closeButton; }
void NativeAdView::setCloseButton(std::shared_ptr<ui::Button> button) { impl_->closeButton = std::move(button); }

std::shared_ptr<const TavoObject> NativeAdView::nativeAd() const { return impl_->nativeAd; }
void NativeAdView::setNativeAd(std::shared_ptr<const TavoObject> ad) { impl_->nativeAd = std::move(ad); }

void NativeAdView::setMediaFrom(const std::optional<std::string>& url) { loadNativeMedia(adImage(), url); }

// ---- events --------------------------------------------------------------------------------------

void NativeAdView::didMoveToSuperview() {
    View::didMoveToSuperview();
    const Md* md = firstMd(impl_->nativeAd.get());
    if (md && !impl_->didSendViewTrack->sent.load(std::memory_order_acquire) && md->l2) {
        if (auto tracker = firstTracker(md->cpvT)) {
            // Answered or failed, the tracker counts as sent; until then every move sends it again. The
            // completion runs on the session's queue and touches only the shared flag.
            std::weak_ptr<Impl::ViewTrackFlag> flag = impl_->didSendViewTrack;
            NorviaState::norviaRequest()->sendTracker(tracker, md->l2, [flag](bool, std::optional<platform::URLError>) {
                if (auto f = flag.lock()) f->sent.store(true, std::memory_order_release);
            });
        }
    }
    if (!impl_->nativeAd) console::print(kNoAdMessage);
}

void NativeAdView::didClickAction() {
    const Md* md = firstMd(impl_->nativeAd.get());
    if (md) {
        if (auto tracker = firstTracker(md->cpcT)) {
            NorviaState::norviaRequest()->sendTracker(
                tracker, md->l2, [](bool success, std::optional<platform::URLError> error) {
                    console::print(std::string("didClickAction()") + ", success: " + (success ? "true" : "false") +
                                   ", error: " + optionalErrorText(error));
                });
        }
    }
    if (auto delegate = NativeAdViewInternals::delegate(*this)) delegate->nativeAdDidRecordClick(impl_->nativeAd.get());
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
    if (auto delegate = NativeAdViewInternals::delegate(*this))
        delegate->nativeAdWillLeaveApplication(impl_->nativeAd.get());
}

// The parts are the host's to lay out; an orientation change leaves them where they are.
void NativeAdView::updateLayout() {}

// ---- internals -----------------------------------------------------------------------------------

std::shared_ptr<NorviaNativeAdViewEvents> NativeAdViewInternals::delegate(const NativeAdView& view) {
    std::lock_guard<std::mutex> lk(view.impl_->eventsMutex);
    return view.impl_->delegate.lock();
}

void NativeAdViewInternals::setDelegate(NativeAdView& view, const std::shared_ptr<NorviaNativeAdViewEvents>& delegate) {
    std::lock_guard<std::mutex> lk(view.impl_->eventsMutex);
    view.impl_->delegate = delegate;
}

bool NativeAdViewInternals::didSendViewTrack(const NativeAdView& view) {
    return view.impl_->didSendViewTrack->sent.load(std::memory_order_acquire);
}

}  // namespace norvia
