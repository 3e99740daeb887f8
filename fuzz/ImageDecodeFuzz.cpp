// libFuzzer target: PNG and JPEG decoding, whole (Image::fromData) and a row at a time into a PNG
// file (ImageSource::writePng). The decoding budget is lowered to 4 MP, so that a few bytes of header
// cannot ask for hundreds of MB of pixels; the header check refuses larger images before any pixel
// memory is spent. The two roads share their decoders and must agree: a file written is an image the
// whole decode gives, with its pixels (or, for an interlaced PNG written smaller, every 2nd, 4th or
// 8th of them). Seeds hold progressive JPEGs at the scan limit and one over it.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "FuzzSupport.h"
#include "NorviaPlatform/UIImage.h"

namespace {

// One file, rewritten by every input: in a folder of this process, removed at exit.
const std::string& outputPath() {
    static const std::string path = [] {
        char folder[] = "/tmp/norvia-image-decode-fuzz-XXXXXX";
        if (!::mkdtemp(folder)) norvia::fuzz::failed("no temporary folder", folder);
        static std::string dir = folder;
        std::atexit([] {
            ::unlink((dir + "/out.png").c_str());
            ::rmdir(dir.c_str());
        });
        return dir + "/out.png";
    }();
    return path;
}

std::string readBack(const std::string& path) {
    std::string bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[1 << 16];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using norvia::platform::ui::Image;
    using norvia::platform::ui::ImageSource;
    static const bool budget = [] {
        Image::setDecodePixelLimit(4'000'000);
        return true;
    }();
    (void)budget;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    auto image = Image::fromData(bytes);
    if (image) {
        const auto w = static_cast<std::size_t>(image->width()), h = static_cast<std::size_t>(image->height());
        if (w * h > 4'000'000 || image->pixels().size() != w * h * 4)
            norvia::fuzz::failed("decoded pixels do not match the image's size",
                                 std::to_string(w) + "x" + std::to_string(h));
    }

    const auto source = ImageSource::fromData(bytes);
    if (!source || source->writePng(outputPath()) != ImageSource::WriteResult::written) return 0;
    if (!image) norvia::fuzz::failed("written as PNG but no image when decoded whole", "");
    const auto written = Image::fromData(readBack(outputPath()));
    if (!written) norvia::fuzz::failed("the PNG written does not decode", "");
    const auto sizeAt = [&](int step) {
        return (image->width() + step - 1) / step == written->width() &&
               (image->height() + step - 1) / step == written->height();
    };
    int step = 1;
    while (step <= 8 && !sizeAt(step)) step *= 2;
    if (step > 8)
        norvia::fuzz::failed("the PNG written has another size",
                             std::to_string(written->width()) + "x" + std::to_string(written->height()));
    if (step == 1) {
        if (written->pixels() != image->pixels()) norvia::fuzz::failed("the PNG written has other pixels", "");
        return 0;
    }
    for (int y = 0; y < written->height(); ++y)
        for (int x = 0; x < written->width(); ++x)
            if (!(written->pixelColor(x, y) == image->pixelColor(x * step, y * step)))
                norvia::fuzz::failed("the PNG written smaller has other pixels",
                                     std::to_string(x) + "," + std::to_string(y));
    return 0;
}
