// The media part of a native ad: a creative from a URL, animated when it is a GIF.
#include "ads/NativeMediaView.h"

#include <string_view>
#include <utility>

#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/URL.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaVaask/NativeAd.h"

namespace norvia {

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

void loadNativeMedia(const std::shared_ptr<platform::ui::ImageView>& view, const std::optional<std::string>& url) {
    if (!view || !url) return;
    auto target = platform::URL::make(*url);
    if (!target || !target->isHTTP()) return;
    if (endsWith(*url, "gif")) {
        platform::ui::GifManager::shared()->setGifFromURL(view, *target, platform::ui::GifManager::LoopForever, true);
        return;
    }
    auto bytes = platform::contentsOfURL(*target);
    if (!bytes) return;
    // Any image data will do, a GIF's too (its first frame, as a still: only a "gif" URL animates).
    auto image = platform::ui::imageFromData(*bytes);
    if (!image) return;
    // A GIF still playing (or loading) on the view would paint over the new image.
    auto manager = platform::ui::GifManager::shared();
    if (manager->containsImageView(*view)) manager->deleteImageView(*view);
    view->setImage(std::move(image));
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
