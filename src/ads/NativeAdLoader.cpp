// The native ad loader: one ad from the feed per load, its impression tracker, and the delegate and
// completion of the host.
#include "ads/AdFeedItems.h"

#include <cstdint>
#include <mutex>
#include <tuple>
#include <utility>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaVaask/NativeAd.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"

namespace norvia {

namespace {

constexpr const char* kPlacementId = "Mobile_Banner";
constexpr const char* kFailureText = "Error";

// The main screen's size in whole points.
std::pair<std::int64_t, std::int64_t> screenSize() {
    const auto bounds = platform::ui::Screen::main().bounds();
    return {wholePoints(bounds.width), wholePoints(bounds.height)};
}

}  // namespace

NorviaAdLoaderDelegate::~NorviaAdLoaderDelegate() = default;

// The loader's state, kept out of its layout.
struct NorviaAdLoader::Impl {
    mutable std::mutex m;  // the delegate is read on the session's queue and on the main queue
    std::shared_ptr<platform::ui::ViewController> rootViewController;
    std::int64_t adWidth = 0;
    std::int64_t adHeight = 0;
    std::weak_ptr<NorviaAdLoaderDelegate> delegate;
};

std::shared_ptr<NorviaAdLoader> NorviaAdLoader::make(std::shared_ptr<platform::ui::ViewController> rootVC,
                                                     NativeAdSize nativeSize) {
    return std::make_shared<NorviaAdLoader>(Made{}, std::move(rootVC), nativeSize);
}

// Every size asks for the whole screen: the feed serves native ads at that size only.
NorviaAdLoader::NorviaAdLoader(Made, std::shared_ptr<platform::ui::ViewController> rootVC, NativeAdSize)
    : impl_(std::make_unique<Impl>()) {
    impl_->rootViewController = std::move(rootVC);
    std::tie(impl_->adWidth, impl_->adHeight) = screenSize();
}

NorviaAdLoader::~NorviaAdLoader() = default;

std::shared_ptr<platform::ui::ViewController> NorviaAdLoader::rootViewController() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->rootViewController;
}

void NorviaAdLoader::setRootViewController(std::shared_ptr<platform::ui::ViewController> controller) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->rootViewController = std::move(controller);
}

std::shared_ptr<NorviaAdLoaderDelegate> NorviaAdLoader::delegate() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->delegate.lock();
}

void NorviaAdLoader::setDelegate(const std::shared_ptr<NorviaAdLoaderDelegate>& delegate) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->delegate = delegate;
}

void NorviaAdLoader::loadAd(Completion completion) {
    const auto config = NorviaState::config();
    if (!config || !config->tavo()) return;
    const auto [screenWidth, screenHeight] = screenSize();
    const SizesForAdd sizes{static_cast<int>(screenWidth), static_cast<int>(screenHeight),
                            static_cast<int>(impl_->adWidth), static_cast<int>(impl_->adHeight)};
    std::weak_ptr<NorviaAdLoader> weakSelf = weak_from_this();
    NorviaState::norviaRequest()->loadAd(
        sizes, kPlacementId,
        [weakSelf, completion = std::move(completion)](std::optional<TavoObject> object,
                                                       std::optional<AdRequestError> error) mutable {
            auto self = weakSelf.lock();
            if (!self) return;
            if (!object || error) {
                // Reported where the reply arrived: only success moves to the main queue.
                if (auto delegate = self->delegate()) delegate->adLoader(*self, kFailureText);
                return;
            }
            self->requestFinished(std::make_shared<const TavoObject>(std::move(*object)), std::move(completion));
        });
}

void NorviaAdLoader::requestFinished(std::shared_ptr<const TavoObject> ad, Completion completion) {
    // The block holds the loader weakly as well: a loader released before the main queue gets to it
    // reports nothing and sends no impression.
    std::weak_ptr<NorviaAdLoader> weakSelf = weak_from_this();
    platform::dispatch::Queue::main()->async([weakSelf, ad = std::move(ad), completion = std::move(completion)] {
        auto self = weakSelf.lock();
        if (!self) return;
        if (auto delegate = self->delegate()) delegate->adLoaderDidFinishLoading(*self, ad);
        if (const Md* md = firstMd(ad.get()))
            NorviaState::norviaRequest()->sendTracker(firstTracker(md->cpmT), md->l2, nullptr);
        if (completion) completion(ad, std::nullopt);
    });
}

}  // namespace norvia
