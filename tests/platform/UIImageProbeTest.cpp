// Reading an image's pixel dimensions from its header alone: what the decoders would allocate,
// known before they allocate it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/UIImage.h"

namespace norvia::platform::ui {
namespace {

// A failed encoding becomes an empty string here, which the table test below rejects explicitly.
std::string png(int w, int h) { return Image::solid(w, h, Color::redColor())->pngData().value_or(""); }
std::string jpeg(int w, int h) { return Image::solid(w, h, Color::blueColor())->jpegData(0.7).value_or(""); }

// A GIF header with the given logical screen and nothing after it.
std::string gifHeader(int w, int h) {
    std::string b = "GIF89a";
    // GIF stores its screen sides as 16-bit little-endian numbers, width first: 300 (0x012C)
    // becomes 0x2C, 0x01.
    for (int v : {w, h}) {
        b += static_cast<char>(v & 0xFF);
        b += static_cast<char>((v >> 8) & 0xFF);
    }
    // The three bytes that complete the 13-byte header; a zero flags byte announces no global
    // color table.
    return b + std::string(3, '\0');
}

// A 1 x 1 GIF (one black pixel).
std::string tinyGif() {
    const unsigned char bytes[] = {'G',  'I',  'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0,    0,    0, 0xFF, 0xFF,
                                   0xFF, 0x2C, 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 0x44, 0x01, 0, 0x3B};
    // The length is passed explicitly because the array holds zero bytes: read as a C string it
    // would end after seven bytes.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The JPEG with its first frame header (SOF0) edited or moved.
std::string withSof(std::string jpg, const std::function<void(std::string&, size_t sof)>& edit) {
    // The edits get the offset of the marker's 0xFF. From there the marker and the segment length
    // take two bytes each and the precision one, so the height is at sof + 5 and the width at sof
    // + 7.
    const size_t sof = jpg.find("\xFF\xC0");
    if (sof == std::string::npos) return "";
    edit(jpg, sof);
    return jpg;
}

// Most significant byte first, as PNG stores its integers: 8000 (0x1F40) gives 00 00 1F 40.
std::string bigEndian32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    return out;
}

struct ProbeCase {
    const char* name;
    std::string bytes;
    // Width, then height; nullopt where the probe must refuse the data.
    std::optional<std::pair<std::int64_t, std::int64_t>> size;
};

TEST(ImagePixelSizeTest, ReadsTheHeaderOfEachFormatAndRefusesWhatItCannotRead) {
    // The sides differ, so a probe that swapped width and height would fail.
    const std::string p = png(7, 3), j = jpeg(33, 17);
    std::string pngHuge = p;
    // The signature takes 8 bytes, the chunk length 4 and the type 4, so the width starts at 16
    // and the height at 20. The size is expected back despite the stale CRC, so the probe must not
    // insist on a matching one.
    pngHuge.replace(16, 8, bigEndian32(8000) + bigEndian32(9000));  // IHDR's width and height; CRC left stale
    std::string pngNoIhdr = p;
    pngNoIhdr.replace(12, 4, "tEXt");
    // Sides past PNG's own limit of 2^31 - 1 (their product would not fit 64 bits).
    std::string pngOverLimit = p;
    pngOverLimit.replace(16, 8, bigEndian32(0xFFFFFFFF) + bigEndian32(0xFFFFFFFF));
    std::string pngWideOverLimit = p;
    // The first value past the limit, with a height of 1: the product is small, so only a check of
    // the side itself can refuse it.
    pngWideOverLimit.replace(16, 8, bigEndian32(0x80000000) + bigEndian32(1));
    // The cuts fall inside the size fields: 20 bytes of PNG hold the width but no height, sof + 6
    // keeps one of the two height bytes of the JPEG, and 9 bytes of GIF end halfway through the
    // height.
    const ProbeCase cases[] = {
        {"png", p, std::pair{7, 3}},
        {"png header of 8000 x 9000", pngHuge, std::pair{8000, 9000}},
        {"png cut inside IHDR", p.substr(0, 20), std::nullopt},
        {"png whose first chunk is not IHDR", pngNoIhdr, std::nullopt},
        {"png sides of 2^32 - 1", pngOverLimit, std::nullopt},
        {"png width of 2^31", pngWideOverLimit, std::nullopt},
        {"jpeg", j, std::pair{33, 17}},
        {"jpeg with fill bytes before its frame header",
         withSof(j, [](std::string& b, size_t sof) { b.insert(sof, "\xFF\xFF\xFF"); }), std::pair{33, 17}},
        {"jpeg frame header of 9000 x 8000",
         withSof(j,
                 [](std::string& b, size_t sof) {
                     // JPEG puts the height first: 0x1F40 is 8000 and 0x2328 is 9000, while the
                     // expected pair names the width first.
                     b.replace(sof + 5, 4, std::string{'\x1F', '\x40', '\x23', '\x28'});  // height 8000, width 9000
                 }),
         std::pair{9000, 8000}},
        {"jpeg whose height comes later (0)",
         withSof(j, [](std::string& b, size_t sof) { b.replace(sof + 5, 2, std::string(2, '\0')); }), std::nullopt},
        {"jpeg cut before its frame header", j.substr(0, j.find("\xFF\xC0")), std::nullopt},
        {"jpeg cut inside its frame header", j.substr(0, j.find("\xFF\xC0") + 6), std::nullopt},
        {"jpeg with a scan before any frame header",
         withSof(j, [](std::string& b, size_t sof) { b[sof + 1] = '\xDA'; }), std::nullopt},
        {"jpeg segment length running past the end", std::string("\xFF\xD8\xFF\xE0\x7F\xFF", 6), std::nullopt},
        {"gif", tinyGif(), std::pair{1, 1}},
        {"gif screen of 4096 x 4096", gifHeader(4096, 4096), std::pair{4096, 4096}},
        {"gif screen of 0 x 5", gifHeader(0, 5), std::nullopt},
        {"gif cut inside its screen", gifHeader(300, 200).substr(0, 9), std::nullopt},
        {"text", "no image in here", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty bytes from a failed helper would be refused by the probe and let a nullopt case
        // pass without testing anything.
        ASSERT_FALSE(c.bytes.empty() && std::string(c.name) != "empty");
        auto size = imagePixelSize(c.bytes);
        ASSERT_EQ(size.has_value(), c.size.has_value());
        // Both sides are known to agree here, so a missing size is the expected refusal and there
        // is nothing to compare.
        if (!size) continue;
        EXPECT_EQ(size->width, c.size->first);
        EXPECT_EQ(size->height, c.size->second);
        EXPECT_EQ(size->pixels(), c.size->first * c.size->second);
    }
}

// What the probe reads is what the decoders then make: any data they decode has the probe's size.
TEST(ImagePixelSizeTest, AgreesWithTheDecoders) {
    // The last image has fill bytes before its frame header, so the decoder must accept them just
    // as the probe does.
    const std::vector<std::string> images{
        png(1, 1),  png(640, 100),
        jpeg(1, 1), jpeg(301, 97),
        tinyGif(),  withSof(jpeg(40, 30), [](std::string& b, size_t sof) { b.insert(sof, "\xFF\xFF"); })};
    for (const auto& bytes : images) {
        auto decoded = imageFromData(bytes);
        ASSERT_TRUE(decoded);
        auto size = imagePixelSize(bytes);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, decoded->width());
        EXPECT_EQ(size->height, decoded->height());
    }
}

}  // namespace
}  // namespace norvia::platform::ui
