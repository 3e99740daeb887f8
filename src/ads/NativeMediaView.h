// Loading a native ad's creative into an image view, shared by NativeMediaView and NativeAdView.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/UIControls.h"

namespace norvia {

// A text ending in "gif" (exactly, case and all) plays through the shared GIF manager; any other text is
// read synchronously and set as the image when it is one. Only http and https URLs are read: creatives
// come from ad records, which must not make the SDK read local files.
void loadNativeMedia(const std::shared_ptr<platform::ui::ImageView>& view, const std::optional<std::string>& url);

}  // namespace norvia
