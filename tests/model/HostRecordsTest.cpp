// The host's notification records built from push payloads and campaign messages.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "ModelTestUtil.h"
#include "NorviaVaask/RecordsHost.h"
#include "model/CampaignRecords.h"
#include "model/PushRecords.h"

namespace norvia {
namespace {

using test::ConsoleCapture;

// Names of the record's fields that are present, so a test can say exactly which are.
std::set<std::string> presentFields(const NorviaReceivedObject& r) {
    // A field counts as present when its optional holds a value, so false, 0 and an empty list all
    // count. A field with no note() line here is invisible to every test that compares these sets.
    std::set<std::string> names;
    auto note = [&](const char* name, bool present) {
        if (present) names.insert(name);
    };
    note("notifId", r.notifId().has_value());
    note("title", r.title().has_value());
    note("renotify", r.renotify().has_value());
    note("el", r.el().has_value());
    note("ap", r.ap().has_value());
    note("an", r.an().has_value());
    note("tc", r.tc().has_value());
    note("dc", r.dc().has_value());
    note("cl", r.cl().has_value());
    note("tag", r.tag().has_value());
    note("sound", r.sound().has_value());
    note("vibrate", r.vibrate().has_value());
    note("badge", r.badge().has_value());
    note("image", r.image().has_value());
    note("body", r.body().has_value());
    note("actions", r.actions().has_value());
    note("data", r.data().has_value());
    note("silent", r.silent().has_value());
    note("impTracker", r.impTracker().has_value());
    note("taskId", r.taskId().has_value());
    note("scl", r.scl().has_value());
    return names;
}

// Decodes a whole push and hands back only its "aps" part. A failed decode is recorded as a
// non-fatal failure and yields a default Aps, so the calling test runs on without touching an
// empty optional.
Aps apsOf(const std::string& json) {
    ConsoleCapture quiet;  // the lenient "aps" integers print their absence
    auto push = model::decode<PushObj>(json);
    EXPECT_TRUE(push) << json;
    return push ? push->aps : Aps{};
}

// Decodes a single campaign message on its own, without the "p" list that surrounds it in a
// campaign. Failure is handled as in apsOf: recorded, then replaced by a default P.
P messageOf(const std::string& json) {
    auto p = model::decode<P>(json);
    EXPECT_TRUE(p) << json;
    return p ? *p : P{};
}

// Ties every accessor to one value of the fixture. The id is the exception: it comes from the
// constructor's second argument, not from the payload.
TEST(NorviaReceivedObject, FullPushGivesEveryFieldFromItsSource) {
    const Aps aps = apsOf(test::fixture("push_full.json"));
    const NorviaReceivedObject r(aps, "req-1");

    // 21 is the number of names presentFields can report, so one unset field already fails here,
    // before the values are compared.
    EXPECT_EQ(presentFields(r).size(), 21u);
    EXPECT_EQ(r.notifId(), "req-1");
    EXPECT_EQ(r.title(), "Hello");
    EXPECT_EQ(r.renotify(), true);
    EXPECT_EQ(r.el(), 3);
    EXPECT_EQ(r.ap(), "https://img.example/prev.png");
    EXPECT_EQ(r.an(), "https://img.example/next.png");
    EXPECT_EQ(r.tc(), "ff0000");
    EXPECT_EQ(r.dc(), "cccccc");
    // An empty optional never equals a plain value, so this passes only if the zero was carried
    // over as a real value. The same holds for the false flags below.
    EXPECT_EQ(r.cl(), 0);
    EXPECT_EQ(r.tag(), "deals");
    EXPECT_EQ(r.sound(), "chime.caf");
    EXPECT_EQ(r.vibrate(), (std::vector<std::int64_t>{100, 200, 100}));
    EXPECT_EQ(r.badge(), "1");
    EXPECT_EQ(r.image(), "https://img.example/a.png");
    EXPECT_EQ(r.body(), "Fresh deals \xF0\x9F\x98\x80 today");
    // The second action has no url in the payload, and the record keeps it absent rather than
    // turning it into an empty string.
    EXPECT_EQ(r.actions(),
              (std::vector<Action>{{"buy", "Buy", "https://shop.example/buy"}, {"dismiss", "no", std::nullopt}}));
    EXPECT_EQ(r.data(), (Conversion{"https://shop.example/item/42",
                                    std::vector<std::string>{"https://track.example/conv?id=1"}}));
    EXPECT_EQ(r.silent(), false);
    EXPECT_EQ(r.impTracker(),
              (std::vector<std::string>{"https://track.example/imp?id=1", "https://track.example/imp?id=2"}));
    EXPECT_EQ(r.taskId(), "task-77");
    EXPECT_EQ(r.scl(), false);
}

// Compares the whole set, so a case fails on a field that is missing and also on one that should
// not have been set.
TEST(NorviaReceivedObject, PushCasesSetExactlyTheirFields) {
    struct Case {
        const char* name;
        const char* json;
        std::set<std::string> present;
    };
    // An empty "n" adds no field, because each of its members is absent, while an empty "t" still
    // adds impTracker, because the list itself is there. notifId appears in every row since the
    // constructor argument supplies it.
    const Case cases[] = {
        {"title only", R"({"aps":{"alert":{"title":"T"}}})", {"notifId", "title"}},
        {"trackers without message",
         R"({"aps":{"alert":{"title":"T","t":["https://i.example/1"]}}})",
         {"notifId", "title", "impTracker"}},
        {"empty message", R"({"aps":{"alert":{"title":"T","n":{}}}})", {"notifId", "title"}},
        {"message with a task id",
         R"({"aps":{"alert":{"title":"T","n":{"tid":"77","body":"B"}}}})",
         {"notifId", "title", "taskId", "body"}},
        {"empty tracker list", R"({"aps":{"alert":{"title":"T","t":[]}}})", {"notifId", "title", "impTracker"}},
        // Members the record does not take from: the endpoint, view tracker, campaign flag,
        // regions and the "aps" integers.
        {"ignored members",
         R"({"aps":{"alert":{"title":"T","e":"https://c.example","v":"https://v.example","tavo":true,)"
         R"("gl":[{"c":[],"id":"g"}],"bl":["b"]},"apns-priority":10,"mutable-content":1}})",
         {"notifId", "title"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NorviaReceivedObject r(apsOf(c.json), "id-9");
        EXPECT_EQ(presentFields(r), c.present);
        EXPECT_EQ(r.notifId(), "id-9");
        EXPECT_EQ(r.title(), "T");
    }
}

// The request id "x" and the tid "task-1" differ on purpose here: a record that took taskId from
// the request id, or notifId from the message, could not pass unnoticed.
TEST(NorviaReceivedObject, TaskIdComesFromTheMessagesTid) {
    const NorviaReceivedObject r(apsOf(R"({"aps":{"alert":{"title":"T","n":{"tid":"task-1"}}}})"), "x");
    EXPECT_EQ(r.taskId(), "task-1");
}

// Covers the constructor that takes a campaign message. Its keys mean other things than in a push
// alert: here "t" is the title and "i" the impression trackers, whereas an alert carries its
// trackers in "t". The remaining fields come from "o".
TEST(NorviaReceivedObject, CampaignMessageCases) {
    struct Case {
        const char* name;
        const char* json;
        std::set<std::string> present;
    };
    // The last row reaches all 21 names: 18 members of "o", plus the title from "t", the trackers
    // from "i" and the id. Its false flag and empty lists show that such values still count as
    // present.
    const Case cases[] = {
        {"no title", R"({"o":{"body":"B"}})", {"notifId", "body"}},
        {"empty trackers", R"({"i":[],"o":{},"t":"T"})", {"notifId", "title", "impTracker"}},
        {"everything",
         R"({"i":["https://i.example"],"t":"T","o":{"renotify":false,"el":1,"ap":"a","an":"b","tc":"t","dc":"d",)"
         R"("cl":2,"tag":"g","sound":"s","vibrate":[],"badge":"1","image":"https://m.example/x.png","body":"B",)"
         R"("actions":[],"data":{"url":"u"},"silent":true,"tid":"k","scl":true}})",
         {"notifId", "title", "renotify", "el",   "ap",      "an",   "tc",     "dc",         "cl",     "tag", "sound",
          "vibrate", "badge", "image",    "body", "actions", "data", "silent", "impTracker", "taskId", "scl"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NorviaReceivedObject r(messageOf(c.json), "req-2");
        EXPECT_EQ(presentFields(r), c.present);
        EXPECT_EQ(r.notifId(), "req-2");
    }
    // An empty "i" must arrive as an empty list, not as an absent one, while a missing "t" leaves
    // the title unset.
    const NorviaReceivedObject empty(messageOf(R"({"i":[],"o":{}})"), "r");
    EXPECT_EQ(empty.impTracker(), std::vector<std::string>{});
    EXPECT_FALSE(empty.title());
}

// Builds the list the way a campaign reply needs it: one record per message of "p", in the same
// order, all sharing one request id.
TEST(NotificationObject, OneRecordPerCampaignMessageInOrder) {
    auto campaign = model::decode<PCampaignObject>(test::fixture("campaign_reply.json"));
    ASSERT_TRUE(campaign);
    std::vector<NorviaReceivedObject> records;
    for (const P& p : campaign->p) records.emplace_back(p, "req-3");
    // The records are moved into the object, so from here on they are read through
    // object.notification only.
    const NotificationObject object(std::move(records));

    // Stops the test if the count is off, since the lines below index the first three records
    // directly.
    ASSERT_EQ(object.notification.size(), 3u);
    EXPECT_EQ(object.notification[0].title(), "First");
    EXPECT_EQ(object.notification[0].impTracker(), std::vector<std::string>{"https://track.example/i?m=1"});
    EXPECT_EQ(object.notification[0].data()->url, "https://shop.example/1");
    EXPECT_EQ(object.notification[1].title(), "Second");
    EXPECT_EQ(object.notification[1].actions()->at(0).title, "Open");
    // The third message has an empty "o" and neither "i" nor "t", yet it still gets a record,
    // holding just the id. Messages without content are not skipped, so positions match those in
    // the campaign.
    EXPECT_EQ(presentFields(object.notification[2]), (std::set<std::string>{"notifId"}));
    // The campaign object's own tracker list is no message's impression trackers.
    for (const auto& r : object.notification) EXPECT_NE(r.impTracker(), campaign->t);

    // A default-constructed object holds an empty list.
    EXPECT_TRUE(NotificationObject().notification.empty());
}

}  // namespace
}  // namespace norvia
