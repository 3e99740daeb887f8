// The media part of a native ad: a creative from a URL, animated when it is a GIF.
#include "ads/NativeMediaView.h"

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/URL.h"
#include "NorviaVaask/NativeAd.h"
#include "ads/CreativeImage.h"

namespace norvia {

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

namespace {

// The latest load of each media view (by address, never followed), so that only it may show: a
// creative still on its way when the view is given another one (or a GIF) is dropped when it comes
// in. An entry goes when its load ends. Main queue.
std::map<const platform::ui::ImageView*, std::uint64_t>& latestLoads() {
    static auto* loads = new std::map<const platform::ui::ImageView*, std::uint64_t>;
    return *loads;
}
std::uint64_t gNextLoad = 0;

std::uint64_t startLoad(const platform::ui::ImageView* view) { return latestLoads()[view] = ++gNextLoad; }

// True once for the latest load of the view, which is then over.
bool finishLoad(const platform::ui::ImageView* view, std::uint64_t load) {
    auto it = latestLoads().find(view);
    if (it == latestLoads().end() || it->second != load) return false;
    latestLoads().erase(it);
    return true;
}

}  // namespace

void loadNativeMedia(const std::shared_ptr<platform::ui::ImageView>& view, const std::optional<std::string>& url) {
    if (!view || !url) return;
    auto target = platform::URL::make(*url);
    if (!target || !target->isHTTP()) return;
    const std::uint64_t load = startLoad(view.get());
    // A native ad is as large as the screen at most; the view may not be laid out yet.
    const std::int64_t pixelLimit = creativePixelLimit(platform::ui::Size{});
    if (endsWith(*url, "gif")) {
        finishLoad(view.get(), load);
        showGifCreative(view, *target, pixelLimit);
        return;
    }
    std::weak_ptr<platform::ui::ImageView> weak = view;
    const platform::ui::ImageView* key = view.get();
    // Any image data will do, a GIF's too (its first frame, as a still: only a "gif" URL animates; its
    // still is in the GIF budget all the same).
    loadCreative(*target, pixelLimit, 1.0, [weak, key, load](std::shared_ptr<platform::ui::Image> image) {
        platform::dispatch::Queue::main()->async([weak, key, load, image = std::move(image)]() mutable {
            if (!finishLoad(key, load) || !image) return;
            auto view = weak.lock();
            if (!view) return;
            // A GIF still playing (or loading) on the view would paint over the new image.
            auto manager = platform::ui::GifManager::shared();
            if (manager->containsImageView(*view)) manager->deleteImageView(*view);
            view->setImage(std::move(image));
        });
    });
}

NativeMediaView::NativeMediaView(std::shared_ptr<platform::ui::Image> image) : ImageView(std::move(image)) {}

NativeMediaView::NativeMediaView(std::shared_ptr<platform::ui::Image> image,
                                 std::shared_ptr<platform::ui::Image> highlighted)
    : ImageView(std::move(image)) {
    setHighlightedImage(std::move(highlighted));
}

NativeMediaView::NativeMediaView(const platform::ui::Rect& frame) : ImageView(frame) {}

std::string NativeMediaView::className() const { return "NativeMediaView"; }

void NativeMediaView::loadMediaFrom(const std::optional<std::string>& url) {
    auto self = std::static_pointer_cast<platform::ui::ImageView>(weak_from_this().lock());
    loadNativeMedia(self, url);
}

}  // namespace norvia
