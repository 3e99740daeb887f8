/*
 * Checks small helpers, namely a colour parser, an escape decoder, an HTTP date formatter, an
 * image attachment writer and a dictionary merge, against tables of inputs or direct calls. The
 * tables run in one loop per test and put the input into the failure message, so a failing row can
 * be told from its neighbours. The date and attachment tests depend on process-wide state, the
 * environment and the file manager's temporary directory, so fixtures set that state before the
 * test body runs. The attachment tests also capture the console, because an error line is part of
 * the result for some failures and must be absent for others.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "ConsoleCapture.h"
#include "EnvScope.h"
#include "NorviaPlatform/FileManager.h"
#include "core/Attachments.h"
#include "util/DictionaryMerge.h"
#include "util/EscapedText.h"
#include "util/HexColor.h"
#include "util/HttpDate.h"

namespace norvia {
namespace {

namespace ui = platform::ui;

// ---- colours -----------------------------------------------------------------------------------

struct ColorCase {
    // Raw input, passed to the parser with its punctuation and white space still in place.
    const char* text;
    // Whole byte values keep the table readable. The loop divides them by 255.0 to reach the
    // parser's 0 to 1 scale, so 128 stands for 128/255 and not for 0.5.
    int red, green, blue, alpha;  // 0...255
};

// The number of characters left after trimming picks the layout, and the scanned value is then
// split by that layout. "fa0" has three, so each digit is doubled: f gives 255, a gives 170, 0
// gives 0. "FFz" also counts as three but scans to 0x0FF, which gives red 0 and green and blue
// 255. "12-34-56" counts as eight and scans to 0x12, so alpha, red and green are 0 and blue is 18.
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
        // Names the input in each failure below, since four comparisons share this loop body.
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        EXPECT_DOUBLE_EQ(color.red, c.red / 255.0);
        EXPECT_DOUBLE_EQ(color.green, c.green / 255.0);
        EXPECT_DOUBLE_EQ(color.blue, c.blue / 255.0);
        EXPECT_DOUBLE_EQ(color.alpha, c.alpha / 255.0);
    }
}

// ---- escaped texts -----------------------------------------------------------------------------

TEST(DecodeEmojiTest, DecodesNonLossyAsciiEscapes) {
    // The texts are std::string because decodeEmoji's result is compared byte for byte as UTF-8.
    // In the table a doubled backslash is one backslash in the input, so the decoder sees the
    // escape and not the character.
    struct Case {
        std::string text, expected;
    };
    // The pair d83d, de00 combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four
    // UTF-8 bytes. The octal escape 351 is 3*64 + 5*8 + 1 = 233, or 0xE9, the same letter as the
    // u00e9 rows. Hex digits may be in either case.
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

// Decoding is all or nothing: one part that cannot be decoded brings back the whole input,
// including any valid escapes in it. The third row shows this, where a correct surrogate pair
// stays escaped because a raw emoji stands before it.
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
    // As members, the three scopes are built with the fixture, before the test body, and last
    // until the fixture is destroyed. Tokyo is nine hours ahead of GMT, so formatting in local
    // time would turn 09:42:01 into 18:42:01 and fail the first row.
    test::EnvScope tz_{"TZ", "Asia/Tokyo"};
    test::EnvScope lang_{"LANG", "de_DE.UTF-8"};
    test::EnvScope lcAll_{"LC_ALL", "de_DE.UTF-8"};
};

// The rows cover both ends of the four-digit years, a leap day, a moment before 1970 and a
// fraction. 1705052521.999 still gives second 01, so the fraction is dropped and not rounded up.
// 1719792000 is midnight on 1 July 2024, and 86399 seconds more reach the last second of that day.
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

// Not-a-number, infinity and 1e300 have no calendar date. The formatter answers with empty text,
// which callers can test for.
TEST(HttpDateTest, UnrepresentableMomentsGiveEmptyText) {
    EXPECT_EQ(getStringCurrentDate(std::nan("")), "");
    EXPECT_EQ(getStringCurrentDate(std::numeric_limits<double>::infinity()), "");
    EXPECT_EQ(getStringCurrentDate(1e300), "");
}

// ---- image attachments -------------------------------------------------------------------------

// Points the temporary directory at a fresh folder of its own for the test.
class AttachmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& files = platform::FileManager::defaultManager();
        // Read before the first assertion, so TearDown has the old directory to put back even when
        // SetUp stops early.
        previous_ = files.temporaryDirectory();
        // A writable array, because mkdtemp replaces the six X characters in place.
        char pattern[] = "/tmp/norvia-devext-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        files.setTemporaryDirectory(root_);
        image_ = ui::Image::solid(4, 3, ui::Color(1, 0, 0, 1));
        ASSERT_TRUE(image_);
    }
    void TearDown() override {
        auto& files = platform::FileManager::defaultManager();
        // The file manager is shared by the whole process, so the old directory goes back before
        // the folder is removed. Later tests would otherwise be pointed at a folder that is gone.
        files.setTemporaryDirectory(previous_);
        files.removeItem(root_);
    }
    // Entry names directly below root_, without the path. An empty result shows that an attempt
    // left nothing behind.
    std::vector<std::string> folders() const {
        return platform::FileManager::defaultManager().contentsOfDirectory(root_);
    }

    std::string root_, previous_;
    std::shared_ptr<ui::Image> image_;
};

// Both calls yield the file name pic.png, so only a separate folder per call keeps the second from
// replacing the first.
TEST_F(AttachmentTest, SameIdentifierTwiceGivesTwoFilesInTwoPrivateFolders) {
    test::ConsoleCapture console;
    auto first = createAttachment("pic", *image_, std::nullopt);
    auto second = createAttachment("pic", *image_, std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->identifier(), "pic.png");
    EXPECT_EQ(second->identifier(), "pic.png");
    EXPECT_EQ(first->type(), "image/png");
    EXPECT_FALSE(first->options().has_value());
    EXPECT_NE(first->path(), second->path());

    const auto made = folders();
    ASSERT_EQ(made.size(), 2u);
    for (const auto& folder : made) {
        const std::string dir = root_ + "/" + folder;
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type bits and leaves the permissions: full access for the owner
        // and none for group or others.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
        EXPECT_EQ(platform::FileManager::defaultManager().contentsOfDirectory(dir),
                  std::vector<std::string>{"pic.png"});
    }
    for (const auto& attachment : {first, second}) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(attachment->path().rfind(root_ + "/", 0), 0u) << attachment->path();
        auto bytes = platform::FileManager::defaultManager().contentsOfFile(attachment->path());
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, *image_->pngData());
        auto decoded = ui::Image::fromData(*bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width(), 4);
        EXPECT_EQ(decoded->height(), 3);
    }
    EXPECT_EQ(console.text(), "");
}

TEST_F(AttachmentTest, OptionsArePassedThrough) {
    platform::notifications::AttachmentOptions options;
    options.typeHint = "image/png";
    options.thumbnailHidden = true;
    auto attachment = createAttachment("with-options", *image_, options);
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->options(), options);
    EXPECT_EQ(attachment->identifier(), "with-options.png");
}

TEST_F(AttachmentTest, IdentifiersThatAreNotPlainFileNamesAreRefused) {
    test::ConsoleCapture console;
    // The last entry needs its explicit length. Built from the literal alone, the string would end
    // at the zero byte and become the acceptable name "a".
    const std::string refused[] = {"../x", "a/b", "/etc/passwd", "..", ".", std::string("a\0b", 3)};
    for (const auto& identifier : refused) {
        EXPECT_EQ(createAttachment(identifier, *image_, std::nullopt), nullptr) << identifier;
    }
    EXPECT_TRUE(folders().empty());  // refused before anything is made
    struct stat st {};
    // This resolves to x.png beside root_, where a listing of root_ would not show it.
    EXPECT_NE(::stat((root_ + "/../x.png").c_str(), &st), 0);
    EXPECT_EQ(console.text(), "");
}

TEST_F(AttachmentTest, ImageWithoutPngFormGivesAbsentSilently) {
    test::ConsoleCapture console;
    ui::Image empty(0, 0, std::string(), 1.0, ui::Size{});
    // Confirms the premise first: the refusal below has to come from the missing PNG data and not
    // from the identifier.
    ASSERT_FALSE(empty.pngData().has_value());
    EXPECT_EQ(createAttachment("empty", empty, std::nullopt), nullptr);
    EXPECT_EQ(console.text(), "");
    EXPECT_TRUE(folders().empty());
}

TEST_F(AttachmentTest, FileErrorsPrintTheirDescription) {
    {
        test::ConsoleCapture console;
        // A name longer than the file system allows: the folder is made, the write fails.
        EXPECT_EQ(createAttachment(std::string(300, 'n'), *image_, std::nullopt), nullptr);
        ASSERT_EQ(console.lines().size(), 1u);
        EXPECT_EQ(console.lines()[0].rfind("error ", 0), 0u) << console.lines()[0];
        // "error " is six characters, so a longer line proves that a description follows it.
        EXPECT_GT(console.lines()[0].size(), 6u);
    }
    {
        // The temporary directory lies below a regular file: the folder cannot be made.
        const std::string blocker = root_ + "/file";
        ASSERT_TRUE(platform::FileManager::defaultManager().writeFile(blocker, "x", false));
        // TearDown puts the original directory back, so this change needs no undoing here.
        platform::FileManager::defaultManager().setTemporaryDirectory(blocker);
        test::ConsoleCapture console;
        EXPECT_EQ(createAttachment("pic", *image_, std::nullopt), nullptr);
        ASSERT_EQ(console.lines().size(), 1u);
        EXPECT_EQ(console.lines()[0].rfind("error ", 0), 0u) << console.lines()[0];
    }
}

// ---- dictionaries ------------------------------------------------------------------------------

TEST(MergeWithTest, ArgumentWinsAndOtherKeysStay) {
    // An empty argument changes nothing, a shared key takes the argument's value, and a new key is
    // added.
    std::map<std::string, std::string> strings{{"a", "1"}, {"b", "2"}};
    mergeWith(strings, {});
    EXPECT_EQ(strings, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    mergeWith(strings, {{"b", "20"}, {"c", "30"}});
    EXPECT_EQ(strings, (std::map<std::string, std::string>{{"a", "1"}, {"b", "20"}, {"c", "30"}}));

    std::map<std::string, std::vector<std::string>> lists{{"x", {"1", "2"}}, {"y", {}}};
    mergeWith(lists, {});
    EXPECT_EQ(lists.size(), 2u);
    // Values are replaced whole, not joined: x goes from two entries to just "9", while y keeps
    // its empty list.
    mergeWith(lists, {{"x", {"9"}}, {"z", {"a", "b"}}});
    EXPECT_EQ(lists, (std::map<std::string, std::vector<std::string>>{{"x", {"9"}}, {"y", {}}, {"z", {"a", "b"}}}));

    std::map<std::string, std::string> self{{"k", "v"}};
    // Merging a map into itself must leave it unchanged, although source and target are the same
    // object.
    mergeWith(self, self);
    EXPECT_EQ(self, (std::map<std::string, std::string>{{"k", "v"}}));
}

}  // namespace
}  // namespace norvia
