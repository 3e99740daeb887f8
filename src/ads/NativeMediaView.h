// Loading a native ad's creative into an image view, shared by NativeMediaView and NativeAdView.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/UIControls.h"

namespace norvia {

// A text ending in "gif" (exactly, case and all) plays through the shared GIF manager; any other text is
// fetched off the main queue and set as the image on the main queue, unless the view was given another
// creative meanwhile. Either way the creative is decoded on a thread of its own, and only when it is
// an image of no more pixels than the screen shows (creativePixelLimit). Only http
// and https URLs are read: creatives come from ad records, which must not make the SDK read local
// files. Main queue.
void loadNativeMedia(const std::shared_ptr<platform::ui::ImageView>& view, const std::optional<std::string>& url);

}  // namespace norvia
