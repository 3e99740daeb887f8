// Region, configuration, prompt page and ad feed records.
#include <gtest/gtest.h>

#include "ModelTestUtil.h"
#include "model/AdFeedRecords.h"
#include "model/ConfigRecords.h"
#include "model/PromptRecords.h"
#include "model/RegionRecords.h"

namespace norvia {
namespace {

// ---- regions ----------------------------------------------------------------------------------

TEST(Regions, GoldenEncodingAndDecodeCases) {
    // Both encoding shapes are covered here. The first region leaves its fourth value absent and
    // the text has no key for it. The second sets only c and id, and its empty c is still written
    // as [] because c is required.
    Geofences g{{Gl{{"45.1", "19.8"}, "exit", true, std::nullopt, 120, "g1"}, Gl{{}, {}, {}, {}, {}, "g2"}}};
    EXPECT_EQ(g.encode(),
              R"({"gl":[{"c":["45.1","19.8"],"e":"exit","er":true,"r":120,"id":"g1"},{"c":[],"id":"g2"}]})");
    // Comparing the records as well as the text catches a member that one direction writes but the
    // other does not read back.
    EXPECT_EQ(Geofences::decode(g.encode()), g);
    // The fourth value, minor, is absent, so distance follows major directly in the expected text.
    Beacons b{{B{"b1", "uuid", 1, std::nullopt, 3}}};
    EXPECT_EQ(b.encode(), R"({"bl":[{"id":"b1","ib":"uuid","major":1,"distance":3}]})");
    EXPECT_EQ(Beacons::decode(b.encode()), b);
    // decodeValue starts from an already parsed JSON value and has to agree with the decoding from
    // text.
    EXPECT_EQ(Beacons::decodeValue(nlohmann::json::parse(b.encode())), b);

    // Each row holds a label, the JSON text and whether decoding must succeed. One bad region
    // fails the whole list, as in "region without c", where the first region is fine. Whole
    // numbers are judged by value, not spelling: 100.0 is accepted for r while 1.5 is refused.
    test::expectDecodeCases<Geofences>({
        {"empty list", R"({"gl":[]})", true},
        {"gl missing", R"({})", false},
        {"gl null", R"({"gl":null})", false},
        {"region without c", R"({"gl":[{"c":[],"id":"a"},{"id":"b"}]})", false},
        {"region without id", R"({"gl":[{"c":[]}]})", false},
        {"c element wrong", R"({"gl":[{"c":[1],"id":"a"}]})", false},
        {"er as string", R"({"gl":[{"c":[],"id":"a","er":"yes"}]})", false},
        {"r fraction", R"({"gl":[{"c":[],"id":"a","r":1.5}]})", false},
        {"r whole float", R"({"gl":[{"c":[],"id":"a","r":100.0}]})", true},
    });
    // Only id and ib are required. An optional member may be left out, but if it is there its type
    // must fit, so major "1" fails rather than being converted.
    test::expectDecodeCases<Beacons>({
        {"empty list", R"({"bl":[]})", true},
        {"only required", R"({"bl":[{"id":"a","ib":"u"}]})", true},
        {"ib missing", R"({"bl":[{"id":"a"}]})", false},
        {"major as string", R"({"bl":[{"id":"a","ib":"u","major":"1"}]})", false},
    });
    // Broken JSON must fill the error string. Only its being non-empty is checked, so the parser
    // may word the message as it likes.
    std::string error;
    EXPECT_FALSE(Geofences::decode(std::string_view("{\"gl\":[{"), &error));
    EXPECT_FALSE(error.empty());
}

// The two ways in differ in strictness. fromDictionary drops an optional member of the wrong type
// and keeps the region, while decode refuses the region. Required members are strict in both.
TEST(Regions, DictionaryConstructorsLeaveWrongOptionalTypesAbsent) {
    using nlohmann::json;
    auto gl = Gl::fromDictionary(json::parse(R"({"c":["1","2"],"id":"g","r":50})"));
    ASSERT_TRUE(gl);
    EXPECT_EQ(*gl, (Gl{{"1", "2"}, {}, {}, {}, 50, "g"}));
    EXPECT_EQ(model::encode(*gl), R"({"c":["1","2"],"r":50,"id":"g"})");

    // All four optional members have a wrong type. Nothing is converted: the string "50" does not
    // become 50, and "yes" does not become true.
    auto lax = Gl::fromDictionary(json::parse(R"({"c":[],"id":"g","e":5,"er":"yes","lr":1,"r":"50"})"));
    ASSERT_TRUE(lax);
    EXPECT_EQ(*lax, (Gl{{}, {}, {}, {}, {}, "g"}));
    EXPECT_EQ(lax->id, "g");
    // The same member in JSON fails the region.
    EXPECT_FALSE(model::decode<Gl>(R"({"c":[],"id":"g","er":"yes"})"));

    // In order: c missing, c not a list, c with one element that is no string, id not a string, id
    // missing, and a list in place of the dictionary. A single wrong element in c costs the whole
    // region, not just that element.
    for (const char* bad : {R"({"id":"g"})", R"({"c":"x","id":"g"})", R"({"c":["a",1],"id":"g"})", R"({"c":[],"id":7})",
                            R"({"c":[]})", R"(["c"])"}) {
        EXPECT_FALSE(Gl::fromDictionary(json::parse(bad))) << bad;
    }

    // The dictionary is a model::Json here and a nlohmann::json below, and fromDictionary has to
    // take either.
    auto beacon = B::fromDictionary(model::Json::parse(R"({"id":"b","ib":"u"})"));
    EXPECT_EQ(beacon, (B{"b", "u", {}, {}, {}}));
    // minor 2.0 has no fraction and is read as 2. distance true is not taken as 1 but left absent,
    // since a boolean does not count as a number.
    auto full = B::fromDictionary(json::parse(R"({"id":"b","ib":"u","major":1,"minor":2.0,"distance":true})"));
    EXPECT_EQ(full, (B{"b", "u", 1, 2, {}}));
    // The laxness ends at the required members: ib missing and ib of the wrong type both yield no
    // beacon.
    EXPECT_FALSE(B::fromDictionary(json::parse(R"({"id":"b"})")));
    EXPECT_FALSE(B::fromDictionary(json::parse(R"({"id":"b","ib":1})")));
}

// ---- configuration ----------------------------------------------------------------------------

TEST(Config, GoldenEncodingOfAFullDocument) {
    auto config = model::decode<Config>(test::fixture("config.json"));
    ASSERT_TRUE(config);
    // This chain goes through several optionals, so the fixture must keep a push_config whose
    // first prompt has options.
    EXPECT_EQ(config->pushConfig->prompts->at(0).options->icon, "https://cdn.example/icon.png");
    // crash is present but empty, which differs from absent. That is why the encoding below holds
    // "crash":[] instead of leaving the key out.
    EXPECT_EQ(config->url->crash, std::vector<std::string>{});
    // The text is compared byte for byte, so key order and key spelling are part of the contract:
    // the member pushConfig is written as push_config. Reordering the encoded members breaks this
    // even if the JSON means the same.
    EXPECT_EQ(model::encode(*config),
              R"({"consent":{"enabled":true,"override":false},"analytics":{"enabled":true},)"
              R"("push_config":{"enabled":true,"override":true,"prompts":[{"prompt":"slidedown","options":{)"
              R"("category":[{"label":"News","name":"news"},{"label":"Deals","name":"deals"}],"delay":"5",)"
              R"("icon":"https://cdn.example/icon.png","onclick":false,"onscroll":true,)"
              R"("state_button_negative_prompt":"Later","state_button_positive_prompt":"Allow",)"
              R"("state_text_prompt":"Get our news?","button_color":"#fff","button_text_color":"#000",)"
              R"("description":"Subscribe","size":"m","state_text_granted":"Thanks","style":"dark",)"
              R"("text_color":"#333","visibility":true},"filters":[{"key":"path","match":"/home"}]}]},)"
              R"("url":{"activity":["https://t.example/v2/activity?type=mobile"],"crash":[],)"
              R"("user":["https://t.example/v2/users?type=mobile"]}})");
    // Both sides are optionals, so this also fails if the encoded text no longer decodes.
    EXPECT_EQ(model::decode<Config>(model::encode(*config)), config);
}

TEST(Config, DecodeCases) {
    // Type checks reach down to the deepest record, and one failure there fails the whole
    // document. Unknown keys are passed over at several levels. pushConfig counts as unknown too,
    // so its nonsense value does no harm. delay has to be a string, and neither 1 nor "true"
    // stands in for a boolean.
    test::expectDecodeCases<Config>({
        {"empty object", R"({})", true},
        {"camel-case push key ignored", R"({"pushConfig":{"enabled":"nonsense"}})", true},
        {"prompt without prompt", R"({"push_config":{"prompts":[{"options":{}}]}})", false},
        {"filter without match", R"({"push_config":{"prompts":[{"prompt":"p","filters":[{"key":"k"}]}]}})", false},
        {"category without name",
         R"({"push_config":{"prompts":[{"prompt":"p","options":{"category":[{"label":"l"}]}}]}})", false},
        {"delay as number", R"({"push_config":{"prompts":[{"prompt":"p","options":{"delay":5}}]}})", false},
        {"onclick as string", R"({"push_config":{"prompts":[{"prompt":"p","options":{"onclick":"true"}}]}})", false},
        {"visibility as 1", R"({"push_config":{"prompts":[{"prompt":"p","options":{"visibility":1}}]}})", false},
        {"switch as string", R"({"consent":{"enabled":"yes"}})", false},
        {"urls as string", R"({"url":{"activity":"https://x"}})", false},
        {"unknown keys everywhere", R"({"x":1,"url":{"y":2,"activity":[]},"push_config":{"z":[]}})", true},
    });
    // Dereferenced without a check because the first row above already expects {} to decode.
    auto empty = model::decode<Config>("{}");
    EXPECT_EQ(*empty, Config{});
    // Absent members leave no trace, not even a null.
    EXPECT_EQ(model::encode(*empty), "{}");
    // A list given as [] stays present and empty, so a reader can tell it from a list that was
    // never sent.
    EXPECT_EQ(model::decode<Config>(R"({"url":{"activity":[]}})")->url->activity, std::vector<std::string>{});
}

// ---- prompt page message ----------------------------------------------------------------------

TEST(CustomPromtEvent, DataAcceptsAnyValueAndIsWrittenEmpty) {
    // hasData says whether data is present after decoding. encoded is not looked at in rows that
    // must fail.
    struct Case {
        const char* json;
        bool decodes;
        bool hasData;
        const char* encoded;
    };
    // Only the presence of data survives, not its content: an object, a list, a string and even
    // false all come back out as {}. null counts as absent, so the key disappears. event is
    // optional, but a number there fails the message.
    const Case cases[] = {
        {R"({"event":"pns.ok"})", true, false, R"({"event":"pns.ok"})"},
        {R"({"event":"pns.ok","data":{"a":1,"b":[2]}})", true, true, R"({"event":"pns.ok","data":{}})"},
        {R"({"event":"pns.ok","data":[1,2]})", true, true, R"({"event":"pns.ok","data":{}})"},
        {R"({"event":"pns.ok","data":"text"})", true, true, R"({"event":"pns.ok","data":{}})"},
        {R"({"event":"pns.ok","data":false})", true, true, R"({"event":"pns.ok","data":{}})"},
        {R"({"event":"pns.ok","data":null})", true, false, R"({"event":"pns.ok"})"},
        {R"({})", true, false, R"({})"},
        {R"({"event":5})", false, false, ""},
        {R"("pns.ok")", false, false, ""},
        {R"(not json)", false, false, ""},
    };
    for (const auto& c : cases) {
        auto e = model::decode<CustomPromtEvent>(c.json);
        // This must be an ASSERT: a row that unexpectedly failed to decode would otherwise skip
        // its remaining checks, and from here on the optional is dereferenced.
        ASSERT_EQ(e.has_value(), c.decodes) << c.json;
        if (!e) continue;
        EXPECT_EQ(e->data.has_value(), c.hasData) << c.json;
        EXPECT_EQ(model::encode(*e), c.encoded);
    }
}

// ---- ad feed ----------------------------------------------------------------------------------

TEST(TavoObject, GoldenEncodingInMdOrder) {
    auto ad = TavoObject::decode(test::fixture("ad_feed.json"));
    ASSERT_TRUE(ad);
    EXPECT_EQ(ad->items->size(), 2u);
    // The ${l2} placeholder is kept as sent even though the same md holds l2 "abc". Decoding does
    // not fill it in.
    EXPECT_EQ(ad->items->at(0).md->cpmT,
              (std::vector<std::string>{"https://ads.example/m?x=${l2}", "https://ads.example/m2"}));
    // The result is the img of the first item's md. The second item is empty and contributes
    // nothing.
    EXPECT_EQ(ad->getImageUrl(), "https://img.example/banner.gif");
    // The view id does not appear in the output, and the second item, with no member set, is still
    // written as {} so that the list keeps its length.
    EXPECT_EQ(ad->encode(),
              R"({"items":[{"md":{"l2":"abc","img":"https://img.example/banner.gif","cmpid":55,)"
              R"("url":"https://shop.example/${l2}","title":"Great shoes","phone":"123","downl":"d","sprice":"0.10",)"
              R"("displayurl":"shop.example","cpm_t":["https://ads.example/m?x=${l2}","https://ads.example/m2"],)"
              R"("cpv_t":["https://ads.example/v?x=${l2}"],"cpc_t":["https://ads.example/c?x=${l2}"],"creid":9},)"
              R"("s":true,"w":300,"r":"r1","h":250,"l":"l1","e":"e1"},{}],"session_id":"s-1","callback":"cb",)"
              R"("elapsed":12,"ts":"1700000000"})");
    // Only items is compared, because two decodings of the same text differ in their view ids.
    auto again = TavoObject::decode(ad->encode());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->items, ad->items);
    EXPECT_NE(again->viewId, ad->viewId);  // every decoding gets its own view id
}

TEST(TavoObject, ViewIdImageUrlAndDecodeCases) {
    auto empty = TavoObject::decode("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->encode(), "{}");
    // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens. The loop below wants
    // the digits in upper case, so a lower-case a to f fails.
    EXPECT_EQ(empty->viewId.size(), 36u);
    for (char ch : empty->viewId)
        EXPECT_TRUE(ch == '-' || std::isdigit(ch) || (ch >= 'A' && ch <= 'F')) << empty->viewId;
    // The same text gives another id, so the id cannot be derived from the content.
    EXPECT_NE(TavoObject::decode("{}")->viewId, empty->viewId);
    EXPECT_FALSE(empty->getImageUrl());

    // Each text breaks the path to the image at a different step: no first item, md null, md
    // missing, md without img. All must give no URL instead of reaching into something absent.
    for (const char* text :
         {R"({"items":[]})", R"({"items":[{"md":null}]})", R"({"items":[{}]})", R"({"items":[{"md":{}}]})"}) {
        auto ad = TavoObject::decode(text);
        ASSERT_TRUE(ad) << text;
        EXPECT_FALSE(ad->getImageUrl()) << text;
    }
    // A type error inside an item or its md fails the whole reply. sessionID and cpmT are not the
    // keys in use (session_id and cpm_t are), so their wrong types go unnoticed, and so does
    // viewId.
    test::expectDecodeCases<TavoObject>({
        {"elapsed as string", R"({"elapsed":"12"})", false},
        {"item flag as string", R"({"items":[{"s":"true"}]})", false},
        {"md tracker wrong", R"({"items":[{"md":{"cpm_t":[1]}}]})", false},
        {"md cmpid fraction", R"({"items":[{"md":{"cmpid":1.25}}]})", false},
        {"camel-case keys ignored", R"({"sessionID":5,"items":[{"md":{"cpmT":7}}]})", true},
        {"viewId in JSON ignored", R"({"viewId":"mine"})", true},
    });
    // The message must name the offending key, so that a failed reply can be traced to its member.
    std::string error;
    EXPECT_FALSE(TavoObject::decode(R"({"elapsed":"12"})", &error));
    EXPECT_NE(error.find("elapsed"), std::string::npos);
    EXPECT_NE(TavoObject::decode(R"({"viewId":"mine"})")->viewId, "mine");
}

// A reply's items beyond the first kKeptFeedItems are read and checked but not kept: the result
// is the plain decoding's with the list cut short, and every failure is the plain decoding's.
TEST(TavoObject, LongItemListKeepsTheFirstAndChecksEveryOne) {
    // Builds a JSON list of n small items. If at is given, it replaces the item at index where as
    // raw JSON: items(3, "7", 1) gives [{"w":0},7,{"w":2}]. With the default empty at, nothing is
    // replaced.
    auto items = [](std::size_t n, const std::string& at = "", std::size_t where = 0) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            out += i == where && !at.empty() ? at : R"({"w":)" + std::to_string(i) + "}";
        }
        return out + "]";
    };
    // At three times the limit, the indexes many / 2, many - 2 and many - 1 used below all lie
    // beyond the kept items.
    const std::size_t many = kKeptFeedItems * 3;
    // These brackets alone nest kMaxJsonDepth deep. Inside the reply's object and list they go
    // beyond that number, which puts the depth limit to the test in dropped items too.
    const std::string deep = std::string(model::kMaxJsonDepth, '[') + std::string(model::kMaxJsonDepth, ']');
    // The rows cover a list exactly at the limit, where an off-by-one would lose the last item,
    // then faults in early and late items, a repeated items key in both orders, a fault after a
    // long list, text that breaks off, and a wrong outer type. No result is written down: the
    // plain decoding decides each one.
    const std::string cases[] = {
        R"({"items":)" + items(many) + R"(,"ts":"1"})",
        R"({"items":)" + items(kKeptFeedItems) + "}",
        R"({"items":)" + items(many, R"({"s":"yes"})", many - 1) + "}",
        R"({"items":)" + items(many, R"({"md":{"cpm_t":[1]}})", 2) + "}",
        R"({"items":)" + items(many, "7", many / 2) + "}",
        R"({"items":)" + items(many, "null", 1) + "}",
        R"({"items":)" + items(many, R"({"md":)" + deep + "}", many - 2) + "}",
        R"({"items":)" + items(many) + R"(,"elapsed":"late"})",
        R"({"items":)" + items(many, R"({"s":1})", many - 1) + R"(,"items":[{"w":9}]})",
        R"({"items":[{"w":1}],"items":)" + items(many) + "}",
        R"({"items":)" + items(many) + R"(,"items":null})",
        R"({"items":)" + items(many) + R"(,"items":"x"})",
        R"({"items":{"w":1}})",
        R"({"ts":"1","items":)" + items(many) + ",",
        R"([{"items":)" + items(many) + "}]",
        // Empty containers, taken without a frame of their own where they cannot fail.
        R"({"items":)" + items(many, "{}", 0) + R"(,"session_id":"x"})",
        R"({"items":)" + items(many, "{}", many - 1) + "}",
        R"({"items":)" + items(many, "[]", many - 1) + "}",
        R"({"items":)" + items(many, "[]", 1) + "}",
        R"({"items":)" + items(many, deep, many - 1) + "}",
        R"({"items":[{},{"md":{}},{"md":[]}]})",
        R"({"items":[{},{"md":{"cpm_t":[],"cpv_t":{}}}]})",
        R"({"items":[],"ts":"1"})",
        R"({"items":{}})",
        R"({"items":[{}],"items":[]})",
        R"([])",
        R"({})",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 120));
        // model::decode is the reference that keeps everything, and TavoObject::decode is the one
        // under test.
        model::DecodeError plainError;
        auto plain = model::decode<TavoObject>(text, &plainError);
        std::string error;
        auto kept = TavoObject::decode(text, &error);
        // Once this holds, both decodings succeeded or both failed, so checking plain alone is
        // enough before either is dereferenced.
        ASSERT_EQ(kept.has_value(), plain.has_value()) << error;
        if (!plain) {
            // One side reports a DecodeError and the other a string, so description() brings them
            // to the same form.
            EXPECT_EQ(error, plainError.description());
            continue;
        }
        // The size check matters: resize on a shorter list would pad it with empty items and spoil
        // the reference.
        if (plain->items && plain->items->size() > kKeptFeedItems) plain->items->resize(kKeptFeedItems);
        // The view ids differ by design. Copying one over lets the whole-record comparison below
        // cover everything else.
        kept->viewId = plain->viewId;
        // Gives plain numbers when the cut is wrong. An absent list counts as 0 here, and the next
        // line still tells absent from empty.
        EXPECT_EQ(kept->items.value_or(std::vector<Item>{}).size(), plain->items.value_or(std::vector<Item>{}).size());
        EXPECT_EQ(*kept, *plain);
    }
}

