// Images decoded a row at a time: the PNG form of an encoded image written as it is decoded, with no
// buffer of its pixels; the pixels PNG rows give; and the scan limit of every JPEG decode.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AddressSpaceCap.h"
#include "ChildChecks.h"
#include "DecodeLimitScope.h"
#include "ImageFixtures.h"
#include "NorviaPlatform/UIImage.h"

namespace norvia {
namespace {

using platform::ui::Image;
using platform::ui::ImageSource;
using test::JpegOptions;
using test::makeJpeg;
using test::makePng;
using test::PngColor;
using test::PngOptions;
using WriteResult = ImageSource::WriteResult;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder of the test's own, removed at its end.
struct TempFolder {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("norvia-image-source-" + std::to_string(::getpid()) + "-" + std::to_string(++count)))
                           .string();
    TempFolder() { std::filesystem::create_directories(path); }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    static inline int count = 0;
};

// The pixels libpng's simplified reader gives for RGBA: what Image decoded PNGs with before its rows
// were read one at a time.
std::string simplifiedReaderPixels(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
    image.format = PNG_FORMAT_RGBA;
    std::string pixels(PNG_IMAGE_SIZE(image), '\0');
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    return pixels;
}

struct PngKind {
    const char* name;
    PngOptions options;
};

// Every colour type at every depth it has, with and without transparency, with a file gamma, and
// interlaced.
const std::vector<PngKind>& pngKinds() {
    static const std::vector<PngKind> kinds = {
        {"grey 1", {PngColor::grey, 1}},
        {"grey 2", {PngColor::grey, 2}},
        {"grey 4", {PngColor::grey, 4}},
        {"grey 8", {PngColor::grey, 8}},
        {"grey 16", {PngColor::grey, 16}},
        {"grey 8 tRNS", {PngColor::grey, 8, false, true}},
        {"grey 16 tRNS", {PngColor::grey, 16, false, true}},
        {"grey+alpha 8", {PngColor::greyAlpha, 8}},
        {"grey+alpha 16", {PngColor::greyAlpha, 16}},
        {"rgb 8", {PngColor::rgb, 8}},
        {"rgb 16", {PngColor::rgb, 16}},
        {"rgb 8 tRNS", {PngColor::rgb, 8, false, true}},
        {"rgb 16 tRNS", {PngColor::rgb, 16, false, true}},
        {"rgba 8", {PngColor::rgba, 8}},
        {"rgba 16", {PngColor::rgba, 16}},
        {"palette 1", {PngColor::palette, 1}},
        {"palette 2", {PngColor::palette, 2}},
        {"palette 4 tRNS", {PngColor::palette, 4, false, true}},
        {"palette 8", {PngColor::palette, 8}},
        {"palette 8 tRNS", {PngColor::palette, 8, false, true}},
        {"rgb 8 gamma 1.0", {PngColor::rgb, 8, false, false, 1.0}},
        {"rgba 16 gamma 1/2.2", {PngColor::rgba, 16, false, false, 1 / 2.2}},
        {"rgb 16 gamma sRGB", {PngColor::rgb, 16, false, false, 0.45455}},
    };
    return kinds;
}

// Read a row at a time, a PNG gives the pixels libpng's simplified reader gives, and the same
// picture interlaced gives them too, at every size an interlaced file's passes can leave empty.
// (The simplified reader itself does not: it gives other pixels for interlaced 16-bit files.)
TEST(Image, PngRowsGiveThePixelsOfLibpngsSimplifiedReader) {
    for (const auto& kind : pngKinds()) {
        for (const auto& [w, h] : {std::pair{37, 23}, std::pair{1, 1}, std::pair{3, 2}, std::pair{2, 9}}) {
            SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(w) + "x" + std::to_string(h));
            const std::string png = makePng(w, h, kind.options);
            const auto expected = simplifiedReaderPixels(png);
            ASSERT_FALSE(expected.empty());
            PngOptions interlaced = kind.options;
            interlaced.interlaced = true;
            for (const auto& bytes : {png, makePng(w, h, interlaced)}) {
                const auto image = Image::fromData(bytes);
                ASSERT_NE(image, nullptr);
                EXPECT_EQ(image->width(), w);
                EXPECT_EQ(image->height(), h);
                EXPECT_TRUE(image->pixels() == expected);
            }
        }
    }
}

