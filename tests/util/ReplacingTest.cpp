// Replacing a tag everywhere in a text, with and without a cap on the result's length.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/Replacing.h"

namespace norvia {
namespace {

// The cap limits the length of the result, not of the input: "a${l2}b${l2}" has 12 bytes, loses
// two 5-byte tags and gains two 3-byte replacements, which makes 8. That passes at cap 8 and gives
// no value at 7.
TEST(Replacing, CappedResultIsBuiltOnlyWithinTheCap) {
    struct Case {
        const char* name;
        std::string text, replacement;
        std::size_t cap;
        std::optional<std::string> expected;
    };
    const std::string tag = "${l2}";
    // The replacement that holds the tag twice must yield exactly 10 bytes; searching the inserted
    // text again would keep finding tags.
    const Case cases[] = {
        {"no tag", "abc", "xyz", 3, "abc"},
        {"no tag, over the cap", "abcd", "xyz", 3, std::nullopt},
        {"every tag, exactly at the cap", "a${l2}b${l2}", "xyz", 8, "axyzbxyz"},
        {"one byte over the cap", "a${l2}b${l2}", "xyz", 7, std::nullopt},
        {"a shorter replacement brings a long text under the cap", "${l2}${l2}${l2}", "", 0, ""},
        {"a shorter replacement that still ends over the cap", "${l2}${l2}${l2}!", "", 0, std::nullopt},
        {"inserted text is not searched again", "${l2}", "${l2}${l2}", 10, "${l2}${l2}"},
        {"a huge product of tags and suffix", std::string(1000, '$') + "${l2}${l2}", std::string(1 << 20, 's'), 1 << 20,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replacingOccurrences(c.text, tag, c.replacement, c.cap), c.expected);
        // The uncapped form must agree wherever the capped one has a result; cases over the cap
        // have no expected text to compare.
        if (c.expected) {
            EXPECT_EQ(replacingOccurrences(c.text, tag, c.replacement), *c.expected);
        }
    }
}

}  // namespace
}  // namespace norvia
