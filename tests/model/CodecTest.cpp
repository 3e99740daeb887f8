// The generic codec: parsing limits, scalar rules, error reports and encoding form.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "ConsoleCapture.h"
#include "ModelTestUtil.h"
#include "model/Codec.h"

namespace norvia {
namespace {

using model::DecodeError;
using model::Json;

// A record exercising every supported member type.
struct Sample {
    // The one member that must be present. The optional members accept a missing key or null, and
    // both leave them empty.
    std::string s;
    std::optional<bool> b;
    std::optional<std::int64_t> i;
    std::optional<std::uint64_t> u;
    std::optional<double> d;
    std::optional<std::vector<std::string>> list;
    std::optional<std::map<std::string, std::string>> map;
    std::optional<std::int64_t> soft;
    std::string unkeyed;  // no table entry: never written, never read

    // Compares unkeyed as well, although it is not encoded, so a round trip gives an equal record
    // only when unkeyed is empty.
    bool operator==(const Sample&) const = default;

    // Encoding order differs from declaration order on purpose.
    static constexpr auto fields =
        std::make_tuple(model::opt("i", &Sample::i), model::req("s", &Sample::s), model::opt("b", &Sample::b),
                        model::opt("u", &Sample::u), model::opt("d", &Sample::d), model::opt("list", &Sample::list),
                        model::opt("map", &Sample::map), model::lenient("soft", &Sample::soft));
};

// Puts records inside a list so that the error paths contain an index. Its field also prints a
// failure, in addition to passing it to the caller.
struct Holder {
    std::vector<Sample> items;
    bool operator==(const Holder&) const = default;
    static constexpr auto fields = std::make_tuple(model::req("items", &Holder::items).reportingFailure());
};

TEST(JsonParse, RefusesMalformedTruncatedDeepAndOversizedText) {
    const std::string deep(10000, '[');
    const std::string deepObjects = [] {
        std::string s;
        for (int k = 0; k < 10000; ++k) s += "{\"a\":";
        return s;
    }();
    // The closed run of 10000 brackets is well-formed, so only the depth limit can refuse it.
    // 1e400 follows the number grammar but does not fit in a double.
    const std::string cases[] = {"",           "   ",
                                 "{",          "{\"a\":",
                                 "{\"a\":1,}", "[1,2",
                                 "nul",        "{\"a\":1} x",
                                 "\"\xff\"",   "{'a':1}",
                                 "1e400",      "-1e400",
                                 deep,         deep + std::string(10000, ']'),
                                 deepObjects};
    for (const auto& text : cases) {
        std::string error;
        EXPECT_FALSE(model::parseJson(text, &error)) << text.substr(0, 40);
        EXPECT_FALSE(error.empty());
    }
    std::string error;
    // The limits are depth 64 and size 50. The text is a valid "1" after 100 spaces, 101
    // characters in all, so leading whitespace counts towards the size.
    EXPECT_FALSE(model::parseJson(std::string(100, ' ') + "1", &error, {64, 50}));
    EXPECT_NE(error.find("exceeds"), std::string::npos);
}

TEST(JsonParse, DepthCapIsExact) {
    auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    // Checks both sides of the default limit of 64, then of a custom limit of 3, so an off-by-one
    // in either direction fails.
    EXPECT_TRUE(model::parseJson(nested(64)));
    EXPECT_FALSE(model::parseJson(nested(65)));
    EXPECT_TRUE(model::parseJson(nested(3), nullptr, {3, 1024}));
    EXPECT_FALSE(model::parseJson(nested(4), nullptr, {3, 1024}));
}

TEST(JsonParse, KeepsMemberOrderAndLastDuplicateAlsoInLargeObjects) {
    test::ConsoleCapture quiet;
    auto j = model::parseJson(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(j);
    // The repeated "b" takes the last value, 3, but keeps the place of its first appearance, ahead
    // of "a".
    EXPECT_EQ(j->dump(), R"({"b":3,"a":2})");

    std::string big = "{";
    for (int k = 0; k < 2000; ++k) big += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
    big += "\"k5\":\"last\",\"k1999\":null}";
    auto b = model::parseJson(big);
    ASSERT_TRUE(b);
    // 2000 different keys were written and then "k5" and "k1999" again. The repeats replace values
    // and add no members, so the size stays 2000.
    EXPECT_EQ(b->size(), 2000u);
    EXPECT_EQ((*b)["k5"], "last");
    EXPECT_TRUE((*b)["k1999"].is_null());
    EXPECT_EQ(b->begin().key(), "k0");

    // Objects with very many members read in linear time (this would not finish if each member
    // were looked up among the earlier ones).
    std::string huge = "{";
    for (int k = 0; k < 200000; ++k) huge += "\"" + std::to_string(k) + "\":0,";
    huge += "\"s\":\"x\"}";
    auto h = model::parseJson(huge);
    ASSERT_TRUE(h);
    // The 200000 numbered members and "s". Decoding then ignores the numbered ones as unknown
    // keys.
    EXPECT_EQ(h->size(), 200001u);
    EXPECT_EQ(model::decode<Sample>(huge)->s, "x");
}

TEST(Codec, ScalarRulesFollowThePlatformDecoder) {
    test::ConsoleCapture quiet;  // the missing lenient field prints a line per case
    // The flag says whether decoding must succeed. Integers go by value and not by spelling: 1.0
    // and 1e3 are whole and pass, 1.5 does not, and 9223372036854775808 is one above the largest
    // signed value. Nothing is converted between strings, numbers and booleans, except that an
    // integer may fill a double.
    test::expectDecodeCases<Sample>({
        {"minimal", R"({"s":"x"})", true},
        {"int", R"({"s":"x","i":-42})", true},
        {"int max", R"({"s":"x","i":9223372036854775807})", true},
        {"int min", R"({"s":"x","i":-9223372036854775808})", true},
        {"int from whole float", R"({"s":"x","i":1.0})", true},
        {"int from exponent", R"({"s":"x","i":1e3})", true},
        {"int fraction", R"({"s":"x","i":1.5})", false},
        {"int overflow", R"({"s":"x","i":9223372036854775808})", false},
        {"int huge", R"({"s":"x","i":123456789012345678901234567890})", false},
        {"int huge float", R"({"s":"x","i":1e30})", false},
        {"int from bool", R"({"s":"x","i":true})", false},
        {"int from string", R"({"s":"x","i":"1"})", false},
        {"uint max", R"({"s":"x","u":18446744073709551615})", true},
        {"uint negative", R"({"s":"x","u":-1})", false},
        {"double from int", R"({"s":"x","d":3})", true},
        {"double from string", R"({"s":"x","d":"3"})", false},
        {"bool from 1", R"({"s":"x","b":1})", false},
        {"bool from string", R"({"s":"x","b":"true"})", false},
        {"string from number", R"({"s":1})", false},
        {"required null", R"({"s":null})", false},
        {"required missing", R"({})", false},
        {"optional null", R"({"s":"x","i":null,"list":null})", true},
        {"list element wrong", R"({"s":"x","list":["a",1]})", false},
        {"map value wrong", R"({"s":"x","map":{"a":1}})", false},
        {"not an object", R"(["s"])", false},
        {"keys are exact", R"({"S":"x"})", false},
        {"unknown keys ignored", R"({"s":"x","zz":{"q":[1]},"unkeyed":"y"})", true},
        {"duplicate key, last wins", R"({"s":1,"s":"x"})", true},
        {"duplicate key, last fails", R"({"s":"x","s":1})", false},
    });
    // The table above checks only success or failure; this checks the values produced. "unkeyed"
    // is in the text but has no table entry, so it stays empty.
    auto s = model::decode<Sample>(R"({"s":"x","i":2.0,"d":3,"unkeyed":"y"})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->i, 2);
    EXPECT_EQ(s->d, 3.0);
    EXPECT_EQ(s->unkeyed, "");
}

TEST(Codec, LenientFieldPrintsAndStaysAbsent) {
    test::ConsoleCapture console;
    // A string where a number is expected would fail an ordinary optional field and the whole
    // record. The lenient field stays absent, and the printed line is the only trace of the
    // mismatch.
    auto s = model::decode<Sample>(R"({"s":"x","soft":"7"})");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->soft);
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_NE(console.lines()[0].find("soft"), std::string::npos);
    EXPECT_NE(console.lines()[0].find("typeMismatch"), std::string::npos);
    EXPECT_EQ(model::decode<Sample>(R"({"s":"x","soft":7})")->soft, 7);
}

TEST(Codec, NestedFailureFailsContainerAndNamesThePath) {
    test::ConsoleCapture console;
    DecodeError error;
    // Items are decoded in order and fields in table order. The second item fails at "list", which
    // comes before "soft" in the table, so it prints no line for its own missing "soft".
    EXPECT_FALSE(model::decode<Holder>(R"({"items":[{"s":"a"},{"s":"b","list":["ok",false]}]})", &error));
    EXPECT_EQ(error.kind, DecodeError::Kind::typeMismatch);
    EXPECT_EQ(error.description(),
              "typeMismatch at \"items[1].list[1]\": Expected to decode String but found bool instead.");
    // The first item's missing lenient field printed a line; the reporting field then printed the
    // failure itself.
    ASSERT_EQ(console.lines().size(), 2u);
    EXPECT_NE(console.lines()[0].find("\"items[0].soft\""), std::string::npos);
    EXPECT_EQ(console.lines()[1], error.description());

    // The next four cases tell the kinds apart: a missing key, a null in a required field, a
    // number that does not fit its type, and text that is not valid JSON.
    EXPECT_FALSE(model::decode<Holder>(R"({"items":[{}]})", &error));
    EXPECT_EQ(error.kind, DecodeError::Kind::keyNotFound);
    // The path is kept in parts, with an index as its own bracketed element; description() joins
    // them into the form items[0].s.
    EXPECT_EQ(error.codingPath, (std::vector<std::string>{"items", "[0]", "s"}));
    EXPECT_FALSE(model::decode<Holder>(R"({"items":[{"s":null}]})", &error));
    EXPECT_EQ(error.kind, DecodeError::Kind::valueNotFound);
    EXPECT_FALSE(model::decode<Holder>(R"({"items":[{"s":"a","i":0.5}]})", &error));
    EXPECT_EQ(error.kind, DecodeError::Kind::dataCorrupted);
    EXPECT_FALSE(model::decode<Holder>("{\"items\":", &error));
    EXPECT_EQ(error.kind, DecodeError::Kind::dataCorrupted);
}

TEST(Codec, DecodesFromBothJsonFlavours) {
    test::ConsoleCapture quiet;
    // A plain nlohmann::json sorts its keys and Json keeps their order. Decoding looks members up
    // by name, so it works with either.
    nlohmann::json plain = {{"s", "x"}, {"i", 3}};
    EXPECT_EQ(model::decodeValue<Sample>(plain)->i, 3);
    EXPECT_EQ(model::decodeValue<Sample>(Json{{"s", "y"}})->s, "y");
}

TEST(Codec, EncodesTableOrderWithoutAbsentFieldsOrNulls) {
    test::ConsoleCapture quiet;
    Sample s;
    s.s = "x";
    s.unkeyed = "never";
    // Absent optionals are left out and not written as null, and unkeyed does not appear although
    // it is set.
    EXPECT_EQ(model::encode(s), R"({"s":"x"})");
    s.i = 5;
    // An empty list is a present value and is written as [], in contrast to an absent one, which
    // leaves no key.
    s.list = std::vector<std::string>{};
    s.map = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
    s.u = 18446744073709551615ull;
    s.b = false;
    // Keys follow the field table, so "i" comes before "s" although "s" is declared first. Inside
    // "map" the order is that of std::map, hence "a" before "b".
    EXPECT_EQ(model::encode(s),
              R"({"i":5,"s":"x","b":false,"u":18446744073709551615,"list":[],"map":{"a":"1","b":"2"}})");
    Sample back = s;
    // unkeyed is not encoded, so it has to be cleared in the expected record before the
    // comparison.
    back.unkeyed.clear();
    EXPECT_EQ(model::decode<Sample>(model::encode(s)), back);
}

TEST(Codec, EncodingNeverThrowsAndEscapesSlashesOnRequest) {
    test::ConsoleCapture quiet;
    Sample s;
    s.s = "a/b \"q\" \xff\xfe end";
    s.list = std::vector<std::string>{"https://x.example/p"};
    const std::string text = model::encode(s);
    // Each of the two invalid bytes becomes a U+FFFD, so the result is valid JSON text. Slashes
    // stay as they are unless the option asks for the \/ form.
    EXPECT_EQ(text, "{\"s\":\"a/b \\\"q\\\" \xEF\xBF\xBD\xEF\xBF\xBD end\",\"list\":[\"https://x.example/p\"]}");
    EXPECT_EQ(model::encode(s, {.escapeSlashes = true}),
              "{\"s\":\"a\\/b \\\"q\\\" \xEF\xBF\xBD\xEF\xBF\xBD end\",\"list\":[\"https:\\/\\/x.example\\/p\"]}");
    // Either form reads back as the same strings.
    EXPECT_EQ(model::decode<Sample>(model::encode(s, {.escapeSlashes = true}))->list, s.list);

    // JSON has no way to write infinity, so this value cannot be encoded. tryEncode names the
    // field, encode returns an empty string, which no encoded record can equal, and asDictionary
    // gives a reason.
    s.d = std::numeric_limits<double>::infinity();
    model::EncodeError error;
    EXPECT_FALSE(model::tryEncode(s, {}, &error));
    EXPECT_EQ(error.codingPath, std::vector<std::string>{"d"});
    EXPECT_EQ(model::encode(s), "");
    std::string why;
    EXPECT_FALSE(model::asDictionary(s, &why));
    EXPECT_FALSE(why.empty());
}

TEST(Codec, AsDictionaryGivesObjectsOnly) {
    Sample s;
    s.s = "x";
    s.i = 1;
    auto d = model::asDictionary(s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->dump(), R"({"i":1,"s":"x"})");
    std::string why;
    // An empty optional is not an object, so it is refused with a reason. One that holds a record
    // gives the same dictionary as the record itself, and a list is refused because it encodes as
    // an array.
    EXPECT_FALSE(model::asDictionary(std::optional<Sample>{}, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(model::asDictionary(std::optional<Sample>{s}), d);
    EXPECT_FALSE(model::asDictionary(std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace norvia