// The file written as the image is decoded is the one an Image of the same bytes writes, for every
// kind of JPEG and PNG.
TEST(ImageSource, WritesTheFileThatTheDecodedImageWrites) {
    TempFolder folder;
    std::vector<std::pair<std::string, std::string>> images = {
        {"baseline JPEG", makeJpeg(61, 45)},
        {"progressive JPEG", makeJpeg(61, 45, {.progressive = true})},
        {"4:4:4 JPEG", makeJpeg(61, 45, {.fullChroma = true})},
        {"progressive 4:4:4 JPEG", makeJpeg(61, 45, {.progressive = true, .fullChroma = true})},
        {"grey JPEG", makeJpeg(61, 45, {.grey = true})},
        {"progressive grey JPEG", makeJpeg(61, 45, {.progressive = true, .grey = true})},
        {"JPEG of 40 scans", makeJpeg(61, 45, {.scans = 40})},
    };
    for (const auto& kind : pngKinds()) images.emplace_back(kind.name, makePng(61, 45, kind.options));
    images.emplace_back("interlaced rgba 16", makePng(61, 45, {PngColor::rgba, 16, true}));
    images.emplace_back("interlaced palette 4 tRNS", makePng(61, 45, {PngColor::palette, 4, true, true}));
    for (const auto& [name, bytes] : images) {
        SCOPED_TRACE(name);
        const auto source = ImageSource::fromData(bytes);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->width(), 61);
        EXPECT_EQ(source->height(), 45);
        EXPECT_EQ(source->data(), bytes);
        ASSERT_EQ(source->writePng(folder.file("out.png")), WriteResult::written);
        EXPECT_TRUE(readFile(folder.file("out.png")) == Image::fromData(bytes)->pngData());
    }
}

// What a JPEG of several scans (its coefficients) and an interlaced PNG (its pixels) keep for the
// whole image goes to a scratch file once it is over half a megabyte: the file written is still the
// decoded image's, byte for byte, for every sampling, scan script (those that leave coefficients
// unsent are smoothed over five rows of blocks) and colour type, and no scratch file is left.
TEST(ImageSource, ImagesThatCannotBeReadRowByRowAreWrittenWholeThroughAScratchFile) {
    TempFolder folder;
    const std::vector<std::pair<std::string, std::string>> images = {
        {"progressive 4:2:0 (1.1 MB of coefficients)", makeJpeg(600, 600, {.progressive = true})},
        {"progressive 4:4:4 (0.96 MB)", makeJpeg(400, 400, {.progressive = true, .fullChroma = true})},
        {"progressive grey (0.98 MB)", makeJpeg(700, 700, {.progressive = true, .grey = true})},
        {"64 scans, coefficients left unsent", makeJpeg(500, 500, {.scans = Image::maxJpegScans})},
        {"odd sizes", makeJpeg(613, 457, {.progressive = true})},
        {"interlaced RGBA (0.64 MB of pixels)", makePng(400, 400, {.interlaced = true})},
        {"interlaced palette, odd sizes", makePng(513, 347, {PngColor::palette, 4, true, true})},
    };
    for (const auto& [name, bytes] : images) {
        SCOPED_TRACE(name);
        const auto source = ImageSource::fromData(bytes);
        ASSERT_NE(source, nullptr);
        ASSERT_EQ(source->writePng(folder.file("out.png")), WriteResult::written);
        EXPECT_TRUE(readFile(folder.file("out.png")) == Image::fromData(bytes)->pngData());
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 1);
    }
}

// What cannot be read as an image is refused from its header where it can be, else as it is decoded;
// a file that cannot be made or written is told apart. Nothing is ever left behind.
TEST(ImageSource, CorruptTruncatedOrUnwritableLeavesNoFile) {
    TempFolder folder;
    test::DecodeLimitScope budget(Image::serviceExtensionDecodePixelLimit);
    const std::string jpeg = makeJpeg(200, 120), progressive = makeJpeg(200, 120, {.progressive = true});
    const std::string png = makePng(200, 120);
    for (const std::string& junk :
         {std::string("not an image"), std::string(), std::string("GIF89a\x02\x00\x02\x00\x00\x00\x00;", 14),
          png.substr(0, 20), makeJpeg(1700, 1600).substr(0, 2000)}) {  // over the budget
        EXPECT_EQ(ImageSource::fromData(junk), nullptr);
    }
    const struct {
        const char* name;
        std::string bytes;
    } truncated[] = {
        {"baseline JPEG", jpeg.substr(0, jpeg.size() * 3 / 5)},
        {"baseline JPEG without its end", jpeg.substr(0, jpeg.size() - 2)},
        {"progressive JPEG", progressive.substr(0, progressive.size() * 3 / 5)},
        {"PNG", png.substr(0, png.size() * 3 / 5)},
        {"PNG with a damaged row",
         png.substr(0, png.size() / 2) + std::string(64, '\x5a') + png.substr(png.size() / 2 + 64)},
    };
    for (const auto& t : truncated) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(Image::fromData(t.bytes), nullptr);
        const auto source = ImageSource::fromData(t.bytes);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->writePng(folder.file("out.png")), WriteResult::notAnImage);
        EXPECT_FALSE(std::filesystem::exists(folder.file("out.png")));
    }
    const auto source = ImageSource::fromData(jpeg);
    EXPECT_EQ(source->writePng(folder.file("missing/out.png")), WriteResult::cannotWrite);
    EXPECT_FALSE(std::filesystem::exists(folder.file("missing")));
}

