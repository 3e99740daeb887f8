// The payload parser (user info to a push or campaign record) and the multi-message list.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "ModelTestUtil.h"
#include "model/MultiMessage.h"

namespace norvia {
namespace {

using model::Json;
using test::ConsoleCapture;

// On bad text the failure is recorded and a null Json returned, so the caller goes on with a value
// that holds nothing.
Json parsed(const std::string& text) {
    auto j = model::parseJson(text);
    EXPECT_TRUE(j) << text;
    return j ? *j : Json();
}

// Passing 0 to rfind lets a match start at the first character only, so the rest of a long line is
// not searched.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::size_t countStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : lines) n += startsWith(l, prefix) ? 1 : 0;
    return n;
}

// Puts a value nested `depth` arrays deep into *slot, built in place: copying such a value would
// recurse as deep as it is nested.
void putNested(Json& slot, std::size_t depth) {
    // The slot itself is the first level, hence the loop starts at 1: depth 3 gives [[[]]]. The
    // pointer to the newest inner list stays valid because its parent is not appended to again.
    slot = Json::array();
    Json* inner = &slot;
    for (std::size_t i = 1; i < depth; ++i) {
        inner->push_back(Json::array());
        inner = &inner->back();
    }
}

enum class Shape { push, campaign, none };

// Reduces a parse result to its kind, so that a table row can state the expected outcome without
// spelling out a record.
Shape shapeOf(const std::optional<model::ParsedPayload>& r) {
    if (!r) return Shape::none;
    return std::holds_alternative<PushObj>(*r) ? Shape::push : Shape::campaign;
}

// The three line counts trace the parser's path. The push shape is tried first and the campaign
// shape only after it fails, so a campaign costs one push line (1, 0, 0) and an unusable
// dictionary one line of each (1, 1, 0). Text that cannot be serialized stops before either
// attempt (0, 0, 1).
TEST(ParsePushObj, UserInfoCases) {
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and not a continuation byte,
    // so the text is invalid.
    const std::string badUtf8 = "bad \xC3\x28 text";
    Json nanInside = parsed(R"({"aps":{"alert":{"title":"T"}}})");
    // The alert alone would decode. The NaN beside it makes the whole user info an invalid JSON
    // object, and the expected result is none, with no line printed.
    nanInside["x"] = std::numeric_limits<double>::quiet_NaN();
    Json deepIgnored = parsed(R"({"aps":{"alert":{"title":"T"},"apns-priority":1,"mutable-content":1}})");
    // The nest sits under a member that the push record does not read, so its depth must not stop
    // the push from decoding.
    putNested(deepIgnored["custom"], 100000);
    Json deepMessage = parsed(R"({"aps":{"alert":{"title":"T"}}})");
    // The same depth under "bl" does matter, since the alert keeps the values of that list. Both
    // decoding attempts are expected to fail.
    putNested(deepMessage["aps"]["alert"]["bl"], 100000);

    struct Case {
        const char* name;
        // A reference, because copying the deeply nested values into the table would recurse
        // through all their levels. The values are locals of the test and outlive the table.
        const Json& userInfo;
        Shape shape;
        // Lines expected to start with these prefixes, counted.
        std::size_t pushFailed, campaignFailed, serializationFailed;
    };
    const Json plainPush = parsed(R"({"aps":{"alert":{"title":"T","n":{"body":"B"}}}})");
    // With both "aps" and "p" present the push shape wins, and no failure line is printed.
    const Json bothShapes = parsed(R"({"aps":{"alert":{"title":"T"}},"p":[]})");
    const Json campaign = parsed(R"({"p":[{"o":{"body":"B"}}],"t":["x"]})");
    const Json emptyCampaign = parsed(R"({"p":[]})");
    const Json neither = parsed(R"({"hello":"world"})");
    const Json emptyDictionary = Json::object();
    const Json alertString = parsed(R"({"aps":{"alert":"Hello"}})");
    // One message without "o" rejects the whole campaign; the good message before it is not
    // returned on its own.
    const Json badMessage = parsed(R"({"p":[{"o":{}},{"t":"no content"}]})");
    // 1e300 is a whole number but far outside the int64 range, so "el" cannot hold it and the
    // decode fails instead of clamping the value.
    const Json hugeNumber = parsed(R"({"aps":{"alert":{"title":"T","n":{"el":1e300}}}})");
    const Json wrongDeepInside = parsed(R"({"aps":{"alert":{"title":"T","n":{"data":{"url":7}}}}})");
    // Assembled in code, so the invalid bytes reach the parser under test without passing through
    // parseJson first.
    const Json badText = Json{{"aps", {{"alert", {{"title", badUtf8}}}}}};
    const Json badKey = Json{{badUtf8, 1}};
    const Json array = parsed(R"([{"aps":{"alert":{"title":"T"}}}])");
    const Json string = Json("aps");
    const Json null;
    const Case cases[] = {
        {"plain push", plainPush, Shape::push, 0, 0, 0},
        {"push and campaign members", bothShapes, Shape::push, 0, 0, 0},
        {"campaign", campaign, Shape::campaign, 1, 0, 0},
        {"campaign without messages", emptyCampaign, Shape::campaign, 1, 0, 0},
        {"neither", neither, Shape::none, 1, 1, 0},
        {"empty dictionary", emptyDictionary, Shape::none, 1, 1, 0},
        {"alert is a string", alertString, Shape::none, 1, 1, 0},
        {"campaign with a bad message", badMessage, Shape::none, 1, 1, 0},
        {"huge number", hugeNumber, Shape::none, 1, 1, 0},
        {"wrong type deep inside", wrongDeepInside, Shape::none, 1, 1, 0},
        {"deep ignored member", deepIgnored, Shape::push, 0, 0, 0},
        {"too deep inside the alert", deepMessage, Shape::none, 1, 1, 0},
        {"text that is not UTF-8", badText, Shape::none, 0, 0, 1},
        {"key that is not UTF-8", badKey, Shape::none, 0, 0, 1},
        {"not a number", nanInside, Shape::none, 0, 0, 0},
        {"array", array, Shape::none, 0, 0, 0},
        {"string", string, Shape::none, 0, 0, 0},
        {"null", null, Shape::none, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case keeps the lines of one case out of the counts of the next.
        ConsoleCapture console;
        const auto result = model::parsePushObj(c.userInfo);
        EXPECT_EQ(shapeOf(result), c.shape);
        const auto lines = console.lines();
        EXPECT_EQ(countStartingWith(lines, "PUSH OBJECT FAILED "), c.pushFailed);
        EXPECT_EQ(countStartingWith(lines, "PUSH PCampaignObj OBJECT FAILED "), c.campaignFailed);
        EXPECT_EQ(countStartingWith(lines, "JSON serialization failed "), c.serializationFailed);
        // A value that is no valid JSON object is dropped without a word.
        if (!model::isValidJSONObject(c.userInfo)) {
            // The message after << is evaluated only when the check fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }
}

// The payload has neither "aps" nor a message with "o", so it fails both attempts, and the lines
// come in the order of the attempts: first the push's missing key, then the campaign's.
TEST(ParsePushObj, FailureLinesNameTheKeyAndTheProblem) {
    ConsoleCapture console;
    EXPECT_FALSE(model::parsePushObj(parsed(R"({"p":[{"t":"x"}]})")));
    const auto lines = console.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"aps\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"o\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("keyNotFound"), std::string::npos) << lines[1];
}

// Hands over a plain nlohmann::json instead of the model's own Json type. The capture keeps the
// expected line of the failed push attempt off the test output.
TEST(ParsePushObj, TakesBothJsonFlavours) {
    ConsoleCapture quiet;
    const auto plain = nlohmann::json::parse(R"({"p":[{"o":{"tid":"k"}}]})");
    auto result = model::parsePushObj(plain);
    ASSERT_EQ(shapeOf(result), Shape::campaign);
    EXPECT_EQ(std::get<PCampaignObject>(*result).p.at(0).o.tid, "k");
}

// Takes a campaign through its stored form and back: record, dictionary, then the list built from
// that dictionary.
TEST(MultiMessagePush, StoredCampaignDictionaryGivesTheSameMessagesInOrder) {
    auto campaign = model::decode<PCampaignObject>(test::fixture("campaign_reply.json"));
    ASSERT_TRUE(campaign);
    auto dictionary = model::asDictionary(*campaign);  // as the service extension stores it
    ASSERT_TRUE(dictionary);

    ConsoleCapture console;
    const MultiMessagePush list(*dictionary);
    ASSERT_TRUE(list.p);
    EXPECT_EQ(*list.p, campaign->p);
    EXPECT_EQ(list.isMultiple, true);
    const auto lines = console.lines();
    // Two lines are expected: the push attempt that fails on a campaign, then the description. The
    // description equals the encoded campaign exactly, so the stored dictionary also keeps the
    // encoder's key order.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(startsWith(lines[0], "PUSH OBJECT FAILED ")) << lines[0];
    EXPECT_EQ(lines[1], "THIS IS CAMPAIGN OBJECT: " + model::encode(*campaign));
}

TEST(MultiMessagePush, ShapesOfUserInfo) {
    N message;
    message.body = "B";
    message.tid = "k";
    P single;
    // The list made from a plain push has an empty tracker list that is set, not absent, although
    // the alert in that case carries a tracker in "t". Only the title and the message "n" are
    // carried over.
    single.i = std::vector<std::string>{};
    single.o = message;
    single.t = "T";

    // "i" stays unset here, and in the first message "t" does too, because the user info lacks
    // them. Comparing optionals would tell an empty list from an absent one.
    P first;
    first.o.body = "1";
    P second;
    second.t = "two";
    second.o.body = "2";

    struct Case {
        const char* name;
        const char* userInfo;
        std::optional<std::vector<P>> p;
        std::optional<bool> isMultiple;
    };
    // isMultiple is true from two messages on and false for one or none. It is empty only together
    // with "p", when no list could be made, which includes a valid push that has no "n".
    const Case cases[] = {
        {"one campaign message", R"({"p":[{"o":{"body":"1"}}]})", std::vector<P>{first}, false},
        {"two campaign messages", R"({"p":[{"o":{"body":"1"}},{"t":"two","o":{"body":"2"}}]})",
         std::vector<P>{first, second}, true},
        {"empty campaign", R"({"p":[]})", std::vector<P>{}, false},
        {"plain push with a message",
         R"({"aps":{"alert":{"title":"T","t":["https://imp.example"],"n":{"body":"B","tid":"k"}}}})",
         std::vector<P>{single}, false},
        {"plain push without a message", R"({"aps":{"alert":{"title":"T","e":"https://c.example"}}})", std::nullopt,
         std::nullopt},
        {"neither shape", R"({"aps":{"alert":"Hello"}})", std::nullopt, std::nullopt},
        {"bad campaign", R"({"p":{"o":{}}})", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        const MultiMessagePush list(parsed(c.userInfo));
        EXPECT_EQ(list.p, c.p);
        EXPECT_EQ(list.isMultiple, c.isMultiple);
        // One description line per call, after the parser's own lines.
        const auto lines = console.lines();
        EXPECT_EQ(countStartingWith(lines, "THIS IS CAMPAIGN OBJECT: "), 1u);
        // Ends the test before back() could be called on an empty list of lines.
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(startsWith(lines.back(), "THIS IS CAMPAIGN OBJECT: ")) << lines.back();
    }
}

// Each of these values fails for a different reason: null, a list, a nest beyond the cap, an
// infinite number and a byte that cannot occur in UTF-8. The list stays unset, but the description
// is still printed once.
TEST(MultiMessagePush, UnusableUserInfoStillPrintsOneDescription) {
    Json deep = Json::object();
    putNested(deep["x"], 100000);
    Json nan = Json::object();
    nan["x"] = std::numeric_limits<double>::infinity();
    const Json null, array = Json::array(), badText = Json{{"k", "\xFF"}};
    // Iterates over pointers, because an initializer list of values would copy the deep one and
    // recurse through its 100000 levels.
    for (const Json* userInfo : std::initializer_list<const Json*>{&null, &array, &deep, &nan, &badText}) {
        ConsoleCapture console;
        const MultiMessagePush list(*userInfo);
        EXPECT_FALSE(list.p);
        EXPECT_FALSE(list.isMultiple);
        EXPECT_EQ(countStartingWith(console.lines(), "THIS IS CAMPAIGN OBJECT: "), 1u);
    }
}

TEST(DescribeUserInfo, CompactBoundedAndSafe) {
    EXPECT_EQ(model::describeUserInfo(parsed(R"({"a":[1,"x",null,true],"b":{}})")),
              R"({"a":[1,"x",null,true],"b":{}})");
    // The invalid byte is replaced by U+FFFD, which is EF BF BD in UTF-8, so the description is
    // valid text.
    EXPECT_EQ(model::describeUserInfo(Json{{"k", "\xFF"}}), "{\"k\":\"\xEF\xBF\xBD\"}");
    Json deepValue = Json::object();
    putNested(deepValue["x"], 100000);
    const std::string deep = model::describeUserInfo(deepValue);
    EXPECT_NE(deep.find("..."), std::string::npos);
    // The output stays below 1000 characters for 100000 levels of nesting; the "..." stands where
    // the description was cut.
    EXPECT_LT(deep.size(), 1000u);
}

}  // namespace
}  // namespace norvia
