/*
 * Exercises the typed storage of the core from the key texts up to use by several processes at
 * once. StorageManager objects are handles: those made under the same main bundle reach one suite,
 * whose name comes from the bundle's identifier, so the tests write through one handle and read
 * through another. The fixture supplies a temporary container and host app, and tests switch the
 * main bundle to change or spoil the suite name. The tests of contention, of forking and of a
 * suite that opens late use child processes, because a write may be visible in its own process
 * before it is committed to the database.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ConsoleCapture.h"
#include "ConsoleLines.h"
#include "Eventually.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/FileManager.h"
#include "TempAppGroup.h"
#include "core/Storage.h"

using norvia::DoubleMap;
using norvia::rawValue;
using norvia::StorageKey;
using norvia::StorageManager;
using norvia::StringListMap;
using norvia::StringMap;
using norvia::UrlTable;
using norvia::platform::Bundle;
using norvia::platform::FileManager;
using norvia::platform::PlistDictionary;
using norvia::platform::PlistStringArray;
using norvia::platform::PlistValue;
using norvia::test::ConsoleCapture;
using norvia::test::countLines;
using norvia::test::eventually;
using norvia::test::ManualClockScope;
using norvia::test::TempAppGroup;

namespace {

// Printed when an extension finds no containing app to take the identifier from. The tests below
// expect it once in that case and not at all when the app is found.
constexpr const char* kExtensionMessage = "AppGroupsHelper: Error, could not obtain main bundle from extension!";

// The identifier given here decides the suite name that the tests expect,
// group.com.example.host.norviaVaask.
class StorageTest : public ::testing::Test {
protected:
    TempAppGroup group{"com.example.host"};
};

}  // namespace

// Values are stored under these texts, so a changed text would cut a host off from what it has
// already saved. The position in the list is the number of the enum value.
TEST(StorageKeys, TextsAreTheFixedTableInOrder) {
    const std::vector<std::string> expected = {"nv_reg",
                                               "nv_tags",
                                               "nv_url",
                                               "nv_wd",
                                               "nv_t",
                                               "nv_contentExt",
                                               "nv_notif",
                                               "nv_tavo",
                                               "nv_eEndpoint",
                                               "nv_utm",
                                               "nv_tok",
                                               "nv_badge",
                                               "",
                                               "nv_unsc_token",
                                               "nv_ex_pa_dict",
                                               "nv_beacon_interval",
                                               "nv_openCounter",
                                               "nv_autoconf",
                                               "nv_tvo",
                                               "nv_last_modified",
                                               "nv_crash",
                                               "nv_analytics",
                                               "nv_push",
                                               "nv_geofence",
                                               "nv_beacon",
                                               "nv_custom",
                                               "",
                                               "nv_appVersion",
                                               "nv_sdkVersion",
                                               "nv_category",
                                               "nv_sch_id",
                                               "nv_sch_int",
                                               "nv_notification_text",
                                               "nv_session_num",
                                               "nv_session_id",
                                               "nv_visitedPCount",
                                               "nv_uniq_session_id",
                                               "nv_uniq_session_first_time",
                                               "",
                                               "",
                                               "nv_app_open_saved_at",
                                               "nv_app_opn_img_pth",
                                               "nv_app_opn_cpts",
                                               "nv_config_url",
                                               "nv_user_url",
                                               "nv_activity_url",
                                               "nv_crash_url",
                                               "nv_consent"};
    // Checked with ASSERT because the loop below indexes the list up to kStorageKeyCount and would
    // read past its end if the list were shorter.
    ASSERT_EQ(expected.size(), static_cast<size_t>(norvia::kStorageKeyCount));
    std::set<std::string> distinct;
    for (int i = 0; i < norvia::kStorageKeyCount; ++i) {
        const std::string& text = rawValue(static_cast<StorageKey>(i));
        SCOPED_TRACE(i);
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // test for the prefix.
        EXPECT_EQ(text.rfind("nv_", 0), 0u) << text;
        // An entry without a text is not compared here. Its key is still held to the prefix and to
        // a text of its own.
        if (!expected[i].empty()) {
            EXPECT_EQ(text, expected[i]);
        }
        // Two keys with the same text would overwrite each other's values; the set would then be
        // smaller than the table.
        distinct.insert(text);
    }
    EXPECT_EQ(distinct.size(), expected.size());  // every key has a text of its own
    // The four keys whose texts are free, with their fixed lengths.
    EXPECT_EQ(rawValue(static_cast<StorageKey>(12)).size(), 11u);
    EXPECT_EQ(rawValue(StorageKey::nv_location).size(), 11u);
    EXPECT_EQ(static_cast<int>(StorageKey::nv_location), 26);
    EXPECT_EQ(rawValue(StorageKey::nv_user_id).size(), 10u);
    EXPECT_EQ(static_cast<int>(StorageKey::nv_user_id), 38);
    EXPECT_EQ(rawValue(static_cast<StorageKey>(39)).size(), 13u);
    // The last key, one less than the 48 entries of the table. A key inserted anywhere before it
    // would move this number and fail the test.
    EXPECT_EQ(static_cast<int>(StorageKey::nv_consent), 47);
}

// An extension has an identifier of its own but must use the suite of the app that contains it, or
// the app would not see what the extension stores.
TEST_F(StorageTest, AppAndBothExtensionsShareOneSuite) {
    const std::string expected = "group.com.example.host.norviaVaask";
    EXPECT_EQ(StorageManager::suiteName(), expected);
    StorageManager app;
    EXPECT_EQ(app.defaultStorage()->suiteName(), expected);

    for (const char* ext : {"NotificationService", "NotificationContent"}) {
        SCOPED_TRACE(ext);
        ConsoleCapture console;
        group.useMainBundle(group.makeExtension(ext));
        // Shows that the switch has taken effect. The host's identifier in the next check can then
        // only come from looking up the containing app.
        ASSERT_EQ(Bundle::main()->bundleIdentifier(), std::string("com.example.host.") + ext);
        EXPECT_EQ(StorageManager::bundleId(), "com.example.host");
        EXPECT_EQ(StorageManager::suiteName(), expected);
        StorageManager inExtension;
        inExtension.set(std::string("written in ") + ext, StorageKey::nv_tok);
        inExtension.sync();
        // app was made while the host was the main bundle, so this reads the extension's value
        // through a handle that existed before the switch.
        EXPECT_EQ(app.getToken(), std::string("written in ") + ext);
        EXPECT_FALSE(console.contains(kExtensionMessage));
    }
}

TEST_F(StorageTest, ExtensionWithoutContainingAppUsesItsOwnIdentifierAndSaysSoOnce) {
    // An .appex whose folder two levels up holds no Info.plist.
    const std::string lone = group.root() + "/Loose/PlugIns/Lone.appex";
    TempAppGroup::writeInfoPlist(lone, PlistDictionary{{"CFBundleIdentifier", "com.example.lone"}});
    ConsoleCapture console;
    group.useMainBundle(lone);
    // Sized before the threads start, so each thread writes to its own element and the vector
    // never moves.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = StorageManager::suiteName(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, "group.com.example.lone.norviaVaask");
    // Eight threads ask for the name at about the same time, and the message must still appear
    // once, so finding the identifier and reporting the failure have to happen under one guard.
    EXPECT_EQ(countLines(console, kExtensionMessage), 1u);
}

// The identifier is kept after the first call. Changing the main bundle path alone therefore has
// no effect on bundleId() until the kept value is reset.
TEST_F(StorageTest, BundleIdIsComputedOncePerProcess) {
    EXPECT_EQ(StorageManager::bundleId(), "com.example.host");
    const std::string other = group.root() + "/Other.app";
    TempAppGroup::writeInfoPlist(other, PlistDictionary{{"CFBundleIdentifier", "com.example.other"}});
    Bundle::setMainBundlePath(other);  // without the reset hook
    EXPECT_EQ(StorageManager::bundleId(), "com.example.host");
    StorageManager::resetBundleIdForTesting();
    EXPECT_EQ(StorageManager::bundleId(), "com.example.other");
}

// The two blocks differ in what is left to work with: an absent identifier still gives a usable
// folder name and a database, while one with path parts gives no database at all.
TEST_F(StorageTest, BundleWithoutIdentifierOrWithUnusableIdentifierStillStores) {
    {
        const std::string anonymous = group.root() + "/Anonymous.app";
        TempAppGroup::writeInfoPlist(anonymous, PlistDictionary{{"CFBundleName", "Anonymous"}});
        group.useMainBundle(anonymous);
        StorageManager storage;
        // The empty identifier leaves two dots in a row, which is still a valid folder name.
        EXPECT_EQ(storage.defaultStorage()->suiteName(), "group..norviaVaask");
        EXPECT_FALSE(storage.defaultStorage()->databasePath().empty());
        storage.set(true, StorageKey::nv_push);
        // Read through a new handle, so the value comes from the suite and not from the object
        // that wrote it.
        EXPECT_TRUE(StorageManager().getBool(StorageKey::nv_push));
    }
    {
        // An identifier that would lead out of the container root is no folder name: memory only.
        const std::string hostile = group.root() + "/Hostile.app";
        TempAppGroup::writeInfoPlist(hostile, PlistDictionary{{"CFBundleIdentifier", "x/../../../escape"}});
        ConsoleCapture console;
        group.useMainBundle(hostile);
        // Two handles, to show that the values kept in memory belong to the suite: what a stores,
        // b reads. The failure is also reported once for both.
        StorageManager a, b;
        EXPECT_TRUE(a.defaultStorage()->databasePath().empty());
        a.set(int64_t{3}, StorageKey::nv_badge);
        EXPECT_EQ(b.getIntFromStorage(StorageKey::nv_badge), 3);
        EXPECT_EQ(countLines(console,
                             "NorviaVaask: could not open the storage suite group.x/../../../escape.norviaVaask "
                             "in " +
                                 group.containerRoot() + " (the name is not a folder name), values are kept in memory"),
                  1u);
        // No folder may have been made from the last part of the identifier, neither beside the
        // container root nor within it.
        EXPECT_FALSE(FileManager::defaultManager().fileExists(group.root() + "/escape.norviaVaask"));
        EXPECT_FALSE(FileManager::defaultManager().fileExists(group.containerRoot() + "/escape.norviaVaask"));
    }
}

// A getter returns a value only when the stored kind is exactly the one it asks for. There is no
// conversion, not even from Int to Double or from 1 to true.
TEST_F(StorageTest, TypedGettersAreStrict) {
    StorageManager s;
    s.set("12", StorageKey::nv_badge);                 // a string where an Int is expected
    s.set(true, StorageKey::nv_openCounter);           // a Bool where an Int is expected
    s.set(int64_t{60}, StorageKey::nv_sch_int);        // an Int where a Double is expected
    s.set(int64_t{1}, StorageKey::nv_wd);              // an Int where a Bool is expected
    s.set(StringMap{{"a", "b"}}, StorageKey::nv_tok);  // a dictionary where a String is expected
    // Written through the suite's defaults, since the typed maps cannot hold entries of mixed
    // kinds. One entry of the wrong kind makes the getter refuse the whole map, although
    // "utm_source" alone would be fine.
    s.defaultStorage()->set(rawValue(StorageKey::nv_utm), PlistDictionary{{"utm_source", "x"}, {"n", 1}});
    s.defaultStorage()->set(rawValue(StorageKey::nv_t), PlistDictionary{{"id", PlistStringArray{"u"}}, {"bad", "u"}});
    s.defaultStorage()->set(rawValue(StorageKey::nv_url), PlistDictionary{{"id", PlistDictionary{{"a", 1}}}});
    // The map is refused because 5 is stored as an Int, while the getter wants Doubles.
    s.defaultStorage()->set(rawValue(StorageKey::nv_beacon_interval), PlistDictionary{{"b1", 5}});

    struct Row {
        const char* what;
        // Worked out while the table is being built. For getBool it is the returned value itself,
        // which is false both for an absent value and for one of another kind; wasDisabled()
        // returns an optional and can tell false from absent.
        bool present;
    };
    const Row rows[] = {
        {"string read as Int", s.getIntFromStorage(StorageKey::nv_badge).has_value()},
        {"Bool read as Int", s.getIntFromStorage(StorageKey::nv_openCounter).has_value()},
        {"Int read as Double", s.getScheduledTime().has_value()},
        {"Int read as Bool", s.wasDisabled().has_value()},
        {"Int read by getBool", s.getBool(StorageKey::nv_wd)},
        {"dictionary read as String", s.getToken().has_value()},
        {"string map with a number", s.getArayOfStringDictsFromStorage(StorageKey::nv_utm).has_value()},
        {"list map with a string", s.getCoversionsFromStorage().has_value()},
        {"url table with a number", s.getUrlsFromStorage().has_value()},
        {"double map with an Int", s.getDictFromStorage(StorageKey::nv_beacon_interval).has_value()},
        {"absent Bool", s.getBool(StorageKey::nv_reg)},
        {"absent token", s.getUnsToken().has_value()},
        {"absent user id", s.getStringFromStorage(StorageKey::nv_user_id).has_value()},
        {"absent list", s.getArrayOfStringsFromStorage(StorageKey::nv_category).has_value()},
    };
    for (const auto& r : rows) EXPECT_FALSE(r.present) << r.what;
    // A refused read does not remove or change the row, so the getter for the right kind still
    // finds it.
    EXPECT_EQ(s.getStringFromStorage(StorageKey::nv_badge), "12");  // the value itself is kept
}

TEST_F(StorageTest, TypedValuesRoundTrip) {
    StorageManager s;
    // "notif-2" has an empty inner map, and the tags below have an empty list. Both must come back
    // as present but empty entries and not disappear.
    const UrlTable urls{{"notif-1", {{"open", "https://a.example/x?y=1"}, {"more", "app://b"}}}, {"notif-2", {}}};
    const StringListMap tags{{"sale", {"n1", "n2"}}, {"empty", {}}};
    const DoubleMap intervals{{"uuid|1|2", 1700000000.5}};
    const StringMap utm{{"utm_source", "news"}, {"utm_ht", "key"}};
    const std::vector<std::string> categories{"Norvia_categ_a", "Norvia_categ_b"};
    s.set(urls, StorageKey::nv_url);
    s.set(tags, StorageKey::nv_tags);
    s.set(tags, StorageKey::nv_t);
    s.set(intervals, StorageKey::nv_beacon_interval);
    s.set(utm, StorageKey::nv_utm);
    s.set(categories, StorageKey::nv_category);
    s.set(false, StorageKey::nv_wd);
    s.set(int64_t{-7}, StorageKey::nv_badge);
    s.set(42, StorageKey::nv_session_num);
    // Written as a Double on purpose: getScheduledTime() refuses an Int, as TypedGettersAreStrict
    // shows.
    s.set(3600.0, StorageKey::nv_sch_int);
    // In C++ a string literal converts to bool in preference to std::string, so set() needs care
    // with such arguments. Reading the address back as text shows that it was not stored as a
    // Bool.
    s.set("https://cfg.example", StorageKey::nv_config_url);
    s.set(std::string("abc"), StorageKey::nv_eEndpoint);
    s.set("id-1", StorageKey::nv_sch_id);

    StorageManager r;  // another handle of the same suite
    EXPECT_EQ(r.getUrlsFromStorage(), urls);
    EXPECT_EQ(r.getTagsFromStorage(StorageKey::nv_tags), tags);
    EXPECT_EQ(r.getCoversionsFromStorage(), tags);
    EXPECT_EQ(r.getDictFromStorage(StorageKey::nv_beacon_interval), intervals);
    // The declared type makes the compiler check that this getter returns an optional of a plain
    // string map.
    std::optional<StringMap> stringDict = r.getArayOfStringDictsFromStorage(StorageKey::nv_utm);
    EXPECT_EQ(stringDict, utm);
    EXPECT_EQ(r.getArrayOfStringsFromStorage(StorageKey::nv_category), categories);
    // A stored false differs from an absent value here: the optional holds false and is not empty.
    EXPECT_EQ(r.wasDisabled(), false);
    EXPECT_FALSE(r.getBool(StorageKey::nv_wd));
    EXPECT_EQ(r.getIntFromStorage(StorageKey::nv_badge), -7);
    EXPECT_EQ(r.getIntFromStorage(StorageKey::nv_session_num), 42);
    EXPECT_EQ(r.getScheduledTime(), 3600.0);
    EXPECT_EQ(r.getStringFromStorage(StorageKey::nv_config_url), "https://cfg.example");
    EXPECT_EQ(r.getE(), "abc");
    EXPECT_EQ(r.getScheduledId(), "id-1");
    // Removed through one handle and looked up through the other, so the removal has to reach the
    // suite that they share.
    r.removeScheduledId();
    EXPECT_FALSE(s.getScheduledId());
    // Nothing has written this key, so the suite must have no object for it.
    EXPECT_FALSE(s.defaultStorage()->object(rawValue(StorageKey::nv_contentExt)));
}

// Without a saved Double the getter answers with the present time, so the first reads follow the
// manual clock.
TEST_F(StorageTest, LastAppOpenAdTimeDefaultsToNow) {
    ManualClockScope clock(1700000123.25);
    StorageManager s;
    EXPECT_EQ(s.getLastAppOpedAdSavedTime(), 1700000123.25);
    // The first read must not have stored its answer: ten seconds later the result is ten seconds
    // later too, 1700000133.25.
    clock->advance(10);
    EXPECT_EQ(s.getLastAppOpedAdSavedTime(), 1700000133.25);
    s.set(int64_t{5}, StorageKey::nv_app_open_saved_at);  // not a Double: still now
    EXPECT_EQ(s.getLastAppOpedAdSavedTime(), 1700000133.25);
    // A saved Double takes precedence over the clock, even though this one lies long before the
    // present time.
    s.setAppOpenAdSaved(1600000000.5);
    EXPECT_EQ(StorageManager().getLastAppOpedAdSavedTime(), 1600000000.5);

    EXPECT_EQ(s.getAppOpenImagePath(), "");
    s.setAppOpenImagePath("/tmp/img.png");
    s.setCpt("cpts");
    EXPECT_EQ(s.getAppOpenImagePath(), "/tmp/img.png");
    EXPECT_EQ(s.getAppOpenCpts(), "cpts");
}

// The typed read-modify-write, kind by kind: what comes in for an absent value, a value of its kind
// and a value of another kind, and what is stored after.
TEST_F(StorageTest, TypedUpdateOfEachKind) {
    StorageManager s;
    auto defaults = s.defaultStorage();
    // All kinds are tried under this one key, as the kind comes from the call and not from the
    // key. Each check first stores or removes the row, so no case depends on the one before it.
    const std::string key = rawValue(StorageKey::nv_url);
    // Runs one update of kind T on `before` (absent: no row), setting the value to `set`.
    auto check = [&](const char* what, auto type, std::optional<PlistValue> before, std::optional<PlistValue> expectIn,
                     auto set, std::optional<PlistValue> expectAfter) {
        using T = typename decltype(type)::type;
        SCOPED_TRACE(what);
        // A failing ASSERT here returns from the lambda only, so the remaining cases still run.
        if (before) ASSERT_TRUE(defaults->set(key, *before));
        else defaults->removeObject(key);
        std::optional<T> seen;
        int calls = 0;
        // The callback receives the value as an optional, empty when the row is absent or of
        // another kind. What it leaves there decides the outcome: a value is stored, an empty
        // optional removes a row of kind T and leaves a row of another kind as it is.
        const std::optional<T> result = s.update<T>(StorageKey::nv_url, [&](std::optional<T>& v) {
            ++calls;
            seen = v;
            v = set;
        });
        // One call is enough when nobody else is writing. An update whose write is kept for later
        // runs its callback again on the stored value, so callbacks in general must bear being
        // repeated.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen.has_value(), expectIn.has_value());
        if (seen && expectIn) {
            EXPECT_EQ(PlistValue::from(*seen), *expectIn);
        }
        EXPECT_EQ(result, expectAfter ? expectAfter->template as<T>() : std::nullopt);  // the stored value, as T
        // Compared through a new handle and as a raw value, so the stored kind is checked as well.
        // An empty expectation means that no row may be left.
        EXPECT_EQ(StorageManager().defaultStorage()->object(key), expectAfter);
    };
    using Int = std::type_identity<int64_t>;
    using Text = std::type_identity<std::string>;
    // Passing one of these as the value to set makes the callback end with an empty optional.
    const std::optional<int64_t> noInt;
    const std::optional<std::string> noText;
    check("absent Int", Int{}, std::nullopt, std::nullopt, std::optional<int64_t>(1), PlistValue(1));
    check("Int", Int{}, PlistValue(41), PlistValue(41), std::optional<int64_t>(42), PlistValue(42));
    // The row is an Int and the callback empties it, so the row is removed.
    check("Int removed", Int{}, PlistValue(41), PlistValue(41), noInt, std::nullopt);
    // true is not taken for 1: the callback sees nothing, and the 1 that it sets replaces the
    // Bool.
    check("Bool is no Int", Int{}, PlistValue(true), std::nullopt, std::optional<int64_t>(1), PlistValue(1));
    // The text "7" is no Int, so the callback sees nothing, and since it also leaves nothing, the
    // row survives. This keeps an update of the wrong kind from deleting data.
    check("other kind left alone", Int{}, PlistValue("7"), std::nullopt, noInt, PlistValue("7"));
    check("absent stays absent", Text{}, std::nullopt, std::nullopt, noText, std::nullopt);
    check("Bool", std::type_identity<bool>{}, PlistValue(false), PlistValue(false), std::optional<bool>(true),
          PlistValue(true));
    check("Double", std::type_identity<double>{}, PlistValue(0.5), PlistValue(0.5), std::optional<double>(1.5),
          PlistValue(1.5));
    check("String", Text{}, PlistValue("a"), PlistValue("a"), std::optional<std::string>("b"), PlistValue("b"));
    // A lone 0xff byte is not valid UTF-8. The write is refused, the old "a" stays, and update()
    // returns that stored value and not the one that the callback set.
    check("text that cannot be stored keeps the value", Text{}, PlistValue("a"), PlistValue("a"),
          std::optional<std::string>("\xff"), PlistValue("a"));
    check("[String]", std::type_identity<std::vector<std::string>>{}, PlistValue(PlistStringArray{"a"}),
          PlistValue(PlistStringArray{"a"}),
          std::optional<std::vector<std::string>>(std::vector<std::string>{"a", "b"}),
          PlistValue(PlistStringArray{"a", "b"}));
    // One number is enough to make the whole dictionary another kind, so the callback starts from
    // nothing and its map replaces the row completely, without merging.
    check("[String: String] with a number is of another kind", std::type_identity<StringMap>{},
          PlistValue(PlistDictionary{{"a", 1}}), std::nullopt, std::optional<StringMap>(StringMap{{"a", "x"}}),
          PlistValue(PlistDictionary{{"a", "x"}}));
    check("[String: [String]]", std::type_identity<StringListMap>{},
          PlistValue(PlistDictionary{{"t", PlistStringArray{}}}),
          PlistValue(PlistDictionary{{"t", PlistStringArray{}}}),
          std::optional<StringListMap>(StringListMap{{"t", {"n1"}}}),
          PlistValue(PlistDictionary{{"t", PlistStringArray{"n1"}}}));
    check("[String: [String: String]]", std::type_identity<UrlTable>{}, std::nullopt, std::nullopt,
          std::optional<UrlTable>(UrlTable{{"id", {{"open", "https://a.example"}}}}),
          PlistValue(PlistDictionary{{"id", PlistDictionary{{"open", "https://a.example"}}}}));
    check("[String: Double]", std::type_identity<DoubleMap>{}, PlistValue(PlistDictionary{{"b", 1.0}}),
          PlistValue(PlistDictionary{{"b", 1.0}}), std::optional<DoubleMap>(DoubleMap{{"b", 2.0}}),
          PlistValue(PlistDictionary{{"b", 2.0}}));
    // A plain dictionary may mix kinds, so the number and the text are both accepted here, unlike
    // in the typed maps above.
    check("dictionary", std::type_identity<PlistDictionary>{}, PlistValue(PlistDictionary{{"n", 1}}),
          PlistValue(PlistDictionary{{"n", 1}}), std::optional<PlistDictionary>(PlistDictionary{{"n", 2}, {"s", "x"}}),
          PlistValue(PlistDictionary{{"n", 2}, {"s", "x"}}));
}

// Increments from threads of this process and from two processes forked before it opens the suite
// (each running its share on its one thread: a forked child starts no threads), each call through
// a new StorageManager as the SDK's requests make them: none is lost.
TEST_F(StorageTest, ConcurrentTypedIncrementsLoseNoUpdate) {
    // Each child makes 4 * 40 = 160 increments on one thread, and this process makes 160 on four
    // threads, so the counter must end at 3 * 160 = 480.
    constexpr int kChildren = 2, kThreads = 4, kRounds = 40;
    auto increment = [](int times) {
        for (int i = 0; i < times; ++i)
            StorageManager().update<int64_t>(StorageKey::nv_session_num,
                                             [](std::optional<int64_t>& n) { n = n.value_or(0) + 1; });
    };
    // The pipe is a starting gate: the children wait in read() until this process writes, so that
    // all of them compete for the suite at the same time.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // The children must be forked before the thread pool exists and before the suite is opened
    // here. A fork copies only the calling thread, and a lock held by another thread would stay
    // locked in the child.
    std::vector<norvia::test::ChildProcess> children;
    for (int c = 0; c < kChildren; ++c) {
        children.emplace_back([&] {
            ::close(go[1]);
            // The child has closed its own copy of the write end. If this process ended without
            // writing, read() would return 0 and the child would exit with 2 instead of waiting
            // for ever.
            char byte;
            if (::read(go[0], &byte, 1) != 1) return 2;
            increment(kThreads * kRounds);
            // Under contention a call may have kept its write for the background to commit.
            auto suite = StorageManager().defaultStorage();
            // A kept write lives in the child's memory and would be lost when the child exits, so
            // the child waits until none is pending. It exits with 1 if that does not happen in
            // time.
            return eventually([&] { return suite->synchronize() && suite->pendingWriteCount() == 0; }) ? 0 : 1;
        });
    }
    // One byte for each child, as each reads exactly one. The text has to grow along with
    // kChildren.
    ASSERT_EQ(::write(go[1], "gg", kChildren), kChildren);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) pool.emplace_back([&increment] { increment(kRounds); });
    for (auto& th : pool) th.join();
    // Waiting for the children here means that all their increments are committed before the total
    // is read. An exit code of 1 or 2 tells a failed commit from a failed start.
    for (auto& child : children) EXPECT_EQ(child.wait().exitCode(), 0);
    ::close(go[0]);
    ::close(go[1]);
    // This process's own kept increments run again on the stored counter as they commit.
    auto suite = StorageManager().defaultStorage();
    EXPECT_TRUE(suite->waitUntilCommitted(std::chrono::seconds(30)));
    // Any update that read an old counter and wrote it back over a newer one would leave less than
    // 480.
    EXPECT_EQ(StorageManager().getIntFromStorage(StorageKey::nv_session_num), (kChildren + 1) * kThreads * kRounds);
}

namespace {

// What a process started now reads from the suite's database: runs check in a forked child, which
// opens connections of its own and sees none of this process's pending writes.
bool freshProcessSees(const std::function<bool()>& check) {
    // The answer of the check crosses the process boundary as an exit code, 0 for true.
    return norvia::test::runInChild([&] { return check() ? 0 : 1; }).exitCode() == 0;
}

// A child forked while this process has the suite open opens connections of its own when it uses
// the suite, and says nothing about it (it is not a suite that cannot be opened).
TEST_F(StorageTest, AForkedChildUsesTheSuiteWithoutALine) {
    // Opens the suite in this process before the fork. Without this the child would be its first
    // user, and the case would not be tested. The value also gives the child something to read
    // that it did not write.
    StorageManager().set(std::string("parent"), StorageKey::nv_tok);
    const auto end = norvia::test::runInChild(
        [] {
            StorageManager child;
            child.set(std::string("child"), StorageKey::nv_unsc_token);
            // Both directions count: the child must see the row written before the fork and also
            // its own new one.
            return child.getToken() == "parent" && child.getUnsToken() == "child" ? 0 : 1;
        },
        norvia::test::ChildOptions{.captureOutput = true});
    EXPECT_EQ(end.exitCode(), 0) << end;
    // The output is captured so that a line about the suite, printed by the child, would show up
    // here.
    EXPECT_EQ(end.output, "");
    // This process has had the suite open all along and must still see the row that the child
    // added.
    EXPECT_EQ(StorageManager().getUnsToken(), "child");
}

}  // namespace

// The suite's set-up lock is held by another program when the suite is first opened: one line names
// the suite, its path and the reason; every handle of the process shares the values kept in memory,
// and they land in the database once it opens.
TEST_F(StorageTest, SuiteThatCannotOpenYetIsReportedAndKeepsOneView) {
    const std::string name = StorageManager::suiteName();
    // Has to match the place where the storage looks. With a lock file anywhere else the suite
    // would open at once and nothing would be tested.
    const std::string dir = group.containerRoot() + "/" + name + "/Library/Preferences";
    ASSERT_TRUE(FileManager::defaultManager().createDirectory(dir, true, nullptr, 0700));
    const std::string path = dir + "/" + name + ".sqlite";
    // The lock is taken before the first StorageManager is made, because the set-up happens when
    // the suite is first opened.
    int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // flock() locks belong to the open file description, so the storage's own open of this file
    // conflicts with the lock even though both are in the same process. The test can thus play the
    // other program itself.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ConsoleCapture console;
    StorageManager a;
    a.set(int64_t{5}, StorageKey::nv_badge);
    // Made after a has stored its value and while the lock is still held, so the 5 that it reads
    // below can only come from memory shared within the process.
    StorageManager b;
    EXPECT_EQ(a.defaultStorage(), b.defaultStorage());
    EXPECT_EQ(b.getIntFromStorage(StorageKey::nv_badge), 5);
    EXPECT_EQ(countLines(console, "NorviaVaask: could not open the storage suite " + name + " at " + path +
                                      " (its set-up lock " + path +
                                      ".lock is held by another process), values are kept in memory until it opens"),
              1u);
    ::close(fd);
    // Closing the descriptor has released the lock. The suite opens and commits some time later in
    // the background, so the count of pending writes is polled and not read once.
    EXPECT_TRUE(eventually([&] { return a.defaultStorage()->pendingWriteCount() == 0; }));
    // This process would read 5 from its memory in any case. Only a process with connections of
    // its own can show that the value has reached the database.
    EXPECT_TRUE(freshProcessSees([] { return StorageManager().getIntFromStorage(StorageKey::nv_badge) == 5; }));
}
