// Set-up mistakes of a host that the SDK reports with one console line each at build(): an app bundle
// that does not name the app, and ads switched on without the publisher id. Nothing else changes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "TempAppGroup.h"
#include "core/Storage.h"
#include "core/TrackingRecords.h"

namespace norvia {
namespace {

using platform::FileManager;
using platform::PlistDictionary;
using platform::notifications::UserNotificationCenter;
using test::ConsoleCapture;
using test::TempAppGroup;

// The part of the line that all cases share. The two dots in the group name are where the missing
// identifier would stand.
const std::string kSuffix = "; records carry \"Bundle error\" and the app group is \"group..norviaVaask\"";

// The notification centre is shared by the whole process, so it is reset on both sides of a test.
// TearDown also points the main bundle back at the group's own app, away from the last case's
// folder, while group_ still exists.
class SetUpLinesTest : public ::testing::Test {
protected:
    void SetUp() override { UserNotificationCenter::current().resetForTesting(); }
    void TearDown() override {
        group_.useMainBundle(group_.appBundlePath());
        UserNotificationCenter::current().resetForTesting();
    }

    test::ManualClockScope clock_;
    TempAppGroup group_;
};

// Each case lays out a faulty bundle, makes it the main one and builds twice. The two builds
// together may print one line, while a switch to the next bundle is reported anew.
TEST_F(SetUpLinesTest, AnAppBundleWithoutIdentifierIsNamedOnceWithWhereItWasLookedFor) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> lay;  // lays out the app bundle's folder
        std::string problem;                              // {dir} stands for the folder
    };
    auto& fm = FileManager::defaultManager();
    // An ASSERT that fails inside one of these lambdas leaves the lambda only; the test goes on
    // with the case.
    const std::vector<Case> cases = {
        {"no Info.plist", [&](const std::string& dir) { ASSERT_TRUE(fm.createDirectory(dir, true)); },
         "no Info.plist in {dir} (the folder of the program, or the one set as its bundle)"},
        {"unparsable",
         [&](const std::string& dir) {
             ASSERT_TRUE(fm.createDirectory(dir, true));
             // The text is cut off inside its first tag, so the file exists but cannot be parsed,
             // which is a different problem from a missing file.
             ASSERT_TRUE(fm.writeFile(dir + "/Info.plist", "<plist", true));
         },
         "{dir}/Info.plist does not parse as a property-list dictionary"},
        {"no identifier",
         [](const std::string& dir) {
             // The property list is valid and has other content, so only the identifier is
             // lacking.
             TempAppGroup::writeInfoPlist(dir, PlistDictionary{{"CFBundleShortVersionString", "1.2"}});
         },
         "{dir}/Info.plist has no CFBundleIdentifier string"},
        {"identifier not a string",
         [](const std::string& dir) {
             // A number under the right key counts as no identifier, so the expected text is the
             // same as for a missing key.
             TempAppGroup::writeInfoPlist(dir, PlistDictionary{{"CFBundleIdentifier", 7}});
         },
         "{dir}/Info.plist has no CFBundleIdentifier string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, such as "no identifier.app" under the root, keeps an Info.plist
        // of an earlier case from being found by a later one.
        const std::string dir = group_.root() + "/" + c.name + ".app";
        c.lay(dir);
        group_.useMainBundle(dir);
        ConsoleCapture console;
        for (int i = 0; i < 2; ++i) {
            auto config = NorviaBuilder("key").push().build();
            ASSERT_NE(config, nullptr);
            // The settings of the build are stored all the same, and a new StorageManager reads
            // them back.
            EXPECT_TRUE(StorageManager().defaultStorage()->boolValue(rawValue(StorageKey::nv_push)));
        }
        std::string problem = c.problem;
        // 5 is the length of "{dir}". Each problem text has to contain the marker, because
        // replace() throws when find() returns npos.
        problem.replace(problem.find("{dir}"), 5, dir);
        EXPECT_EQ(console.lines(),
                  std::vector<std::string>{"NorviaVaask: the app's bundle has no identifier: " + problem + kSuffix});
        // The records still say so, as before.
        EXPECT_EQ(tracking::makeActivityBody(CS{1, "1", 0, "1"}).app, "Bundle error");
        EXPECT_EQ(StorageManager::suiteName(), "group..norviaVaask");
    }
}

// The line depends on two things together: ads on and no string under NorviaVaaskTrackID. A
// missing id is not mentioned while ads are off, and the number 12 is treated like a missing id.
TEST_F(SetUpLinesTest, AdsWithoutThePublisherIdAreNamedOnceAndNothingElseIsSaid) {
    struct Case {
        const char* name;
        bool tavo;
        PlistDictionary extra;  // added to the app's Info.plist
        bool reported;
    };
    const std::vector<Case> cases = {
        {"ads off", false, {}, false},
        {"ads on, publisher id present", true, {{"NorviaVaaskTrackID", "pub-1"}}, false},
        {"ads on, no publisher id", true, {}, true},
        {"ads on, publisher id not a string", true, {{"NorviaVaaskTrackID", 12}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppGroup group;  // a fresh app bundle and suite for each case
        // The entries have to be in the Info.plist before the first build, which is when the line
        // is printed.
        group.setHostInfo(c.extra);
        ConsoleCapture console;
        for (int i = 0; i < 2; ++i) {
            NorviaBuilder builder("key");
            if (c.tavo) builder.tavo();
            auto config = builder.build();
            ASSERT_NE(config, nullptr);
            // The report does not switch ads off: the configuration keeps the value that the host
            // chose.
            EXPECT_EQ(config->tavo(), c.tavo);
        }
        // Stays empty for the unreported cases, so comparing the whole list also rules out lines
        // of another kind.
        std::vector<std::string> expected;
        if (c.reported)
            expected.push_back(
                "NorviaVaask: ads are on (tavo()) but the app's Info.plist (" + group.appBundlePath() +
                "/Info.plist) has no NorviaVaaskTrackID string, the publisher id: no ad will be requested");
        EXPECT_EQ(console.lines(), expected);
    }
}

}  // namespace
}  // namespace norvia
