// The tracking-server request bodies as the SDK builds them: every field's source, the key order of
// the encodings (golden texts), the initialisers that ignore an argument, the time zone and
// language rules, the screen text, and decoding.
#include <gtest/gtest.h>

#include <string>

#include "NorviaPlatform/FileManager.h"
#include "TrackingFixture.h"
#include "core/Analytics.h"
#include "core/TrackingRecords.h"
#include "model/TrackingRecords.h"

namespace norvia {
namespace {

using test::EnvScope;

// Each test stores what the record builders read from the app group and the facade, calls a
// tracking::make function with the session block below, and checks the record's fields or its
// encoded text. The clock, device, locale and time zone are pinned by the base fixture, which is
// what lets whole encodings be compared as golden texts.
class TrackingRecordsTest : public test::TrackingFixture {
protected:
    // The same four values that storeSession() writes by default, so a body looks alike whether a
    // test stored the session or just passes this one. csText() is its encoding; change the two
    // together.
    static const CS& session() {
        static const CS cs{3, "1700000000", 2, "1690000000.0123456789"};
        return cs;
    }
    static std::string csText() { return R"({"ns":3,"sid":"1700000000","scn":2,"cid":"1690000000.0123456789"})"; }
};

// The whole text is compared, so an added, dropped or moved key fails here.
TEST_F(TrackingRecordsTest, ActivityBodyOfAnEventIsWrittenInItsKeyOrder) {
    storeSession();
    storage().set(StringMap{{"utm_ht", "key-1"}}, StorageKey::nv_utm);
    storage().set("user-9", StorageKey::nv_user_id);
    NorviaAnalytics::setCurrentPage("HomeVC");
    NorviaAnalytics::setReferrerPage("PrevVC");

    // The page names set above are static facade state, which the builder reads for itself; they
    // are not arguments.
    const ActivityBody body = tracking::makeActivityBody(205, {{"utm_src", "not kept"}}, session());

    // The clock's 1700000000.75 is written without its fraction, and 5 h 30 min becomes a "tmz" of
    // 5. "ver" is the version of the SDK's bundle while "v" inside "ua" is the host's 3.1. The
    // page name appears twice, as "dl" and as "dt".
    EXPECT_EQ(body.encode(),
              R"({"ts_current":1700000000,"app":"com.example.host","ver":")" + sdkVersion() +
                  R"(","version":"17.0","model":"iPhone 13","lang":"de","u":{"utm_ht":"key-1"},"code":205,"cs":)" +
                  csText() +
                  R"(,"dl":"HomeVC","vt":"1690000000","tmz":5,"ua":{"z":1,"t":"iOS","de":"de","dt":"HomeVC",)"
                  R"("sr":"844.0x390.0","vp":"844.0x390.0","v":"3.1"}})");
    // Filled but never written: the stored user id and the previous screen.
    EXPECT_EQ(body.rid, std::optional<std::string>("user-9"));
    EXPECT_EQ(body.dr, std::optional<std::string>("PrevVC"));
    // The UTM argument is ignored: the record carries the facade's map.
    EXPECT_EQ(body.u, std::optional<StringMap>(StringMap{{"utm_ht", "key-1"}}));
}

