/*
 * Checks how a bundle is found and read, using real folders and property lists on disk.
 * TempAppGroup supplies a host app whose bundle serves as the main one while the group lives, and
 * tests add further bundles below its root. Lookups by identifier go through process-wide state,
 * namely registered bundles and the NORVIA_SDK_BUNDLE variable, so each test undoes what it sets
 * before expecting the default again. Reading is tested for XML and binary files, broken folders
 * and resource names that try to leave the bundle.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "EnvScope.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "TempAppGroup.h"

using norvia::platform::Bundle;
using norvia::platform::FileManager;
using norvia::platform::PlistDictionary;
using norvia::platform::PlistStringArray;
using norvia::platform::PlistValue;
using norvia::test::EnvScope;
using norvia::test::TempAppGroup;

namespace {

// The copy made by the build. Lookups without any setting are expected to end here, so the path
// has to match the build's output folder.
const std::string kSdkBundleDir = std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle";

// Turns an XML property list into its binary form with libplist. Text that does not parse leaves
// node null and gives an empty string.
std::string toBinaryPlist(const std::string& xml) {
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
    char* bin = nullptr;
    uint32_t len = 0;
    if (node) plist_to_bin(node, &bin, &len);
    // The length is passed along because binary data may contain zero bytes, at which a plain C
    // string would end. The copy is made before the buffer is freed.
    std::string out = bin ? std::string(bin, len) : std::string();
    plist_to_bin_free(bin);
    plist_free(node);
    return out;
}

}  // namespace

TEST(Bundle, MainIsTheBundleTheHostSetOrTheExecutableFolder) {
    {
        // The inner scope ends the group's life, and with it the main bundle setting, which the
        // second half needs to be empty.
        TempAppGroup group("com.example.host");
        auto main = Bundle::main();
        EXPECT_EQ(main->bundlePath(), group.appBundlePath());
        EXPECT_EQ(main->bundleIdentifier(), "com.example.host");
        EXPECT_EQ(main->pathExtension(), "app");

        std::string ext = group.makeExtension("NotificationService");
        // The trailing slash must not show up in bundlePath, or the comparison with ext would
        // fail.
        group.useMainBundle(ext + "/");
        EXPECT_EQ(Bundle::main()->bundlePath(), ext);
        EXPECT_EQ(Bundle::main()->pathExtension(), "appex");
        EXPECT_EQ(Bundle::main()->bundleIdentifier(), "com.example.host.NotificationService");
    }
    // Without a setting: the executable's folder, which holds no Info.plist here.
    ASSERT_TRUE(Bundle::mainBundlePathSetting().empty());
    auto exe = norvia::platform::ProcessInfo::processInfo().executablePath();
    auto main = Bundle::main();
    ASSERT_NE(main, nullptr);
    // Everything before the last slash is the folder. main still returns a bundle without an
    // Info.plist, whereas atPath returns null for such a folder.
    EXPECT_EQ(main->bundlePath(), exe.substr(0, exe.rfind('/')));
    EXPECT_FALSE(main->bundleIdentifier());
}

TEST(Bundle, ReadsXmlAndBinaryInfoPlistsAndSkipsForeignTypes) {
    TempAppGroup group;
    auto& fm = FileManager::defaultManager();
    const std::string xmlDir = group.root() + "/X.bundle";
    ASSERT_TRUE(fm.createDirectory(xmlDir, true));
    // Covers the value types that are kept (string, integer, boolean, list of strings) and two
    // that are not: raw data and a list of dictionaries. The last two are left out without making
    // the file unreadable.
    ASSERT_TRUE(fm.writeFile(xmlDir + "/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>com.example.xml</string>"
                             "<key>Count</key><integer>-3</integer><key>On</key><true/>"
                             "<key>Blob</key><data>AAEC</data>"
                             "<key>Types</key><array><dict><key>a</key><string>b</string></dict></array>"
                             "<key>Names</key><array><string>x</string></array>"
                             "</dict></plist>",
                             true));
    auto x = Bundle::atPath(xmlDir);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->bundleIdentifier(), "com.example.xml");
    EXPECT_EQ(x->objectForInfoDictionaryKey("Count"), PlistValue(-3));
    EXPECT_EQ(x->objectForInfoDictionaryKey("On"), PlistValue(true));
    EXPECT_EQ(x->objectForInfoDictionaryKey("Names"), PlistValue(PlistStringArray{"x"}));
    EXPECT_FALSE(x->objectForInfoDictionaryKey("Blob"));
    EXPECT_FALSE(x->objectForInfoDictionaryKey("Types"));
    EXPECT_FALSE(x->stringForInfoKey("Count"));  // not a string

    // The same kind of file in binary form.
    const std::string binDir = group.root() + "/B.bundle";
    ASSERT_TRUE(fm.createDirectory(binDir, true));
    ASSERT_TRUE(fm.writeFile(binDir + "/Info.plist", toBinaryPlist(*fm.contentsOfFile(xmlDir + "/Info.plist")), true));
    auto b = Bundle::atPath(binDir);
    ASSERT_NE(b, nullptr);
    // Comparing the whole dictionaries shows that the binary form skips the same foreign values,
    // not only that it keeps the same good ones.
    EXPECT_EQ(b->infoDictionary(), x->infoDictionary());

    // The same folder is tried twice, first without the file and then with an unreadable one,
    // before a folder that does not exist. All three give null, not an empty bundle.
    const std::string bad = group.root() + "/Bad.bundle";
    ASSERT_TRUE(fm.createDirectory(bad, true));
    EXPECT_EQ(Bundle::atPath(bad), nullptr);  // no Info.plist
    ASSERT_TRUE(fm.writeFile(bad + "/Info.plist", "not a plist", true));
    EXPECT_EQ(Bundle::atPath(bad), nullptr);
    EXPECT_EQ(Bundle::atPath(group.root() + "/missing"), nullptr);
}

TEST(Bundle, WithIdentifierFindsRegisteredMainAndSdkBundles) {
    TempAppGroup group;
    auto sdk = Bundle::atPath(kSdkBundleDir);
    ASSERT_NE(sdk, nullptr) << kSdkBundleDir;
    ASSERT_TRUE(sdk->bundleIdentifier());
    // Taken from the built bundle, so the test does not depend on a particular identifier.
    const std::string sdkId = *sdk->bundleIdentifier();

    // The SDK's bundle beside the executable and libraries.
    auto found = Bundle::withIdentifier(sdkId);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->bundlePath(), kSdkBundleDir);
    EXPECT_EQ(found->stringForInfoKey("CFBundleShortVersionString"),
              sdk->stringForInfoKey("CFBundleShortVersionString"));

    EXPECT_EQ(Bundle::withIdentifier("com.example.host")->bundlePath(), group.appBundlePath());
    EXPECT_EQ(Bundle::withIdentifier("com.example.nowhere"), nullptr);

    // NORVIA_SDK_BUNDLE points at another copy of the SDK bundle, which then wins.
    const std::string other = group.root() + "/Other.bundle";
    // This copy shares the SDK's identifier, so only its path or the extra NorviaTrackingHost key
    // can tell which one was found.
    TempAppGroup::writeInfoPlist(
        other, PlistDictionary{{"CFBundleIdentifier", sdkId}, {"NorviaTrackingHost", "http://127.0.0.1:1"}});
    {
        // The variable is set only within this block. The lookup after it finds the built bundle
        // again, so an earlier answer must not be remembered.
        EnvScope env("NORVIA_SDK_BUNDLE", other);
        EXPECT_EQ(Bundle::withIdentifier(sdkId)->stringForInfoKey("NorviaTrackingHost"), "http://127.0.0.1:1");
    }
    EXPECT_EQ(Bundle::withIdentifier(sdkId)->bundlePath(), kSdkBundleDir);

    // A registered bundle is found first, until it is unregistered.
    Bundle::registerBundle(other);
    EXPECT_EQ(Bundle::withIdentifier(sdkId)->bundlePath(), other);
    // Registration lasts until it is undone, and left in place it would also win in later lookups
    // of this identifier.
    Bundle::unregisterBundle(other);
    EXPECT_EQ(Bundle::withIdentifier(sdkId)->bundlePath(), kSdkBundleDir);
}

// NORVIA_SDK_BUNDLE naming no bundle is said once per value, and the lookup goes on as without it.
TEST(Bundle, SdkBundleSettingThatNamesNoBundleIsReportedOnce) {
    TempAppGroup group;
    auto sdk = Bundle::atPath(kSdkBundleDir);
    ASSERT_NE(sdk, nullptr) << kSdkBundleDir;
    const std::string sdkId = *sdk->bundleIdentifier();
    auto& fm = norvia::platform::FileManager::defaultManager();
    const std::string empty = group.root() + "/Empty.bundle";
    const std::string broken = group.root() + "/Broken.bundle";
    ASSERT_TRUE(fm.createDirectory(empty, true));
    ASSERT_TRUE(fm.createDirectory(broken, true));
    ASSERT_TRUE(fm.writeFile(broken + "/Info.plist", "not a plist", true));
    struct Case {
        std::string dir;
        std::string why;
    };
    // One row for each way a folder can fail to be a bundle, with the reason the message must give
    // in brackets.
    const std::vector<Case> cases = {
        {group.root() + "/Missing.bundle", "no such folder"},
        {empty, "it holds no Info.plist"},
        {broken, broken + "/Info.plist does not parse as a property-list dictionary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        // A new capture for each row, so the lines compared below belong to this folder alone.
        norvia::test::ConsoleCapture console;
        EnvScope env("NORVIA_SDK_BUNDLE", c.dir);
        // Both lookups must fall back to the built bundle, but only the first may write a line.
        for (int i = 0; i < 2; ++i) {
            auto found = Bundle::withIdentifier(sdkId);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->bundlePath(), kSdkBundleDir);
        }
        // Comparing the full list proves that the line came exactly once. Since every row uses a
        // different folder, it also shows that an earlier report does not silence a new value.
        EXPECT_EQ(console.lines(),
                  std::vector<std::string>{"NORVIA_SDK_BUNDLE is \"" + c.dir + "\" but that is no bundle (" + c.why +
                                           "): the SDK bundle is looked for beside the program and "
                                           "the libraries instead"});
    }
}

TEST(Bundle, PathForResourceStaysInsideTheBundle) {
    TempAppGroup group;
    auto& fm = FileManager::defaultManager();
    ASSERT_TRUE(fm.writeFile(group.appBundlePath() + "/logo.png", "png", true));
    // Lies outside the app bundle, as the target for the name that climbs out with "../" below.
    ASSERT_TRUE(fm.writeFile(group.root() + "/secret.txt", "s", true));
    auto main = Bundle::main();
    EXPECT_EQ(main->pathForResource("logo", "png"), group.appBundlePath() + "/logo.png");
    // An empty type adds no dot, so the extension may just as well be part of the name.
    EXPECT_EQ(main->pathForResource("logo.png", ""), group.appBundlePath() + "/logo.png");
    EXPECT_FALSE(main->pathForResource("logo", "jpg"));
    EXPECT_FALSE(main->pathForResource("../secret", "txt"));
    // A bare ".." is refused as well, even without a file name after it, and an empty name gives
    // nothing even when a type is supplied.
    EXPECT_FALSE(main->pathForResource("..", ""));
    EXPECT_FALSE(main->pathForResource("", "png"));
}