// Every JPEG decode, of an Image or a written PNG, refuses a file of more scans than the limit as no
// image; one at the limit decodes.
TEST(Image, JpegOfMoreScansThanTheLimitIsNoImage) {
    TempFolder folder;
    const struct {
        const char* name;
        JpegOptions options;
        bool decodes;
    } cases[] = {
        {"at the limit", {.scans = Image::maxJpegScans}, true},
        {"grey at the limit", {.grey = true, .scans = Image::maxJpegScans}, true},
        {"one over", {.scans = Image::maxJpegScans + 1}, false},
        {"2000 scans", {.scans = 2000}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = makeJpeg(24, 16, c.options);
        EXPECT_EQ(Image::fromData(bytes) != nullptr, c.decodes);
        const auto source = ImageSource::fromData(bytes);
        ASSERT_NE(source, nullptr);  // its header is fine
        EXPECT_EQ(source->writePng(folder.file("out.png")), c.decodes ? WriteResult::written : WriteResult::notAnImage);
        std::filesystem::remove(folder.file("out.png"));
    }
}

// At the service extension's budget (1600x1600), writing an image's PNG form makes no buffer of its
// pixels (10.24 MB of RGBA), nor of a progressive JPEG's coefficients (7.68 MB at 4:2:0, 15.36 MB at
// 4:4:4) or an interlaced PNG's pixels: in a child whose address space is capped 3 MB above what it
// maps, every kind is written whole.
struct LargestImage {
    const char* name;
    std::string (*make)(int width, int height);
};

class WritesTheLargestImageOfTheExtensionsBudget : public ::testing::TestWithParam<LargestImage> {};

TEST_P(WritesTheLargestImageOfTheExtensionsBudget, WithoutABufferOfItsPixels) {
    test::ReexecutedDeathTests reexecuted;  // the child runs the test binary again: nothing else in it
    TempFolder folder;
    const std::string out = folder.file("out.png");
    const auto make = GetParam().make;
    EXPECT_EXIT(
        {
            // The child's own folder goes with it: it ends without unwinding.
            const auto end = [&folder](int code) {
                std::filesystem::remove_all(folder.path);
                std::_Exit(code);
            };
            Image::setDecodePixelLimit(Image::serviceExtensionDecodePixelLimit);
            // What a process makes once, on its first image of the kind, is made before the cap.
            if (ImageSource::fromData(make(16, 16))->writePng(out) != WriteResult::written) end(2);
            const auto source = ImageSource::fromData(make(1600, 1600));
            if (!source) end(3);
            if (!test::capAddressSpace(3u << 20)) end(4);
            const WriteResult written = source->writePng(out);
            // The file's header: its size (its pixels are the decoded image's, as tested above).
            char head[24] = {};
            std::ifstream(out, std::ios::binary).read(head, sizeof head);
            const auto size = platform::ui::imagePixelSize(std::string(head, sizeof head));
            if (written != WriteResult::written) end(5);
            end(size && size->width == 1600 && size->height == 1600 ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    ImageSource, WritesTheLargestImageOfTheExtensionsBudget,
    ::testing::Values(
        LargestImage{"BaselineJpeg", [](int w, int h) { return makeJpeg(w, h); }},
        LargestImage{"Png", [](int w, int h) { return makePng(w, h, {.compressionLevel = 0}); }},
        LargestImage{"InterlacedPng",
                     [](int w, int h) {
                         return makePng(w, h, {PngColor::palette, 8, true, false, 0, false, 0});
                     }},
        LargestImage{"ProgressiveJpeg", [](int w, int h) { return makeJpeg(w, h, {.progressive = true}); }},
        LargestImage{"Progressive444Jpeg",
                     [](int w, int h) { return makeJpeg(w, h, {.progressive = true, .fullChroma = true}); }}),
    [](const ::testing::TestParamInfo<LargestImage>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvia
