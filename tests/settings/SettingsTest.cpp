// The settings reader: its table and the SDK bundle written from the same CMake settings, what a
// bundle that the SDK is pointed at gives for present, absent, empty and mistyped values, and the
// rule for host settings, tested with the table the configure-time check is tested with.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ChildChecks.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaVaask/Version.h"
#include "TempAppGroup.h"
#include "settings/Settings.h"

namespace norvia {
namespace {

using platform::PlistDictionary;
using platform::PlistValue;

const std::string kSdkBundleDir = std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle";

// Every setting, in table order.
std::vector<Setting> allSettings() {
    return {
#define NORVIA_SETTING_ENUM(name, key, fallback, isBase) Setting::name,
        NORVIA_SETTINGS_TABLE(NORVIA_SETTING_ENUM)
#undef NORVIA_SETTING_ENUM
    };
}

TEST(SettingsTable, DefaultsAndKeysAreTheBuiltBundlesOwn) {
    auto built = platform::Bundle::atPath(kSdkBundleDir);
    ASSERT_NE(built, nullptr) << kSdkBundleDir;
    EXPECT_EQ(built->bundleIdentifier(), std::optional<std::string>(settings::kSdkBundleIdentifier));
    const auto settingsList = allSettings();
    std::set<std::string> keys;
    for (Setting s : settingsList) {
        SCOPED_TRACE(settings::infoKey(s));
        EXPECT_TRUE(keys.insert(settings::infoKey(s)).second) << "one key per setting";
        EXPECT_EQ(built->stringForInfoKey(settings::infoKey(s)), std::optional<std::string>(settings::defaultValue(s)));
    }
}

// The version on the wire (the SDK bundle's short version) is the library's own.
TEST(SettingsTable, TheLibraryVersionIsTheBuiltBundlesVersion) {
    auto built = platform::Bundle::atPath(kSdkBundleDir);
    ASSERT_NE(built, nullptr) << kSdkBundleDir;
    EXPECT_EQ(built->stringForInfoKey("CFBundleShortVersionString"), std::optional<std::string>(sdkVersion()));
    EXPECT_STREQ(sdkVersion(), NORVIA_VERSION_STRING);
    EXPECT_EQ(sdkVersionNumber(), NORVIA_VERSION_NUMBER);
}

// Runs in a child process (the SDK bundle is looked up once per process): points the SDK at a copy
// of the built bundle whose values are the cases below, reads every setting, and exits 0 when each
// reads as expected.
[[noreturn]] void readSettingsFromAnotherBundle() {
    test::ChildChecks check;
    {
        test::TempAppGroup group;
        auto built = platform::Bundle::atPath(kSdkBundleDir);
        if (!built) std::_Exit(2);
        PlistDictionary info = built->infoDictionary();

        struct Case {
            Setting setting;
            std::optional<PlistValue> stored;  // absent: the key is removed
            std::string expected;
        };
        const std::vector<Case> cases = {
            // A base URL comes without its trailing slashes.
            {Setting::TrackingHost, PlistValue("http://127.0.0.1:9//"), "http://127.0.0.1:9"},
            {Setting::ConfigHost, PlistValue(int64_t{7}), settings::defaultValue(Setting::ConfigHost)},  // not a string
            {Setting::AdFeedBase, PlistValue(""), ""},  // empty: a host setting that is no URL (reported below)
            {Setting::CrashReportBase, std::nullopt, settings::defaultValue(Setting::CrashReportBase)},  // absent
            {Setting::ScriptHost, PlistValue("https://js.example:8443/"), "https://js.example:8443"},
            {Setting::PageId, PlistValue("page/"), "page/"},  // not a base: kept as it is
            {Setting::InterstitialLanding, PlistValue(""), settings::defaultValue(Setting::InterstitialLanding)},
            {Setting::StorePageUrl, PlistValue("https://store.example/app/"), "https://store.example/app/"},
        };
        for (const auto& c : cases) {
            if (c.stored) info[settings::infoKey(c.setting)] = *c.stored;
            else info.erase(settings::infoKey(c.setting));
        }
        const std::string dir = group.root() + "/NorviaVaask.bundle";
        test::TempAppGroup::writeInfoPlist(dir, info);
        ::setenv("NORVIA_SDK_BUNDLE", dir.c_str(), 1);

        check(settings::sdkBundle() && settings::sdkBundle()->bundlePath() == dir, "the copy is the SDK bundle");
        for (const auto& c : cases) {
            const std::string got = setting(c.setting);
            check(got == c.expected,
                  std::string(settings::infoKey(c.setting)) + ": got \"" + got + "\", expected \"" + c.expected + "\"");
        }
        // Settings the copy leaves as built read as the defaults.
        check(setting(Setting::HtmlAdPage) == settings::defaultValue(Setting::HtmlAdPage), "untouched setting");
    }
    check.exit();
}

TEST(SettingsReader, ReadsTheBundleItIsPointedAtWithDefaultsForWhatItLacks) {
    test::ReexecutedDeathTests reexecuted;  // the child runs the test binary again
    EXPECT_EXIT(readSettingsFromAnotherBundle(), ::testing::ExitedWithCode(0), "");
}

// In a child process, as above: a bundle whose host settings are not http(s) URLs. Each such setting
// is reported once, by its key, however often it is read, and reads as "", so that nothing is asked
// of it; the others read as the bundle gives them.
[[noreturn]] void readHostSettingsThatAreNoUrls() {
    test::ChildChecks check;
    {
        test::TempAppGroup group;
        auto built = platform::Bundle::atPath(kSdkBundleDir);
        if (!built) std::_Exit(2);
        PlistDictionary info = built->infoDictionary();
        struct Case {
            Setting setting;
            std::string stored;
            bool reported;
        };
        const std::vector<Case> cases = {
            {Setting::TrackingHost, "not a url", true},
            {Setting::ConfigHost, "http://127.0.0.1:8080?x=1", true},  // a query
            {Setting::AdFeedBase, "", true},                           // empty, as CMake refuses it
            {Setting::CrashReportBase, "http://127.0.0.1:9", false},
            {Setting::ScriptHost, "HTTPS://js.example/", false},
            {Setting::PageId, "not a url either", false},  // not a host setting
        };
        for (const auto& c : cases) info[settings::infoKey(c.setting)] = PlistValue(c.stored);
        const std::string dir = group.root() + "/NorviaVaask.bundle";
        test::TempAppGroup::writeInfoPlist(dir, info);
        ::setenv("NORVIA_SDK_BUNDLE", dir.c_str(), 1);

        std::vector<std::string> lines;
        platform::console::setSink([&lines](std::string_view line) { lines.emplace_back(line); });
        for (int round = 0; round < 2; ++round)
            for (const auto& c : cases) {
                std::string expected = c.reported ? "" : c.stored;
                if (c.setting != Setting::PageId)
                    while (!expected.empty() && expected.back() == '/') expected.pop_back();
                check(setting(c.setting) == expected,
                      std::string(settings::infoKey(c.setting)) + " reads as \"" + expected + "\"");
            }
        platform::console::setSink(nullptr);
        std::vector<std::string> expected;
        for (const auto& c : cases)
            if (c.reported)
                expected.push_back(std::string("NorviaVaask setting ") + settings::infoKey(c.setting) +
                                   " is not an http(s) URL: \"" + c.stored + "\" (in " + dir +
                                   "/Info.plist); requests to it fail");
        check(lines == expected, "one line per setting that is no http(s) URL, got " + std::to_string(lines.size()));
        for (const auto& l : lines) std::fprintf(stderr, "line: %s\n", l.c_str());
    }
    check.exit();
}

TEST(SettingsReader, HostSettingsThatAreNoHttpUrlsAreReportedOnceByName) {
    test::ReexecutedDeathTests reexecuted;  // the child runs the test binary again
    EXPECT_EXIT(readHostSettingsThatAreNoUrls(), ::testing::ExitedWithCode(0), "");
}

// The run-time rule against the table of cases of the configure-time one (cmake/BaseUrlTest.cmake).
TEST(SettingsRule, AcceptsExactlyTheBaseUrlsTheConfigureCheckAccepts) {
    std::ifstream table(std::string(NORVIA_SOURCE_DIR) + "/tests/settings/BaseUrlCases.txt");
    ASSERT_TRUE(table) << "the table of cases";
    int cases = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        const bool ok = line == "ok" || line.rfind("ok ", 0) == 0;
        ASSERT_TRUE(ok || line == "refused" || line.rfind("refused ", 0) == 0) << "not a case: " << line;
        const std::string value = line.size() > (ok ? 2u : 7u) ? line.substr(ok ? 3 : 8) : "";
        EXPECT_EQ(settings::isBaseUrl(value), ok) << "\"" << value << "\"";
        ++cases;
    }
    EXPECT_GE(cases, 10);
}

}  // namespace
}  // namespace norvia
