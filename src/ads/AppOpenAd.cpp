// The app-open ad. The host's calls, the presentation and the screen's events run on the main queue;
// the feed's reply arrives on the URL session's callback queue and the creative is fetched on the
// creatives' own session queue and decoded on a thread of its own, so the ad's state is guarded by
// one mutex, never held while calling out. A load counts as
// under way until its creative is in (or it has failed), and the record and the creative are put in
// place together, so a ready ad's trackers always belong to its picture.
#include "NorviaVaask/AppOpenAd.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/URL.h"
#include "ads/AdFeedItems.h"
#include "ads/AppOpenAdAccess.h"
#include "ads/AppOpenAdController.h"
#include "ads/CreativeImage.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "core/Storage.h"

namespace norvia {

namespace ui = platform::ui;
namespace dispatch = platform::dispatch;
namespace console = platform::console;

AppOpenAdDelegate::~AppOpenAdDelegate() = default;

namespace {

// The placement a display without a ready ad loads for.
constexpr const char* kFallbackPlacement = "Mobile_Banner";
// How long a ready ad may wait to be shown, in seconds.
constexpr double kMaxAdAge = 14400.0;
// The creative's decoding keeps this share of a GIF's frames.
constexpr double kGifLevelOfIntegrity = 0.8;

}  // namespace

// ---- making ---------------------------------------------------------------------------------

std::shared_ptr<AppOpenAd> AppOpenAd::shared() {
    // Never destroyed: screens and loads may still reach it while the process exits.
    static const auto* instance = new std::shared_ptr<AppOpenAd>(std::make_shared<AppOpenAd>(Made{}));
    return *instance;
}

// The ad's state, kept out of its layout.
struct AppOpenAd::Impl {
    // Guards every field below; never held while calling the delegate, the network or the screen.
    mutable std::mutex m;
    std::string placementId;
    std::weak_ptr<AppOpenAdDelegate> delegate;
    std::shared_ptr<ui::Image> tavoImage;
    std::shared_ptr<AppOpenAdController> appOpenController;
    bool isPresented = false;
    std::shared_ptr<const TavoObject> tavoObject;
    bool isLoading = false;
    bool isObjetReady = false;
};

AppOpenAd::AppOpenAd(Made) : impl_(std::make_unique<Impl>()) {}

AppOpenAd::~AppOpenAd() { console::print("Deinited " + description()); }

std::string AppOpenAd::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(this));
    return std::string("<AppOpenAd: ") + address + ">";
}

std::shared_ptr<AppOpenAdDelegate> AppOpenAd::delegate() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->delegate.lock();
}

void AppOpenAd::setDelegate(std::weak_ptr<AppOpenAdDelegate> delegate) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->delegate = std::move(delegate);
}

// ---- loading --------------------------------------------------------------------------------

void AppOpenAd::loadAppOpenAd(const std::string& placementId) {
    std::string placement;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        impl_->placementId = placementId;
        if (impl_->isLoading) return;
        impl_->isLoading = true;
        placement = impl_->placementId;
    }
    startLoad(std::move(placement));
}

void AppOpenAd::startLoad(std::string placementId) {
    if (auto d = delegate()) d->addWillPresentFullScreenContent();

    const ui::Rect screen = ui::Screen::main().bounds();
    const int width = wholePoints(screen.width);
    const int height = wholePoints(screen.height);
    const SizesForAdd sizes{width, height, width, height};

    std::weak_ptr<AppOpenAd> weak = weak_from_this();
    auto watch = std::make_shared<FeedReplyWatch>([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Released inside the host's call (nothing was sent): report once that call is over.
        if (dispatch::isMainThread()) {
            dispatch::Queue::main()->async([weak] {
                if (auto ad = weak.lock()) ad->loadEndedWithoutReply();
            });
            return;
        }
        self->loadEndedWithoutReply();
    });
    NorviaState::norviaRequest()->loadAd(
        sizes, placementId, [weak, watch](std::optional<TavoObject> object, std::optional<AdRequestError> error) {
            watch->answered();
            auto self = weak.lock();
            if (!self) return;
            std::optional<std::string> errorText;
            if (error) {
                errorText = printedError(*error);
                object.reset();
            }
            self->loadFinished(std::move(object), std::move(errorText));
        });
}

void AppOpenAd::loadEndedWithoutReply() { loadFinished(std::nullopt, std::nullopt); }

// On the URL session's callback queue (or the main queue for a load that never left).
void AppOpenAd::loadFinished(std::optional<TavoObject> object, std::optional<std::string> errorText) {
    if (!object) {
        {
            std::lock_guard<std::mutex> lk(impl_->m);
            impl_->isLoading = false;
            impl_->isObjetReady = false;
        }
        // The state is settled first, so a delegate that loads again from here starts a new load.
        // Waits for the delegate (at once when already on main).
        dispatch::Queue::main()->sync([this] {
            if (auto d = delegate()) d->didFailToLoadAd();
        });
        console::print(optionalText(errorText));
        return;
    }

    auto record = std::make_shared<const TavoObject>(std::move(*object));
    const Md* md = firstMd(record.get());
    if (md) NorviaState::norviaRequest()->sendTracker(firstTracker(md->cpmT), md->l2, nullptr);

    std::optional<platform::URL> url;
    if (md && md->img) url = platform::URL::make(*md->img);
    // Creatives come from the web only, never from a file of the device.
    if (!url || !url->isHTTP()) {
        // The ad in place (if any) stays as it was, with its own record.
        {
            std::lock_guard<std::mutex> lk(impl_->m);
            impl_->isLoading = false;
        }
        if (auto d = delegate()) d->didFailToLoadAd();
        return;
    }

    std::weak_ptr<AppOpenAd> weak = weak_from_this();
    AppOpenAdAccess::getImageFrom(*url, [weak, record](std::shared_ptr<ui::Image> image) {
        if (auto self = weak.lock()) self->imageFinished(record, std::move(image));
    });
}

