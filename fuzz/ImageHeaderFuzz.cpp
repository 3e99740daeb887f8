// libFuzzer target: the pixel size an image's header gives (PNG, JPEG, GIF), read without decoding.
// What it reads is what callers bound memory by, so it must agree with the decoders: data that
// decodes has exactly the probed size. Only data whose probe is small is decoded, so the target
// itself stays within its memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/UIImage.h"

namespace {

constexpr std::int64_t kDecodeAtMost = 1 << 20;

[[noreturn]] void failed(const char* what, long long a, long long b) {
    std::fprintf(stderr, "%s: %lld against %lld\n", what, a, b);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ui = norvia::platform::ui;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto probed = ui::imagePixelSize(bytes);
    if (probed && (probed->width <= 0 || probed->height <= 0)) failed("empty size", probed->width, probed->height);
    if (!probed || probed->pixels() > kDecodeAtMost) return 0;
    const auto image = ui::imageFromData(bytes);
    if (!image) return 0;
    if (image->width() != probed->width) failed("width differs from the header", image->width(), probed->width);
    if (image->height() != probed->height) failed("height differs from the header", image->height(), probed->height);
    return 0;
}
