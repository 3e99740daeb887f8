// Restores the process's image decoding budget (Image::setDecodePixelLimit) when a test ends.
#pragma once

#include <cstdint>

#include "NorviaPlatform/UIImage.h"

namespace norvia::test {

struct DecodeLimitScope {
    std::int64_t saved = platform::ui::Image::decodePixelLimit();
    DecodeLimitScope() = default;
    explicit DecodeLimitScope(std::int64_t pixels) { platform::ui::Image::setDecodePixelLimit(pixels); }
    ~DecodeLimitScope() { platform::ui::Image::setDecodePixelLimit(saved); }
    DecodeLimitScope(const DecodeLimitScope&) = delete;
    DecodeLimitScope& operator=(const DecodeLimitScope&) = delete;
};

}  // namespace norvia::test