// The counterpart of the test above: this builder keeps the map, under "e", and drops the 205 it
// is given.
TEST_F(TrackingRecordsTest, TrackingSendCarriesItsMapAndNoCode) {
    storeSession();
    const ActivityBody body = tracking::makeTrackingActivityBody(205, {{"color", "blue"}}, session());
    EXPECT_FALSE(body.code);
    const std::string text = body.encode();
    // Searching backwards from position 0 can match at the very start and nowhere else, so a
    // result of 0 means "starts with". The prefix pins "e" between "app" and "ver".
    EXPECT_EQ(text.rfind(R"({"ts_current":1700000000,"app":"com.example.host","e":{"color":"blue"},"ver":)", 0), 0u)
        << text;
    EXPECT_EQ(text.find("\"code\""), std::string::npos) << text;

    // Without code or map: neither key; an empty UTM map is an empty object; nothing is ever null.
    const std::string plain = tracking::makeActivityBody(session()).encode();
    EXPECT_EQ(plain.find("\"code\""), std::string::npos);
    // The quotes belong to the search: a bare e would be found inside other keys and values.
    EXPECT_EQ(plain.find("\"e\""), std::string::npos);
    EXPECT_EQ(plain.find("\"msg\""), std::string::npos);
    EXPECT_EQ(plain.find("null"), std::string::npos);
    EXPECT_NE(plain.find(R"("u":{},)"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("\"rid\""), std::string::npos);
    EXPECT_EQ(plain.find("\"dr\""), std::string::npos);
}

// A POSIX TZ value counts hours west of Greenwich as positive, so "IST-5:30" lies east and "EST5"
// west. Part hours are cut off, 5:45 giving 5. A zone west of GMT has no value in the unsigned
// field, whereas GMT itself gives a real 0.
TEST_F(TrackingRecordsTest, TimeZoneInWholeHoursEastOfGmt) {
    struct Case {
        const char* tz;
        std::optional<std::uint64_t> tmz;
    } cases[] = {
        {"IST-5:30", 5}, {"NPT-5:45", 5},        {"UTC0", 0},
        {"LINT-14", 14}, {"EST5", std::nullopt}, {"NST3:30", std::nullopt},
    };
    for (const auto& c : cases) {
        EnvScope tz("TZ", c.tz);
        const ActivityBody body = tracking::makeActivityBody(session());
        EXPECT_EQ(body.tmz, c.tmz) << c.tz;
        // Ties the key to the field: 0 must still be written, and a missing offset must leave the
        // key out.
        EXPECT_EQ(body.encode().find("\"tmz\"") != std::string::npos, c.tmz.has_value()) << c.tz;
    }
}

// LC_ALL wins over LANG, but an empty LC_ALL counts as not set, as the "pt" case shows. The code
// is the part before the underscore, and the "C" and "POSIX" locales have none. The fixture keeps
// LC_MESSAGES out of the contest.
TEST_F(TrackingRecordsTest, LanguageCodeOfTheLocale) {
    struct Case {
        const char* lcAll;
        const char* lang;
        std::optional<std::string> code;
    } cases[] = {
        {nullptr, "de_DE.UTF-8", "de"},     {nullptr, "en", "en"},
        {"fr_CA", "de_DE", "fr"},           {"", "pt_BR@euro", "pt"},
        {nullptr, "C.UTF-8", std::nullopt}, {nullptr, "POSIX", std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        EnvScope all("LC_ALL", c.lcAll);
        EnvScope lang("LANG", c.lang);
        const ActivityBody body = tracking::makeActivityBody(session());
        EXPECT_EQ(body.lang, c.code) << (c.lang ? c.lang : "(unset)");
        EXPECT_EQ(body.ua.de, c.code);
        if (!c.code) {
            const std::string text = body.encode();
            EXPECT_EQ(text.find("\"lang\""), std::string::npos) << text;
            EXPECT_EQ(text.find("\"de\""), std::string::npos) << text;
        }
    }
}

// Bounds are given as x, y, width, height, so a width of 414.5 and a height of 896 read
// "896.0x414.5". The fixture's destructor resets the shared screen, which keeps the change out of
// later tests.
TEST_F(TrackingRecordsTest, ScreenTextPutsTheHeightFirst) {
    EXPECT_EQ(tracking::screenText(), "844.0x390.0");
    platform::ui::Screen::main().setBounds(platform::ui::Rect(0, 0, 414.5, 896));
    EXPECT_EQ(tracking::makeActivityBody(session()).ua.sr, std::optional<std::string>("896.0x414.5"));
    EXPECT_EQ(tracking::makeActivityBody(session()).ua.vp, std::optional<std::string>("896.0x414.5"));

    // Whole numbers keep a ".0", yet 1e16 switches to exponent form and gets none.
    EXPECT_EQ(tracking::decimalText(0), "0.0");
    EXPECT_EQ(tracking::decimalText(1000000), "1000000.0");
    EXPECT_EQ(tracking::decimalText(0.1), "0.1");
    EXPECT_EQ(tracking::decimalText(1e16), "1e+16");
}

// The bundle is a bare directory. The required "app" then carries a fixed text, while the optional
// host version stays absent.
TEST_F(TrackingRecordsTest, HostWithoutInfoDictionary) {
    const std::string bare = group_.root() + "/Bare.app";
    ASSERT_TRUE(platform::FileManager::defaultManager().createDirectory(bare, true));
    group_.useMainBundle(bare);

    const ActivityBody activity = tracking::makeActivityBody(session());
    EXPECT_EQ(activity.app, "Bundle error");
    EXPECT_FALSE(activity.ua.v);
    const PushBody push = tracking::makePushBody("label", {}, session());
    EXPECT_EQ(push.app, "Bundle error");
    EXPECT_FALSE(push.appVersion);
}

// No session is stored here, so the "cs" block can come only from the argument. Unlike the
// activity body, this record also takes its UTM map from the argument.
TEST_F(TrackingRecordsTest, DeviceRegistrationIsWrittenInItsKeyOrder) {
    storage().set("user-9", StorageKey::nv_user_id);
    const PushBody body = tracking::makePushBodyForToken("tok123", {{"utm_ht", "key-1"}}, session());

    EXPECT_EQ(body.encode(),
              R"({"ts_current":1700000000,"app":"com.example.host","app_version":"3.1","sdk_version":")" +
                  sdkVersion() +
                  R"(","os":"iOS","version":"17.0","mfg":"Apple","model":"iPhone 13","sdk":"Norvia push sdk",)"
                  R"("lang":"de","u":{"utm_ht":"key-1"},"token":"tok123","cs":)" +
                  csText() + R"(,"rid":"user-9","code":201})");
    // The bundle travels with the record as a field but has no key in the text above.
    EXPECT_EQ(body.bundle, NorviaState::bundle());

    // No stored user id: no "rid"; the plain initialiser has no token; "status" is never written.
    storage().defaultStorage()->removeObject("nv_user_id");
    // The first argument ends up as "sdk"; the token variant above fills in its own text there.
    const std::string plain = tracking::makePushBody("custom", {}, session()).encode();
    EXPECT_EQ(plain.find("\"rid\""), std::string::npos) << plain;
    EXPECT_EQ(plain.find("\"token\""), std::string::npos) << plain;
    EXPECT_EQ(plain.find("\"status\""), std::string::npos) << plain;
    EXPECT_NE(plain.find(R"("sdk":"custom","lang":"de","u":{},"cs":)"), std::string::npos) << plain;
}

