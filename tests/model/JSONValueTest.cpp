// JSONAny, JSONNull and JSONCodingKey.
#include <gtest/gtest.h>

#include <functional>

#include "model/JSONValue.h"

namespace norvia::model {
namespace {

// Parses the text and wraps the result. The text must be valid JSON, since parseJson's result is
// dereferenced directly; a value that JSONAny refuses is recorded as a failure and replaced by a
// default one.
JSONAny any(const char* text) {
    auto v = JSONAny::decode(*parseJson(text));
    EXPECT_TRUE(v) << text;
    return v ? *v : JSONAny{};
}

TEST(JSONAny, DecodesEachKindInOrder) {
    EXPECT_EQ(any("true").value(), JSONAny::Value(true));
    EXPECT_EQ(any("42").value(), JSONAny::Value(std::int64_t{42}));
    // A number with no fractional part is held as an integer even when written with a decimal
    // point, so 42.0 and 42 give equal values, while 42.5 stays a double.
    EXPECT_EQ(any("42.0").value(), JSONAny::Value(std::int64_t{42}));
    EXPECT_EQ(any("42.5").value(), JSONAny::Value(42.5));
    // This is 2^64 - 1, beyond the int64 maximum of 2^63 - 1, so it falls back to a double instead
    // of wrapping to a negative number.
    EXPECT_EQ(any("18446744073709551615").value(), JSONAny::Value(18446744073709551615.0));
    EXPECT_EQ(any("1e300").value(), JSONAny::Value(1e300));
    EXPECT_EQ(any("\"s\"").value(), JSONAny::Value(std::string("s")));
    EXPECT_EQ(any("null").value(), JSONAny::Value(JSONNull{}));

    auto list = any(R"([1,"a",null,[false],{"k":2.5}])");
    const auto& a = std::get<JSONAny::Array>(list.value());
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[1].value(), JSONAny::Value(std::string("a")));
    EXPECT_EQ(a[2].value(), JSONAny::Value(JSONNull{}));
    EXPECT_EQ(std::get<JSONAny::Array>(a[3].value())[0].value(), JSONAny::Value(false));
    EXPECT_EQ(std::get<JSONAny::Dictionary>(a[4].value()).at("k").value(), JSONAny::Value(2.5));

    auto dict = JSONAny::decodeDictionary(*parseJson(R"({"b":1,"a":{"c":[]}})"));
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->size(), 2u);
    // The two typed entry points accept only their own kind: a list is no dictionary.
    EXPECT_FALSE(JSONAny::decodeDictionary(*parseJson("[1]")));
    EXPECT_EQ(JSONAny::decodeArray(*parseJson("[1,2]"))->size(), 2u);
}

TEST(JSONAny, EncodesBackToEqualJsonApartFromKeyOrderAndNumberForm) {
    const char* text = R"({"z":[1,2.5,"x",null,true,{"q":{}}],"a":-7,"m":[]})";
    auto value = any(text);
    auto encoded = value.encode();
    ASSERT_TRUE(encoded);
    // Parsing both sides again makes the comparison independent of key order.
    EXPECT_EQ(nlohmann::json::parse(encoded->dump()), nlohmann::json::parse(text));
    // The exact text pins the order of the output: keys are sorted, so the source order z, a, m
    // becomes a, m, z. List elements keep their places.
    EXPECT_EQ(encoded->dump(), R"({"a":-7,"m":[],"z":[1,2.5,"x",null,true,{"q":{}}]})");

    EncodeError error;
    // JSON has no form for NaN, and one such element inside a list fails the encoding of the whole
    // value.
    JSONAny bad(JSONAny::Array{JSONAny(std::numeric_limits<double>::quiet_NaN())});
    EXPECT_FALSE(bad.encode(&error));
    EXPECT_EQ(error.debugDescription, "Cannot encode JSONAny");
}

TEST(JSONAny, RefusesValuesItCannotHoldAndDepthBeyondTheCap) {
    DecodeError error;
    nlohmann::json nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(JSONAny::decode(nan, &error));
    EXPECT_EQ(error.debugDescription, "Cannot decode JSONAny");

    // A value built in code (not through the parser) nested far beyond the cap.
    nlohmann::json deep = nlohmann::json::array();
    // Each round wraps the previous value in a new list, giving 5001 levels in the end. Moving
    // instead of copying matters, because a copy would walk the whole nest again on every round.
    for (int k = 0; k < 5000; ++k) {
        nlohmann::json outer = nlohmann::json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    EXPECT_FALSE(JSONAny::decode(deep, &error));
    EXPECT_EQ(error.kind, DecodeError::Kind::dataCorrupted);
    // 60 levels must still pass, so together with the check above the cap lies somewhere from 60
    // to 5000 levels.
    EXPECT_TRUE(JSONAny::decode(*parseJson(std::string(60, '[') + std::string(60, ']'))));
}

// All JSONNull values are equal, so they must share one hash, which is the constant 0. Decoding
// takes null alone; a 0 is refused as a wrong type.
TEST(JSONNull, EqualHashesAlikeAndDecodesOnlyNull) {
    EXPECT_EQ(JSONNull{}, JSONNull{});
    EXPECT_EQ(std::hash<JSONNull>{}(JSONNull{}), std::hash<JSONNull>{}(JSONNull{}));
    EXPECT_EQ(JSONNull{}.hashValue(), 0u);
    EXPECT_TRUE(JSONNull::decode(Json(nullptr)));
    DecodeError error;
    EXPECT_FALSE(JSONNull::decode(Json(0), &error));
    EXPECT_EQ(error.debugDescription, "Wrong type for JSONNull");
    EXPECT_EQ(toJson(JSONNull{}).dump(), "null");
}

// A key can be made from a string only: fromInt gives nothing, and intValue is empty on a key that
// does exist.
TEST(JSONCodingKey, StringOnly) {
    auto key = JSONCodingKey::fromString("abc");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->stringValue(), "abc");
    EXPECT_FALSE(key->intValue());
    EXPECT_FALSE(JSONCodingKey::fromInt(3));
    EXPECT_EQ(key->description(), R"(JSONCodingKey(stringValue: "abc", intValue: nil))");
}

}  // namespace
}  // namespace norvia::model