void AppOpenAdAccess::getImageFrom(const platform::URL& url, std::function<void(std::shared_ptr<ui::Image>)> done) {
    fetchCreative(url, [text = url.absoluteString(), done = std::move(done)](std::optional<std::string> bytes) mutable {
        if (!bytes) {
            done(nullptr);
            return;
        }
        // Decoded on a thread of its own, off the main queue; the image completion runs on the main queue.
        decodeCreativeApart(
            std::move(*bytes), creativePixelLimit(ui::Size{}), std::move(text), kGifLevelOfIntegrity,
            [done = std::move(done)](std::shared_ptr<ui::Image> image) mutable {
                dispatch::Queue::main()->async([image = std::move(image), done = std::move(done)] { done(image); });
            });
    });
}

std::shared_ptr<ui::Image> AppOpenAdAccess::decodeCreative(const std::string& bytes, const std::string& url) {
    // The screen is the ad's size.
    return norvia::decodeCreative(bytes, creativePixelLimit(ui::Size{}), url, kGifLevelOfIntegrity);
}

void AppOpenAdAccess::imageFinished(AppOpenAd& ad, std::shared_ptr<const TavoObject> record,
                                    std::shared_ptr<ui::Image> image) {
    ad.imageFinished(std::move(record), std::move(image));
}

// On the main queue with an image or a creative that is none; on the creatives' session queue when it
// could not be read.
void AppOpenAd::imageFinished(std::shared_ptr<const TavoObject> record, std::shared_ptr<ui::Image> image) {
    if (!image) {
        {
            std::lock_guard<std::mutex> lk(impl_->m);
            impl_->isObjetReady = false;
            impl_->isLoading = false;
        }
        console::print(optionalText(std::nullopt));
        if (auto d = delegate()) d->didFailToLoadAd();
        return;
    }
    // The ready time first: an ad that reads as ready always has its time stored.
    if (auto storage = NorviaState::storageManager()) storage->setAppOpenAdSaved(dispatch::clock().now());
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->tavoObject = std::move(record);
    impl_->tavoImage = std::move(image);
    impl_->isObjetReady = true;
    impl_->isLoading = false;
}

// ---- display --------------------------------------------------------------------------------

std::optional<CustomizedAdObject> AppOpenAdAccess::checkForAd(const AppOpenAd& ad) {
    CustomizedAdObject object;
    {
        std::lock_guard<std::mutex> lk(ad.impl_->m);
        if (!ad.impl_->isObjetReady || !ad.impl_->tavoObject) return std::nullopt;
        object = CustomizedAdObject{ad.impl_->tavoImage, ad.impl_->tavoObject};
    }
    auto storage = NorviaState::storageManager();
    if (!storage) return std::nullopt;
    if (dispatch::clock().now() - storage->getLastAppOpedAdSavedTime() > kMaxAdAge) return std::nullopt;
    return object;
}

void AppOpenAd::tryDisplayAd(const std::shared_ptr<ui::ViewController>& viewController) {
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        if (impl_->isPresented) return;
    }
    auto object = AppOpenAdAccess::checkForAd(*this);
    if (!object) {
        loadAppOpenAd(kFallbackPlacement);
        return;
    }
    if (!viewController) return;

    auto controller = AppOpenAdController::make();
    controller->customizedAdObject = std::move(*object);
    // The screen reaches its ad weakly; only a screen on display keeps the ad (holdWhilePresented).
    std::weak_ptr<AppOpenAd> weak = weak_from_this();
    controller->didDismissAd = [weak] {
        if (auto self = weak.lock()) self->didDismissAd();
    };
    controller->willPresentAd = [weak] {
        if (auto self = weak.lock()) self->willPresentAd();
    };
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        impl_->appOpenController = controller;
    }
    viewController->present(controller, true);

    // A refused presentation leaves the controller without a presenter: nothing is on screen, and
    // the ad stays ready for the next try.
    if (controller->presentingViewController() != viewController) {
        std::lock_guard<std::mutex> lk(impl_->m);
        if (impl_->appOpenController == controller) impl_->appOpenController.reset();
        return;
    }
    controller->holdWhilePresented(shared_from_this());
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->isPresented = true;
}

// ---- the screen's callbacks -------------------------------------------------------------------

void AppOpenAd::didDismissAd() {
    if (auto d = delegate()) d->adDidDismissFullScreenContent();
    std::string placement;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        impl_->appOpenController.reset();
        impl_->tavoImage.reset();
        impl_->tavoObject.reset();
        placement = impl_->placementId;
    }
    loadAppOpenAd(placement);
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->isPresented = false;
    impl_->isObjetReady = false;
}

void AppOpenAd::willPresentAd() {
    if (auto d = delegate()) d->addWillPresentFullScreenContent();
}

// ---- access -----------------------------------------------------------------------------------

AppOpenAdAccess::Flags AppOpenAdAccess::flags(const AppOpenAd& ad) {
    std::lock_guard<std::mutex> lk(ad.impl_->m);
    return Flags{ad.impl_->isLoading, ad.impl_->isObjetReady, ad.impl_->isPresented,      ad.impl_->placementId,
                 ad.impl_->tavoImage, ad.impl_->tavoObject,   ad.impl_->appOpenController};
}

std::shared_ptr<AppOpenAd> AppOpenAdAccess::make() { return std::make_shared<AppOpenAd>(AppOpenAd::Made{}); }

}  // namespace norvia