// The plain decoding cut to what a decoded reply keeps: the first items, and the first URLs of each
// tracker list.
void cutToKept(TavoObject& ad) {
    // An absent list must stay absent, not turn into an empty one.
    if (!ad.items) return;
    // Items go first, so the loop below only visits those that remain.
    if (ad.items->size() > kKeptFeedItems) ad.items->resize(kKeptFeedItems);
    for (Item& item : *ad.items) {
        if (!item.md) continue;
        // The loop runs over pointers to the three optional lists, so each is shortened in place.
        // *list asks whether the list is present, and only then is its size read.
        for (auto* list : {&item.md->cpmT, &item.md->cpvT, &item.md->cpcT})
            if (*list && (*list)->size() > kKeptFeedItems) (*list)->resize(kKeptFeedItems);
    }
}

// A kept item's tracker lists keep their first URLs and its unknown members are passed over, yet
// every element and member is still read: success, failure and its description are the plain
// decoding's.
TEST(TavoObject, LongTrackerListsKeepTheFirstAndUnknownMembersArePassedOver) {
    // Works like items above, but with quoted URLs. at is inserted without quotes, so urls(3, "7",
    // 2) ends in the number 7, which is no valid tracker.
    auto urls = [](std::size_t n, const std::string& at = "", std::size_t where = 0) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ',';
            out += i == where && !at.empty() ? at : "\"https://t.example/" + std::to_string(i) + "\"";
        }
        return out + "]";
    };
    // Index kKeptFeedItems is then the first dropped element and many - 1 the last, the two places
    // where a skipped check would show.
    const std::size_t many = kKeptFeedItems * 3;
    const std::string deep = std::string(model::kMaxJsonDepth, '[') + std::string(model::kMaxJsonDepth, ']');
    // Opens the reply, its list, one item and its md. A row that adds an md object therefore ends
    // in }}]}, closing them from the inside out.
    const std::string md = R"({"items":[{"md":)";
    // Some rows hold two faults, such as a bad cpv_t element followed by l2 as a number, so the
    // same one must be reported. Unknown members may hold anything well formed, but too much
    // depth, an overflowing 1e999 or broken syntax inside them has to have the same outcome as in
    // the plain decoding. A cpm_t under the unknown key zz is no tracker list.
    const std::string cases[] = {
        md + R"({"l2":"s","cpm_t":)" + urls(many) + R"(,"cpv_t":)" + urls(3) + R"(,"cpc_t":)" + urls(many) + "}}]}",
        md + R"({"cpm_t":)" + urls(kKeptFeedItems) + "}}]}",
        md + R"({"cpm_t":)" + urls(many, "7", many - 1) + "}}]}",
        md + R"({"cpm_t":)" + urls(many, "null", kKeptFeedItems) + "}}]}",
        md + R"({"cpm_t":)" + urls(many, R"({"a":1})", kKeptFeedItems + 1) + "}}]}",
        md + R"({"cpv_t":)" + urls(many, "[]", many - 2) + R"(,"l2":7}}]})",
        md + R"({"creid":"x","cpc_t":)" + urls(many, "true", many - 1) + "}}]}",
        md + R"({"cpm_t":)" + urls(many, "1", many - 1) + R"(,"cpm_t":["a"]}}]})",
        md + R"({"cpm_t":["a"],"cpm_t":)" + urls(many) + "}}]}",
        md + R"({"cpm_t":)" + urls(many, deep, many - 1) + "}}]}",
        md + R"({"u1":{"v":[1,{"w":null}]},"img":"i","u2":"x","u3":)" + urls(many) + R"(}},{"md":{"u":1}}],"u":[[]]})",
        md + R"({"cpm_t":)" + urls(many, "{}", many - 1) + "}}]}",
        md + R"({"cpm_t":)" + urls(many, "[]", 1) + R"(,"u":{},"v":[]}}]})",
        md + R"({"u1":)" + deep + "}}]}",
        md + R"({"u1":1e999}}]})",
        md + R"({"u1":[1,}}]})",
        md + R"({"cpm_t":"a"}}],"zz":{"cpm_t":[1]}})",
        R"({"u":)" + urls(many) + R"(,"items":[{"md":{"cpm_t":)" + urls(many) + R"(},"zz":[1]}],"ts":"t","q":{}})",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 160));
        model::DecodeError plainError;
        auto plain = model::decode<TavoObject>(text, &plainError);
        std::string error;
        auto kept = TavoObject::decode(text, &error);
        ASSERT_EQ(kept.has_value(), plain.has_value()) << error;
        if (!plain) {
            EXPECT_EQ(error, plainError.description());
            continue;
        }
        // Cutting has to wait until here: before the failure check, plain might hold no value.
        cutToKept(*plain);
        kept->viewId = plain->viewId;
        EXPECT_EQ(*kept, *plain);
    }
}

}  // namespace
}  // namespace norvia
