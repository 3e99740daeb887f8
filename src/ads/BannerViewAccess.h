// The banner's creative reading, as a seam: the banner fetches a still creative's bytes off the main
// queue (and decodes them on a thread of their own) and hands a GIF's URL to the GIF road; the
// benchmarks and the memory tests replace both with bytes already in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/URL.h"
#include "NorviaVaask/BannerView.h"
#include "model/AdFeedRecords.h"

namespace norvia {

struct BannerView::CreativeLoader {
    // Fetches the bytes of a still creative (http or https only) and hands them to done, on any
    // thread, once: nullopt when they cannot be read.
    std::function<void(const platform::URL& url, std::function<void(std::optional<std::string>)> done)> still;
    // Starts showing the GIF at the URL on the view, refusing one of more pixels than pixelLimit.
    std::function<void(const std::shared_ptr<platform::ui::ImageView>& view, const platform::URL& url,
                       std::int64_t pixelLimit)>
        gif;
};

struct BannerViewAccess {
    using CreativeLoader = BannerView::CreativeLoader;

    // The main queue's part of a feed reply: the record kept, the delegate told, the impression
    // sent, the creative asked for; once it is in and decoded (on a thread of its own), the main
    // queue shows it and sends the view tracker.
    static void showAd(BannerView& banner, TavoObject object, const CreativeLoader& loader) {
        banner.showAd(std::move(object), loader);
    }
};

}  // namespace norvia
