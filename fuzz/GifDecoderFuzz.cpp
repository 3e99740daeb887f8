// libFuzzer target: GIF data decoded to an animated image and every frame composited. The logical
// screen is bounded before anything is decoded, so that a few bytes cannot ask for large canvases; what
// decodes must keep to its screen: the still and every frame are whole canvases, the shown frames are
// file frames in order, and every delay is positive. Decoded by a GIF manager, its still is counted in
// the budget while the image lives and no longer.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "NorviaPlatform/UIGif.h"

namespace {

using norvia::platform::ui::GifImage;
using norvia::platform::ui::GifManager;
using norvia::platform::ui::Image;

constexpr std::int64_t kMaxFuzzPixels = 256 * 256;

[[noreturn]] void failed(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    auto screen = GifImage::screenSize(bytes);
    if (!screen || static_cast<std::int64_t>(screen->first) * screen->second > kMaxFuzzPixels) return 0;
    // Odd sizes take the app-open ad's share of frames.
    auto gif = GifImage::fromData(bytes, size % 2 ? 0.8 : 1.0);
    if (!gif) return 0;
    if (gif->width() != screen->first || gif->height() != screen->second) failed("canvas is not the logical screen");
    const std::size_t canvas = static_cast<std::size_t>(gif->width()) * gif->height() * 4;
    if (gif->pixels().size() != canvas) failed("the still is not a whole canvas");
    if (gif->frameCount() < 1 || gif->frameCount() > gif->fileFrames().size()) failed("frame count out of range");
    for (std::size_t i = 0; i < gif->frameCount(); ++i) {
        if (gif->fileFrameOf(i) >= gif->fileFrames().size() || (i && gif->fileFrameOf(i) <= gif->fileFrameOf(i - 1)))
            failed("shown frames are not file frames in order");
        if (!(gif->frameDelay(i) > 0) || !std::isfinite(gif->frameDelay(i))) failed("delay not positive");
    }
    std::size_t seen = 0;
    const std::size_t handed = gif->decodeFrames([&](std::size_t index, std::shared_ptr<Image> frame) {
        if (index != seen++) failed("frames out of order");
        if (!frame || frame->pixels().size() != canvas) failed("a frame is not a whole canvas");
        if (index == 0 && frame->pixels() != gif->pixels()) failed("frame 0 is not the still");
        return true;
    });
    if (handed != gif->frameCount() || seen != handed) failed("not every shown frame was composited");

    // Decoded by a manager, the same GIF's still is counted while it lives, and only then.
    auto manager = GifManager::make(canvas);
    auto counted = manager->decodeGif(bytes, size % 2 ? 0.8 : 1.0);
    if (!counted || counted->pixels() != gif->pixels()) failed("the manager's decoding differs");
    if (manager->heldBytes() != canvas) failed("the decoded still is not counted");
    if (manager->decodeGif(bytes)) failed("a second still found room in a budget of one");
    counted.reset();
    if (manager->heldBytes() != 0) failed("the still stayed counted after its image went");
    return 0;
}
