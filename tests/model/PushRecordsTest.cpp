// Push payload and campaign records.
#include <gtest/gtest.h>

#include "ConsoleCapture.h"
#include "ModelTestUtil.h"
#include "model/CampaignRecords.h"
#include "model/PushRecords.h"

namespace norvia {
namespace {

using test::ConsoleCapture;

// Pins the exact text of an encoded push. A change in key order, key names or the treatment of
// absent members shows up here first.
TEST(PushObj, GoldenEncodingOfAFullPayload) {
    ConsoleCapture console;
    auto push = model::decode<PushObj>(test::fixture("push_full.json"));
    ASSERT_TRUE(push);
    // The fixture supplies both integers of "aps", so the lenient reading has nothing to report.
    EXPECT_TRUE(console.lines().empty());
    const auto& alert = push->aps.notificationBody;
    EXPECT_EQ(alert.title, "Hello");
    EXPECT_EQ(alert.n->body, "Fresh deals \xF0\x9F\x98\x80 today");
    EXPECT_EQ(alert.n->actions->at(1), (Action{"dismiss", "no", std::nullopt}));
    EXPECT_EQ(alert.gl->at(0).r, 150);
    EXPECT_EQ(push->aps.apnsPriority, 10);

    // Keys in table order, not source order; unknown members ("sound", "badge", "custom", "extra",
    // "unknown") are gone; "bl" keeps whatever values it carried.
    EXPECT_EQ(
        model::encode(*push),
        R"({"aps":{"alert":{"bl":[{"ib":"E2C56DB5-DFFB-48D2-B060-D0F5A71096E0","id":"b1","major":1},"plain",7],)"
        R"("gl":[{"c":["45.1","19.8"],"er":true,"r":150,"id":"g1"}],"title":"Hello","tavo":false,)"
        R"("e":"https://campaign.example/c?id=9","n":{"renotify":true,"el":3,"ap":"https://img.example/prev.png",)"
        R"("an":"https://img.example/next.png","tc":"ff0000","dc":"cccccc","cl":0,"tag":"deals",)"
        R"("sound":"chime.caf","vibrate":[100,200,100],"badge":"1","image":"https://img.example/a.png",)"
        "\"body\":\"Fresh deals \xF0\x9F\x98\x80 today\","
        R"("actions":[{"action":"buy","title":"Buy","url":"https://shop.example/buy"},)"
        R"({"action":"dismiss","title":"no"}],"data":{"url":"https://shop.example/item/42",)"
        R"("t":["https://track.example/conv?id=1"]},"silent":false,"tid":"task-77","scl":false},)"
        R"("v":"https://track.example/view?id=1","t":["https://track.example/imp?id=1",)"
        R"("https://track.example/imp?id=2"]},"apns-priority":10,"mutable-content":1}})");
    // Decoding the encoded text must give an equal record, which shows that no member the record
    // holds is lost or altered on the way out.
    EXPECT_EQ(model::decode<PushObj>(model::encode(*push)), push);
}

TEST(PushObj, DecodeCases) {
    ConsoleCapture console;  // keeps the lenient integers' lines off the test output
    // The rows follow a few rules. Required members are "aps", "alert", "title", an action's
    // title, the url of "data" and a geofence's "id": missing one fails the whole push. An
    // optional member may be null, but a wrong type in it fails the push too, and there is no
    // conversion: 1 is not true and "1" is not 1. The two integers of "aps" are the exception and
    // never fail it.
    test::expectDecodeCases<PushObj>({
        {"title only", R"({"aps":{"alert":{"title":"T"}}})", true},
        {"aps missing", R"({"p":[]})", false},
        {"aps null", R"({"aps":null})", false},
        {"not an object", R"([{"aps":{}}])", false},
        {"alert missing", R"({"aps":{"sound":"x"}})", false},
        {"alert is a string", R"({"aps":{"alert":"Hello"}})", false},
        {"title missing", R"({"aps":{"alert":{"n":{}}}})", false},
        {"title null", R"({"aps":{"alert":{"title":null}}})", false},
        {"optional nulls", R"({"aps":{"alert":{"title":"T","n":null,"t":null,"tavo":null,"gl":null}}})", true},
        {"cl as string", R"({"aps":{"alert":{"title":"T","n":{"cl":"1"}}}})", false},
        {"el fraction", R"({"aps":{"alert":{"title":"T","n":{"el":3.5}}}})", false},
        {"vibrate element", R"({"aps":{"alert":{"title":"T","n":{"vibrate":[1,"2"]}}}})", false},
        {"silent as 1", R"({"aps":{"alert":{"title":"T","n":{"silent":1}}}})", false},
        {"tavo as string", R"({"aps":{"alert":{"title":"T","tavo":"true"}}})", false},
        {"action without title",
         R"({"aps":{"alert":{"title":"T","n":{"actions":[{"action":"a","title":"x"},{"action":"b"}]}}}})", false},
        {"action url null",
         R"({"aps":{"alert":{"title":"T","n":{"actions":[{"action":"a","title":"x","url":null}]}}}})", true},
        {"data without url", R"({"aps":{"alert":{"title":"T","n":{"data":{"t":[]}}}}})", false},
        {"data tracker wrong", R"({"aps":{"alert":{"title":"T","n":{"data":{"url":"u","t":[1]}}}}})", false},
        {"geofence without id", R"({"aps":{"alert":{"title":"T","gl":[{"c":[]}]}}})", false},
        {"geofence er as string", R"({"aps":{"alert":{"title":"T","gl":[{"c":[],"id":"g","er":"yes"}]}}})", false},
        {"bl with beacon objects", R"({"aps":{"alert":{"title":"T","bl":[{"id":"b","ib":"u","major":1}]}}})", true},
        {"bl with strings", R"({"aps":{"alert":{"title":"T","bl":["a"]}}})", true},
        {"bl not a list", R"({"aps":{"alert":{"title":"T","bl":{"id":"b"}}}})", false},
        {"impression trackers wrong", R"({"aps":{"alert":{"title":"T","t":"https://x"}}})", false},
        {"integers of aps wrong", R"({"aps":{"alert":{"title":"T"},"apns-priority":"10","mutable-content":[1]}})",
         true},
    });
}

TEST(PushObj, TitleOnlyAlertPrintsOneLinePerMissingApsInteger) {
    ConsoleCapture console;
    auto push = model::decode<PushObj>(R"({"aps":{"alert":{"title":"T"}}})");
    ASSERT_TRUE(push);
    const auto& alert = push->aps.notificationBody;
    // Sets nothing but the title, so the comparison fails if decoding fills in a default for any
    // other member.
    NotificationBody expected;
    expected.title = "T";
    EXPECT_EQ(alert, expected);
    EXPECT_FALSE(push->aps.apnsPriority);
    EXPECT_FALSE(push->aps.mutableContent);
    // The count is asserted before the lines are indexed. Their order follows the order of
    // reading: "apns-priority" first, then "mutable-content".
    ASSERT_EQ(console.lines().size(), 2u);
    EXPECT_EQ(console.lines()[0],
              R"(keyNotFound at "aps.apns-priority": No value associated with key "apns-priority".)");
    EXPECT_EQ(console.lines()[1],
              R"(keyNotFound at "aps.mutable-content": No value associated with key "mutable-content".)");
    // Absent members are left out of the text altogether; they are not written as null.
    EXPECT_EQ(model::encode(*push), R"({"aps":{"alert":{"title":"T"}}})");
}

// A value that is no whole int64 number reads as absent and prints one line, and the push still
// decodes.
TEST(PushObj, ApsIntegersAreReadLeniently) {
    struct Case {
        const char* priority;
        std::optional<std::int64_t> expected;
        int lines;
    };
    // 10.0 counts as whole and gives 10 silently. 10.5 has a fraction and 1e300 exceeds the int64
    // range, so both end up absent, as do the string, the null and the boolean.
    const Case cases[] = {{"10", 10, 0},
                          {"10.0", 10, 0},
                          {"\"10\"", std::nullopt, 1},
                          {"null", std::nullopt, 1},
                          {"10.5", std::nullopt, 1},
                          {"1e300", std::nullopt, 1},
                          {"true", std::nullopt, 1}};
    for (const auto& c : cases) {
        ConsoleCapture console;
        // "mutable-content" is always given, so it prints nothing and the line count belongs to
        // the priority alone.
        auto push = model::decode<PushObj>(
            std::string(R"({"aps":{"mutable-content":1,"alert":{"title":"T"},"apns-priority":)") + c.priority + "}}");
        ASSERT_TRUE(push) << c.priority;
        EXPECT_EQ(push->aps.apnsPriority, c.expected) << c.priority;
        EXPECT_EQ(push->aps.mutableContent, 1);
        ASSERT_EQ(console.lines().size(), std::size_t(c.lines)) << c.priority;
        if (c.lines) {
            EXPECT_NE(console.lines()[0].find("apns-priority"), std::string::npos);
        }
    }
}

TEST(PushObj, FailedAlertIsPrintedOnceAndStopsDecoding) {
    // The two alerts fail at different depths: the first is itself the wrong type, the second has
    // an action without a title inside its message.
    for (const char* alert : {R"("Hello")", R"({"title":"T","n":{"actions":[{"action":"a"}]}})"}) {
        ConsoleCapture console;
        model::DecodeError error;
        EXPECT_FALSE(model::decode<PushObj>(std::string(R"({"aps":{"alert":)") + alert + "}}", &error));
        // Both integers of "aps" are missing here as well and would add two lines if they were
        // read. A single line shows that decoding stops at the failed alert.
        ASSERT_EQ(console.lines().size(), 1u) << alert;
        // The printed line and the error handed to the caller carry the same text.
        EXPECT_EQ(console.lines()[0], error.description());
    }
    ConsoleCapture console;
    model::DecodeError error;
    model::decode<PushObj>(R"({"aps":{"alert":"Hello"}})", &error);
    // The path names the member from the root, "aps.alert", followed by the expected and the found
    // type.
    EXPECT_EQ(error.description(),
              R"(typeMismatch at "aps.alert": Expected to decode Dictionary but found string instead.)");
}

// Present but empty differs from absent: "n":{} and "t":[] survive the round trip as they came.
// The missing "mutable-content" is not written.
TEST(PushObj, EmptyMessageIsPresentAndTavoWrittenOnlyWhenPresent) {
    ConsoleCapture console;
    auto push = model::decode<PushObj>(R"({"aps":{"alert":{"title":"T","n":{},"t":[]},"apns-priority":5}})");
    ASSERT_TRUE(push);
    ASSERT_TRUE(push->aps.notificationBody.n);
    // An empty message equals a default N, so none of its members has been filled in.
    EXPECT_EQ(*push->aps.notificationBody.n, N{});
    EXPECT_EQ(model::encode(*push), R"({"aps":{"alert":{"title":"T","n":{},"t":[]},"apns-priority":5}})");
    auto withTavo = model::decode<PushObj>(R"({"aps":{"alert":{"title":"T","tavo":true}}})");
    EXPECT_EQ(model::encode(*withTavo), R"({"aps":{"alert":{"title":"T","tavo":true}}})");
}

// Pins the campaign's encoded text, then checks two ways back to an equal record.
TEST(PCampaignObject, GoldenEncodingAndEqualRoundTrip) {
    auto campaign = model::decode<PCampaignObject>(test::fixture("campaign_reply.json"));
    ASSERT_TRUE(campaign);
    ASSERT_EQ(campaign->p.size(), 3u);
    EXPECT_EQ(campaign->p[0].t, "First");
    // The second message sends an empty tracker list, which must not collapse into an absent one;
    // the encoded text below keeps "i":[] for it.
    EXPECT_EQ(campaign->p[1].i, std::vector<std::string>{});
    // The third message equals a default P but is still encoded as {"o":{}}, since "o" is required
    // and decoding the message without it would fail.
    EXPECT_EQ(campaign->p[2], P{});
    EXPECT_EQ(
        model::encode(*campaign),
        R"({"p":[{"i":["https://track.example/i?m=1"],"o":{"image":"https://img.example/1.png","body":"One",)"
        R"("data":{"url":"https://shop.example/1","t":["https://track.example/c?m=1"]}},"t":"First"},)"
        R"({"i":[],"o":{"body":"Two","actions":[{"action":"open","title":"Open","url":"https://shop.example/2"}]},)"
        R"("t":"Second"},{"o":{}}],"t":["https://track.example/camp?id=1"]})");

    // Stored as a dictionary and read back, as the carousel does.
    auto dictionary = model::asDictionary(*campaign);
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(model::decodeValue<PCampaignObject>(*dictionary), campaign);
    // Going through text into a plain nlohmann::json sorts the keys. Decoding looks members up by
    // name, so the result is still the same campaign.
    nlohmann::json userInfo = nlohmann::json::parse(dictionary->dump());
    EXPECT_EQ(model::decodeValue<PCampaignObject>(userInfo), campaign);
}

TEST(PCampaignObject, DecodeCases) {
    // "p" and each message's "o" must be present and not null, though both may be empty, and one
    // bad message rejects the whole reply. The two uses of "t" are not interchangeable: a string
    // inside a message, a list beside "p".
    test::expectDecodeCases<PCampaignObject>({
        {"empty list", R"({"p":[]})", true},
        {"p missing", R"({"t":[]})", false},
        {"p null", R"({"p":null})", false},
        {"p not a list", R"({"p":{}})", false},
        {"message without o", R"({"p":[{"o":{}},{"t":"x"}]})", false},
        {"message o null", R"({"p":[{"o":null}]})", false},
        {"message o empty", R"({"p":[{"o":{}}]})", true},
        {"message title list", R"({"p":[{"o":{},"t":["x"]}]})", false},
        {"reply trackers string", R"({"p":[],"t":"x"})", false},
        {"message content wrong", R"({"p":[{"o":{"cl":"0"}}]})", false},
    });
}

}  // namespace
}  // namespace norvia
