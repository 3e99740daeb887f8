#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "DecodeLimitScope.h"
#include "NorviaPlatform/UIColor.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIImage.h"

using namespace norvia::platform::ui;

namespace {

// A 4x3 image with distinct, partly transparent pixels.
std::shared_ptr<Image> pattern() {
    std::string px;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            px.push_back(static_cast<char>(x * 60));
            px.push_back(static_cast<char>(y * 100));
            px.push_back(static_cast<char>(200));
            px.push_back(static_cast<char>(x == 0 ? 128 : 255));
        }
    return Image::fromPixels(4, 3, px);
}

std::string tempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
}

}  // namespace

TEST(Color, EqualityIsComponentwise) {
    EXPECT_EQ(Color(1, 0, 0, 1), Color::redColor());
    EXPECT_EQ(Color(128 / 255.0, 0, 0, 1), Color(128 / 255.0, 0, 0, 1));
    EXPECT_NE(Color(1, 0, 0, 1), Color(1, 0, 0, 0.5));
    EXPECT_EQ(Color::grayColor(), Color(0.5, 0.5, 0.5, 1));
    EXPECT_EQ(Color::clearColor().alpha, 0);
    EXPECT_EQ(Color(2, -1, 0.5, 1).red8(), 255);
    EXPECT_EQ(Color(2, -1, 0.5, 1).green8(), 0);
}

TEST(Image, PngRoundTripKeepsEveryPixel) {
    auto img = pattern();
    ASSERT_TRUE(img);
    auto png = img->pngData();
    ASSERT_TRUE(png);
    auto back = Image::fromData(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width(), 4);
    EXPECT_EQ(back->height(), 3);
    EXPECT_EQ(back->pixels(), img->pixels());
    EXPECT_TRUE(back->hasAlpha());
}

TEST(Image, JpegRoundTripIsCloseAndSmallerAtLowQuality) {
    auto img = Image::solid(64, 48, Color(1, 0.5, 0, 1));
    ASSERT_TRUE(img);
    auto best = img->jpegData(1.0);
    auto small = img->jpegData(0.1);
    ASSERT_TRUE(best && small);
    EXPECT_LE(small->size(), best->size());
    auto back = Image::fromData(*best);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width(), 64);
    EXPECT_EQ(back->height(), 48);
    Color c = back->pixelColor(10, 10);
    EXPECT_NEAR(c.red, 1.0, 0.03);
    EXPECT_NEAR(c.green, 0.5, 0.03);
    EXPECT_NEAR(c.blue, 0.0, 0.03);
    EXPECT_EQ(c.alpha, 1.0);
}

TEST(Image, CorruptTruncatedOrUnknownDataGivesNull) {
    auto png = *pattern()->pngData();
    auto jpeg = *Image::solid(32, 32, Color::blueColor())->jpegData(0.8);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "hello, not an image"},
        {"png signature only", png.substr(0, 8)},
        {"png truncated", png.substr(0, png.size() / 2)},
        {"png corrupted body",
         [&] {
             std::string b = png;
             for (size_t i = 40; i < b.size() - 12; ++i) b[i] = static_cast<char>(b[i] ^ 0x5A);
             return b;
         }()},
        {"jpeg header only", jpeg.substr(0, 3)},
        {"jpeg truncated", jpeg.substr(0, jpeg.size() / 2)},
        {"gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)},
    };
    for (const auto& c : cases) EXPECT_EQ(Image::fromData(c.bytes), nullptr) << c.what;
}

TEST(Image, RefusesImagesAboveThePixelCap) {
    // A valid PNG header declaring 20000 x 20000 pixels (400 Mpixel) with no image data behind it.
    auto png = *Image::solid(1, 1, Color::whiteColor())->pngData();
    std::string big = png;
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) big[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    };
    put32(16, 20000);  // IHDR width
    put32(20, 20000);  // IHDR height
    // Fix the chunk's CRC so only the size can make it fail.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 12; i < 29; ++i) {
        crc ^= static_cast<unsigned char>(big[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    put32(29, crc ^ 0xFFFFFFFFu);
    EXPECT_EQ(Image::fromData(big), nullptr);
    EXPECT_EQ(Image::solid(9000, 9000, Color::whiteColor()), nullptr);
    EXPECT_EQ(Image::fromPixels(2, 2, "short"), nullptr);
}

TEST(Image, FileNamesCarryScaleAndNamedLooksInsideTheBundle) {
    std::string dir = tempPath("norvia-image-bundle");
    std::filesystem::create_directories(dir);
    auto png = *Image::solid(6, 4, Color::redColor())->pngData();
    std::ofstream(dir + "/logo@2x.png", std::ios::binary) << png;
    auto named = Image::named("logo", dir);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->scale(), 2.0);
    EXPECT_EQ(named->size(), (Size{3, 2}));
    EXPECT_EQ(Image::named("../etc/passwd", dir), nullptr);
    EXPECT_EQ(Image::named("missing", dir), nullptr);
    EXPECT_EQ(Image::fromFile(dir + "/nothing.png"), nullptr);
    std::filesystem::remove_all(dir);
}