// Two readers of the same keys: storedSessionInfo gives nothing if the session is incomplete,
// while sessionInfoFromStorage falls back to zeros and empty texts. Removing the session id alone
// is enough to lose the block.
TEST_F(TrackingRecordsTest, SessionBlockFromStorage) {
    EXPECT_FALSE(tracking::storedSessionInfo(storage()));
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(tracking::sessionInfoFromStorage(storage()), (CS{0, "", 0, ""}));
    storeSession(4, 7);
    EXPECT_EQ(tracking::storedSessionInfo(storage()), (CS{4, "1700000000", 7, "1690000000.0123456789"}));
    storage().defaultStorage()->removeObject("nv_session_id");
    EXPECT_FALSE(tracking::storedSessionInfo(storage()));
}

TEST_F(TrackingRecordsTest, TextThatIsNotUtf8IsReplacedNotFatal) {
    NorviaAnalytics::setCurrentPage("Home\xff\xfe");
    const ActivityBody body = tracking::makeActivityBody(session());
    std::string error;
    auto text = body.tryEncode(&error);
    ASSERT_TRUE(text) << error;
    // EF BF BD is U+FFFD, the replacement character. The search ends after the first one, so it
    // does not fix how many follow.
    EXPECT_NE(text->find("\"dl\":\"Home\xEF\xBF\xBD"), std::string::npos) << *text;

    // A lead byte without its continuation in the key and a stray continuation byte in the value,
    // so both sides of a map entry are covered.
    PushBody push = tracking::makePushBody("sdk", {{"k\xc3", "v\x80"}}, session());
    push.token = std::string("\xed\xa0\x80", 3);  // an encoded surrogate
    auto pushText = push.tryEncode(&error);
    ASSERT_TRUE(pushText) << error;
    // Decoding the text again shows that the result is well-formed JSON with its required keys.
    EXPECT_TRUE(PushBody::decode(*pushText)) << *pushText;
}

