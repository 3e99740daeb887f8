// The banner's creative reading, as a seam: the banner reads a still creative's bytes and hands a
// GIF's URL to the GIF player; the benchmarks replace both with bytes already in memory, so that
// what they time is the main queue's own work.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/URL.h"
#include "NorviaVaask/BannerView.h"
#include "model/RecordsAds.h"

namespace norvia {

struct BannerView::CreativeLoader {
    // The bytes of a still creative (http or https only), nullopt when they cannot be read.
    std::function<std::optional<std::string>(const platform::URL& url)> still;
    // Starts showing the GIF at the URL on the view.
    std::function<void(const std::shared_ptr<platform::ui::ImageView>& view, const platform::URL& url)> gif;
};

struct BannerViewAccess {
    using CreativeLoader = BannerView::CreativeLoader;

    // The main queue's part of a feed reply: the record kept, the delegate told, the trackers sent,
    // the creative shown.
    static void showAd(BannerView& banner, TavoObject object, const CreativeLoader& loader) {
        banner.showAd(std::move(object), loader);
    }
};

}  // namespace norvia
