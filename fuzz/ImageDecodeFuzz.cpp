// libFuzzer target: PNG and JPEG decoding (Image::fromData). The decoding budget is lowered to
// 4 MP, so that a few bytes of header cannot ask for hundreds of MB of pixels; the header check
// refuses larger images before any pixel memory is spent.
#include <string>

#include "FuzzSupport.h"
#include "NorviaPlatform/UIImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using norvia::platform::ui::Image;
    static const bool budget = [] {
        Image::setDecodePixelLimit(4'000'000);
        return true;
    }();
    (void)budget;
    auto image = Image::fromData(std::string(reinterpret_cast<const char*>(data), size));
    if (!image) return 0;
    const auto w = static_cast<std::size_t>(image->width()), h = static_cast<std::size_t>(image->height());
    if (w * h > 4'000'000 || image->pixels().size() != w * h * 4)
        norvia::fuzz::failed("decoded pixels do not match the image's size",
                             std::to_string(w) + "x" + std::to_string(h));
    return 0;
}
