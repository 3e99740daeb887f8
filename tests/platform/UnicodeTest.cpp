// Repairing text into well-formed UTF-8: one U+FFFD per maximal ill-formed subpart.
#include <gtest/gtest.h>

#include <string>

#include "NorviaPlatform/Unicode.h"

using norvia::platform::isValidUTF8;
using norvia::platform::toValidUTF8;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// The length is explicit because building a string from the pointer alone would stop at the first
// NUL.
std::string bytes(const char* text, std::size_t n) { return std::string(text, n); }

TEST(Unicode, IllFormedSequencesBecomeOneReplacementEach) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The number of replacements depends on how far a sequence was still possible. E2 82 is a
    // valid beginning, so both bytes share one. ED cannot be followed by A0, so ED A0 80 gives
    // three: one for ED and one for each stray continuation byte. The "b" literal stands apart
    // because it would otherwise be read as a hex digit of "\xBF".
    const Case cases[] = {
        {"well-formed stays", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"empty", "", ""},
        {"stray continuation bytes, one each",
         "a\x80\xBF"
         "b",
         "a" + R + R + "b"},
        {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", R + R + R + R},
        {"a sequence cut short by another character",
         "\xE2\x82"
         "x",
         R + "x"},
        {"a sequence cut off at the end", "x\xF0\x9F\x98", "x" + R},
        {"over-long form", "\xE0\x80\xAF", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"highest code point stays", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"a lead byte followed by a new sequence", "\xC3\xC3\xA9", R + "\xC3\xA9"},
        {"NUL is well-formed and kept", bytes("a\0b", 3), bytes("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = toValidUTF8(c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(isValidUTF8(out));
        // Text is valid exactly when repair leaves it unchanged, so the table needs no separate
        // validity column.
        EXPECT_EQ(isValidUTF8(c.in), c.in == c.out);
    }
}

TEST(Unicode, NulBecomesAReplacementOnRequest) {
    EXPECT_EQ(toValidUTF8(bytes("\0a\0\0", 4), true), R + "a" + R + R);
    // An ill-formed byte and the NUL after it are replaced separately, not merged into one.
    EXPECT_EQ(toValidUTF8(bytes("\xFF\0", 2), true), R + R);
    EXPECT_EQ(toValidUTF8("plain", true), "plain");
}

}  // namespace
