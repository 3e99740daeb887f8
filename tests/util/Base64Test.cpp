// Base64 conversions of the crash upload.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/Base64.h"

namespace norvia {
namespace {

using base64::StringEncoding;

// Pits the byte encoder against the text encoder on the same input; both give no value, rather
// than empty text, for empty input.
TEST(Base64, EncodesGroupsAndPadding) {
    struct Case {
        std::string bytes;
        std::optional<std::string> text;
        // False for bytes that are not UTF-8: the text encoder is then left out, since it has no
        // text to convert.
        bool isText = true;
    };
    // The FF FE 00 case passes its length, because a plain literal would end at the zero byte.
    const Case cases[] = {
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
        {"", std::nullopt},
        {std::string("\xFF\xFE\x00", 3), "//4A", false},
        {"type:2\nsig", "dHlwZToyCnNpZw=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64::base64StringWithData(c.bytes), c.text) << c.bytes;
        if (c.isText) {
            EXPECT_EQ(base64::encodeBase64(c.bytes), c.text) << c.bytes;
        }
    }
}

TEST(Base64, DecodesSkippingSpaceAndRejectsBadText) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    // Missing padding is tolerated when the characters still hold a whole byte: "YQ=" carries 12
    // bits and gives "a", while "Y=" carries only 6 and gives no value. Empty text decodes to an
    // empty string, not to no value.
    const Case cases[] = {
        {"YWJj", "abc"},
        {"YW Jj", "abc"},
        {"Y\tW\r\nJ\fj", "abc"},
        {"YWI=", "ab"},
        {"YQ==", "a"},
        {"YQ=", "a"},
        {"", ""},
        {"YW*j", std::nullopt},
        {"Y=", std::nullopt},
        {"Y===", std::nullopt},
        {"YWJj\xC3\xA9", std::nullopt},  // not ASCII
        {"//4A", std::string("\xFF\xFE\x00", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(base64::dataWithBase64String(c.text), c.bytes) << c.text;
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
    std::string bytes;
    for (int k = 0; k < 256; ++k) bytes.push_back(static_cast<char>(k));
    // Starts at 1 because empty input encodes to no value. A step of 37 leaves remainder 1 on
    // division by 3, so the lengths 1, 38, 75 and so on run through all three padding forms.
    for (size_t n = 1; n <= bytes.size(); n += 37) {
        const std::string part = bytes.substr(bytes.size() - n);
        const auto text = base64::base64StringWithData(part);
        ASSERT_TRUE(text);
        // Each started group of three bytes takes four characters: 38 bytes make 13 groups, so 52.
        EXPECT_EQ(text->size(), 4 * ((n + 2) / 3));
        EXPECT_EQ(base64::dataWithBase64String(*text), part);
    }
}

TEST(Base64, StringFormsFollowTheirEncoding) {
    const std::string eAcute = "\xC3\xA9";  // U+00E9 in UTF-8
    EXPECT_EQ(base64::base64StringWithString(eAcute), "w6k=");
    EXPECT_EQ(base64::encodeBase64UsingEncoding(eAcute, StringEncoding::ISOLatin1), "6Q==");
    EXPECT_EQ(base64::base64StringWithString(eAcute, StringEncoding::ASCII), std::nullopt);
    EXPECT_EQ(base64::encodeBase64UsingEncoding("\xE2\x82\xAC", StringEncoding::ISOLatin1), std::nullopt);  // euro sign
    EXPECT_EQ(base64::encodeBase64("\xC3"), std::nullopt);                                                  // not UTF-8

    EXPECT_EQ(base64::decodeBase64("w6k="), eAcute);
    EXPECT_EQ(base64::decodeBase64UsingEncoding("6Q==", StringEncoding::ISOLatin1), eAcute);
    EXPECT_EQ(base64::decodeBase64("6Q=="), std::nullopt);  // a lone 0xE9 is not UTF-8
    EXPECT_EQ(base64::decodeBase64UsingEncoding("w6k=", StringEncoding::ASCII), std::nullopt);
    // The decoded text ends at the first zero byte, so five bytes come back as "ab".
    EXPECT_EQ(base64::decodeBase64(*base64::base64StringWithData(std::string("ab\0cd", 5))), "ab");
    EXPECT_EQ(base64::decodeBase64("Y="), std::nullopt);
    EXPECT_EQ(base64::decodeBase64(""), "");
}

}  // namespace
}  // namespace norvia
