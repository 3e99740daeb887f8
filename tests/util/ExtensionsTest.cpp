// The util layer's pure helpers: hex colours, escaped texts, HTTP dates, dictionary merging.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "EnvScope.h"
#include "util/DictionaryMerge.h"
#include "util/EscapedText.h"
#include "util/HexColor.h"
#include "util/HttpDate.h"

namespace norvia {
namespace {

namespace ui = platform::ui;

// ---- colours -----------------------------------------------------------------------------------

struct ColorCase {
    const char* text;
    int red, green, blue, alpha;  // 0...255
};

TEST(ColorFromHexStringTest, ComponentsFollowTheTrimmedLength) {
    const ColorCase cases[] = {
        {"#FFF", 255, 255, 255, 255},
        {"fa0", 255, 170, 0, 255},
        {"FF0000", 255, 0, 0, 255},
        {"00ff7f", 0, 255, 127, 255},
        {"80FF0000", 255, 0, 0, 128},  // alpha first
        {"FFFFFF80", 255, 255, 128, 255},
        {"12345", 0, 0, 0, 255},  // other lengths: opaque black
        {"", 0, 0, 0, 255},
        {"#", 0, 0, 0, 255},
        {"1234567890", 0, 0, 0, 255},
        {"FFFFFFFFFFFF", 0, 0, 0, 255},  // overflowing scan, still a length of its own
        {"zzzzzzzz", 0, 0, 0, 0},        // 8 characters, nothing scanned: transparent black
        {"zzz", 0, 0, 0, 255},
        {"zzzzzz", 0, 0, 0, 255},
        {"FFz", 0, 255, 255, 255},        // the scan stops at the first non-hex digit: value 0xFF
        {"12-34-56", 0, 0, 18, 0},        // inner punctuation counts and stops the scan: value 0x12
        {"  #FF0000  ", 255, 0, 0, 255},  // trimmed before counting
        {"##fa0##", 255, 170, 0, 255},
        {"\t80FF0000\n", 255, 0, 0, 128},
        {"(0F0)", 0, 255, 0, 255},
    };
    for (const auto& c : cases) {
        const ui::Color color = colorFromHexString(c.text);
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        EXPECT_DOUBLE_EQ(color.red, c.red / 255.0);
        EXPECT_DOUBLE_EQ(color.green, c.green / 255.0);
        EXPECT_DOUBLE_EQ(color.blue, c.blue / 255.0);
        EXPECT_DOUBLE_EQ(color.alpha, c.alpha / 255.0);
    }
}

// ---- escaped texts -----------------------------------------------------------------------------

TEST(DecodeEmojiTest, DecodesNonLossyAsciiEscapes) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},  // surrogate pair: one smiling face
        {"Hi \\ud83d\\ude00!", "Hi \xF0\x9F\x98\x80!"},
        {"Caf\\u00e9", "Caf\xC3\xA9"},
        {"Caf\\u00E9", "Caf\xC3\xA9"},
        {"caf\\351", "caf\xC3\xA9"},  // octal escape up to 255
        {"\\101\\102", "AB"},
        {"a\\\\b", "a\\b"},
        {"\\u20ac", "\xE2\x82\xAC"},
        {"Plain text, no escapes.", "Plain text, no escapes."},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeEmoji(c.text), c.expected) << "text '" << c.text << "'";
}

TEST(DecodeEmojiTest, TextThatDoesNotDecodeComesBackUnchanged) {
    const std::string unchanged[] = {
        "Already \xF0\x9F\x98\x80",         // holds an emoji
        "Caf\xC3\xA9",                      // holds an accented letter
        "\xF0\x9F\x98\x80 \\ud83d\\ude00",  // non-ASCII beside escapes
        "\\ud83d",                          // lone high surrogate
        "\\ude00",                          // lone low surrogate
        "\\ud83d and \\ude00",              // surrogates not adjacent
        "\\ud83d\\u0041",                   // high surrogate followed by a non-surrogate
        "\\u12",                            // short escape
        "\\u12G4",
        "\\777",  // octal above 255
        "\\12",   // two octal digits
        "ends with \\",
        "C:\\path",  // unknown escape
    };
    for (const auto& text : unchanged) EXPECT_EQ(decodeEmoji(text), text) << "text '" << text << "'";
}

// ---- HTTP dates --------------------------------------------------------------------------------

// Puts a far-off time zone and a foreign locale in the environment for the test.
class ForeignRegion : public ::testing::Test {
private:
    test::EnvScope tz_{"TZ", "Asia/Tokyo"};
    test::EnvScope lang_{"LANG", "de_DE.UTF-8"};
    test::EnvScope lcAll_{"LC_ALL", "de_DE.UTF-8"};
};

TEST_F(ForeignRegion, HttpDateIsEnglishAndInGmt) {
    struct Case {
        double moment;
        const char* expected;
    };
    const Case cases[] = {
        {1705052521, "Fri, 12 Jan 2024 09:42:01 GMT"},
        {1705052521.999, "Fri, 12 Jan 2024 09:42:01 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1719792000 + 86399, "Mon, 01 Jul 2024 23:59:59 GMT"},
        {-62135596800.0, "Mon, 01 Jan 0001 00:00:00 GMT"},
        {253402300799.0, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const auto& c : cases) EXPECT_EQ(getStringCurrentDate(c.moment), c.expected) << c.moment;
}

TEST(HttpDateTest, UnrepresentableMomentsGiveEmptyText) {
    EXPECT_EQ(getStringCurrentDate(std::nan("")), "");
    EXPECT_EQ(getStringCurrentDate(std::numeric_limits<double>::infinity()), "");
    EXPECT_EQ(getStringCurrentDate(1e300), "");
}

// ---- dictionaries ------------------------------------------------------------------------------

TEST(MergeWithTest, ArgumentWinsAndOtherKeysStay) {
    std::map<std::string, std::string> strings{{"a", "1"}, {"b", "2"}};
    mergeWith(strings, {});
    EXPECT_EQ(strings, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    mergeWith(strings, {{"b", "20"}, {"c", "30"}});
    EXPECT_EQ(strings, (std::map<std::string, std::string>{{"a", "1"}, {"b", "20"}, {"c", "30"}}));

    std::map<std::string, std::vector<std::string>> lists{{"x", {"1", "2"}}, {"y", {}}};
    mergeWith(lists, {});
    EXPECT_EQ(lists.size(), 2u);
    mergeWith(lists, {{"x", {"9"}}, {"z", {"a", "b"}}});
    EXPECT_EQ(lists, (std::map<std::string, std::vector<std::string>>{{"x", {"9"}}, {"y", {}}, {"z", {"a", "b"}}}));

    std::map<std::string, std::string> self{{"k", "v"}};
    mergeWith(self, self);
    EXPECT_EQ(self, (std::map<std::string, std::string>{{"k", "v"}}));
}

}  // namespace
}  // namespace norvia