TEST(ImageContext, ScalesAnImageToFitAtTheScreenScale) {
    // 400 x 100 shrunk to fit 50 x 50 gives 50 x 12.5 points.
    auto wide = Image::solid(400, 100, Color(0, 0, 1, 1));
    double factor = std::min(50.0 / 400, 50.0 / 100);
    Size target{400 * factor, 100 * factor};
    ImageContext ctx(target, false, 2.0);
    ctx.draw(*wide, Rect(0, 0, target.width, target.height));
    auto small = ctx.makeImage();
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), (Size{50, 12.5}));
    EXPECT_EQ(small->width(), 100);
    EXPECT_EQ(small->height(), 25);
    EXPECT_EQ(small->pixelColor(50, 12), Color(0, 0, 1, 1));

    // Scale 0 uses the main screen's; pixel sizes round up; undrawn pixels stay transparent.
    ImageContext ctx3(Size{10, 12.5}, false, 0);
    EXPECT_EQ(ctx3.pixelWidth(), static_cast<int>(10 * Screen::main().scale()));
    EXPECT_EQ(ctx3.pixelHeight(), 38);
    ctx3.draw(*wide, Rect(0, 0, 5, 12.5));
    auto half = ctx3.makeImage();
    EXPECT_EQ(half->pixelColor(29, 0).alpha, 0);
    EXPECT_EQ(half->pixelColor(0, 0), Color(0, 0, 1, 1));
    EXPECT_EQ(ImageContext(Size{0, 5}, false, 1).makeImage(), nullptr);
}

TEST(Image, DecodingBudgetIsCheckedAgainstTheHeaderBeforeDecoding) {
    norvia::test::DecodeLimitScope restore;
    EXPECT_EQ(Image::decodePixelLimit(), Image::defaultDecodePixelLimit);
    // A photo above the extension's budget (3 Mpixel; a camera's 24 Mpixel would show the same at eight
    // times the cost of encoding and decoding it, which under a sanitizer on a busy machine came near
    // the test's time limit) and a notification-sized one, both real JPEGs.
    const std::string photo = *Image::solid(2000, 1500, Color::whiteColor())->jpegData(0.5);
    const std::string small = *Image::solid(600, 400, Color::whiteColor())->jpegData(0.5);
    ASSERT_GT(2000LL * 1500, Image::serviceExtensionDecodePixelLimit);
    // The photo cut just after its frame header: only the budget can tell it apart from junk, and a
    // refusal must not need the pixel data at all.
    const std::string photoHeader = photo.substr(0, 700);
    const struct {
        const char* name;
        std::int64_t limit;
        const std::string& bytes;
        int expectedWidth;  // 0: refused
    } cases[] = {
        {"photo within the default budget", Image::defaultDecodePixelLimit, photo, 2000},
        {"photo over the extension budget", Image::serviceExtensionDecodePixelLimit, photo, 0},
        {"photo header over the extension budget", Image::serviceExtensionDecodePixelLimit, photoHeader, 0},
        {"small photo within the extension budget", Image::serviceExtensionDecodePixelLimit, small, 600},
        {"photo exactly at the budget", 2000LL * 1500, photo, 2000},
        {"photo one pixel over the budget", 2000LL * 1500 - 1, photo, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image::setDecodePixelLimit(c.limit);
        auto image = Image::fromData(c.bytes);
        if (c.expectedWidth == 0) {
            EXPECT_EQ(image, nullptr);
        } else {
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->width(), c.expectedWidth);
        }
    }

    // The budget holds for PNG headers too, and it never goes above the hard cap.
    Image::setDecodePixelLimit(Image::serviceExtensionDecodePixelLimit);
    const std::string png = *Image::solid(1700, 1600, Color::whiteColor())->pngData();  // 2.72 Mpixel
    EXPECT_EQ(Image::fromData(png), nullptr);
    Image::setDecodePixelLimit(1700LL * 1600);
    EXPECT_NE(Image::fromData(png), nullptr);
    Image::setDecodePixelLimit(Image::MaxPixels * 4);
    EXPECT_EQ(Image::decodePixelLimit(), Image::MaxPixels);
}

// The PNG written to a file as it is encoded is the PNG form byte for byte; a file that cannot be
// made leaves nothing behind.
TEST(UIImage, WritePngWritesThePngFormToItsFile) {
    const std::string dir = std::filesystem::temp_directory_path() / ("norvia-png-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto image = Image::solid(300, 70, Color(0.2, 0.4, 0.6, 0.5));
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->writePng(dir + "/a.png"));
    std::ifstream in(dir + "/a.png", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, *image->pngData());
    EXPECT_EQ(Image::fromData(written)->pixels(), image->pixels());
    EXPECT_FALSE(image->writePng(dir + "/missing/a.png"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
    std::filesystem::remove_all(dir);
}
