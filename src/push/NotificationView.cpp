// The carousel view's internals: the names and folder of its arrow images, the image reduction,
// and the re-notification and image-fetch hooks that tests replace.
#include "push/NotificationView.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/FileManager.h"
#include "push/PushTaps.h"

namespace norvia {

namespace ui = platform::ui;

namespace carousel {

namespace {

// Allocated once and never deleted, so the lock outlives static destruction and a thread still
// running at exit can take it; the handler it guards is kept the same way.
std::mutex& renotifyMutex() {
    static auto* m = new std::mutex;
    return *m;
}

RenotifyHandler& renotifyHandler() {
    static auto* h = new RenotifyHandler;
    return *h;
}

std::mutex& fetchObserverMutex() {
    static auto* m = new std::mutex;
    return *m;
}

ImageFetchObserver& fetchObserver() {
    static auto* o = new ImageFetchObserver;
    return *o;
}

}  // namespace

void renotify(const platform::notifications::NotificationRequest& request) {
    // Copied under the lock and called after it is released: a handler that itself calls
    // setRenotifyHandler would otherwise deadlock on this non-recursive mutex. A replacement made
    // meanwhile takes effect from the next call.
    RenotifyHandler handler;
    {
        std::lock_guard<std::mutex> lk(renotifyMutex());
        handler = renotifyHandler();
    }
    if (handler) handler(request);
    else PushTaps::renotify(request);
}

void setRenotifyHandler(RenotifyHandler handler) {
    std::lock_guard<std::mutex> lk(renotifyMutex());
    renotifyHandler() = std::move(handler);
}

void setImageFetchObserver(ImageFetchObserver observer) {
    std::lock_guard<std::mutex> lk(fetchObserverMutex());
    fetchObserver() = std::move(observer);
}

void imageFetchStarted(const std::string& url) {
    ImageFetchObserver observer;
    {
        std::lock_guard<std::mutex> lk(fetchObserverMutex());
        observer = fetchObserver();
    }
    if (observer) observer(url);
}

std::string arrowImageFileName(const std::string& imageUrl) {
    std::uint64_t h = 14695981039346656037ull;
    // Read as unsigned bytes: where plain char is signed, a byte above 0x7F would sign-extend into
    // the upper bits of h and yield another name for the same URL.
    for (unsigned char c : imageUrl) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // Sixteen zero-padded digits plus the terminating NUL, so the name has the same length for
    // every URL.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string(hex) + ".jpg";
}

std::optional<std::string> appGroupsDirectory() {
    auto identifier = platform::Bundle::main()->stringForInfoKey("CFBundleIdentifier");
    if (!identifier || identifier->empty()) return std::nullopt;
    return platform::FileManager::defaultManager().containerPath("group." + *identifier + ".norviaVaask");
}

std::shared_ptr<ui::Image> reduceImageSize(const ui::Image& image, ui::Size targetSize) {
    const ui::Size size = image.size();
    // Keeps the divisions below away from zero.
    if (size.width <= 0 || size.height <= 0) return nullptr;
    // The smaller ratio keeps the proportions and fits both sides: 400x200 into 50x50 gives
    // min(0.125, 0.25) = 0.125, so 50x25. Nothing caps it at 1, so 20x10 grows to 50x25.
    const double factor = std::min(targetSize.width / size.width, targetSize.height / size.height);
    const ui::Size scaled{size.width * factor, size.height * factor};
    ui::ImageContext context(scaled, /*opaque=*/false, /*scale=*/0);
    context.draw(image, ui::Rect(0, 0, scaled.width, scaled.height));
    return context.makeImage();
}

}  // namespace carousel

}  // namespace norvia