TEST_F(TrackingRecordsTest, DecodingNeedsTheRequiredKeys) {
    storeSession();
    ActivityBody activity = tracking::makeActivityBody(205, {}, session());
    // Neither field is written, so a decoded record cannot have them; they are cleared to make the
    // comparison fair.
    activity.rid.reset();
    activity.dr.reset();
    EXPECT_EQ(ActivityBody::decode(activity.encode()), activity);

    PushBody push = tracking::makePushBodyForToken("t", {}, session());
    auto decodedPush = PushBody::decode(push.encode());
    ASSERT_TRUE(decodedPush);
    EXPECT_EQ(decodedPush->bundle, nullptr);
    // Cleared for the same reason: the decoded record has no bundle to compare with.
    push.bundle = nullptr;
    EXPECT_EQ(*decodedPush, push);

    const std::string cs = csText();
    const std::string ua = R"({"z":1})";
    // Unknown members are ignored; "rid" and "dr" have no key and stay absent.
    auto minimal = ActivityBody::decode(R"({"ts_current":1,"app":"a","cs":)" + cs + R"(,"ua":)" + ua +
                                        R"(,"rid":"r","dr":"d","extra":[1]})");
    ASSERT_TRUE(minimal);
    EXPECT_FALSE(minimal->rid);
    EXPECT_FALSE(minimal->dr);

    // Each round builds an object with all required keys but one, then checks that it is refused.
    for (const char* missing : {"ts_current", "app", "cs", "ua"}) {
        std::string json = "{";
        for (auto [key, value] :
             {std::pair<const char*, std::string>{"ts_current", "1"}, {"app", "\"a\""}, {"cs", cs}, {"ua", ua}}) {
            if (std::string(key) == missing) continue;
            // A size above 1 means a member follows the brace already, so the commas stay right
            // even when the first key is the one left out.
            if (json.size() > 1) json += ",";
            json += "\"" + std::string(key) + "\":" + value;
        }
        json += "}";
        EXPECT_FALSE(ActivityBody::decode(json)) << missing;
        // Cuts off the closing brace and adds the missing key as null, which must count as absent
        // too.
        EXPECT_FALSE(ActivityBody::decode(json.substr(0, json.size() - 1) + ",\"" + missing + "\":null}")) << missing;
    }
    // A push body requires "code" where the activity body requires "ua".
    for (const char* missing : {"ts_current", "app", "cs", "code"}) {
        std::string json = "{";
        for (auto [key, value] :
             {std::pair<const char*, std::string>{"ts_current", "1"}, {"app", "\"a\""}, {"cs", cs}, {"code", "201"}}) {
            if (std::string(key) == missing) continue;
            if (json.size() > 1) json += ",";
            json += "\"" + std::string(key) + "\":" + value;
        }
        json += "}";
        EXPECT_FALSE(PushBody::decode(json)) << missing;
    }
    // The first four texts each lack one key. The last has them all, but "ns" is a string, and it
    // is not converted to a number.
    for (const char* broken :
         {R"({"sid":"s","scn":1,"cid":"c"})", R"({"ns":1,"scn":1,"cid":"c"})", R"({"ns":1,"sid":"s","cid":"c"})",
          R"({"ns":1,"sid":"s","scn":1})", R"({"ns":"1","sid":"s","scn":1,"cid":"c"})"}) {
        EXPECT_FALSE(CS::decode(broken)) << broken;
    }
    // A negative "tmz" does not fit the unsigned field.
    EXPECT_FALSE(ActivityBody::decode(R"({"ts_current":1,"app":"a","cs":)" + cs + R"(,"ua":)" + ua + R"(,"tmz":-3})"));
}

}  // namespace
}  // namespace norvia
