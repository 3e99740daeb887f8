// A host's set-up values from start-up to the first ad request, one case a child process (the SDK
// bundle is chosen, and each mistake said, once per process): an empty value counts as a missing one,
// and a host setting follows one URL rule. Each case checks the console lines that name a mistake,
// each said once, what is stored (the suite, the app in the records) and what is requested.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildChecks.h"
#include "ConsoleCapture.h"
#include "EnvScope.h"
#include "Eventually.h"
#include "LoopbackServer.h"
#include "NetworkQuiet.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaVaask/NorviaVaask.h"
#include "TempAppGroup.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "core/Storage.h"

namespace norvia {
namespace {

using platform::PlistDictionary;
using platform::PlistValue;
using test::TempAppGroup;

// The doubled dot in "group..norviaVaask" is where the identifier would stand. The suite check in
// runSetUpCase compares against the same name, so the two change together.
constexpr const char* kIdentifierLine =
    "NorviaVaask: the app's bundle has no identifier: {app}/Info.plist has no CFBundleIdentifier string; records "
    "carry \"Bundle error\" and the app group is \"group..norviaVaask\"";
constexpr const char* kPublisherLine =
    "NorviaVaask: ads are on (tavo()) but the app's Info.plist ({app}/Info.plist) has no NorviaVaaskTrackID string, "
    "the publisher id: no ad will be requested";
// {value} is the setting after its own placeholders are filled, so the line quotes the loopback
// URL and not "{server}".
constexpr const char* kConfigHostLine =
    "NorviaVaask setting NorviaConfigHost is not an http(s) URL: \"{value}\" (in {sdk}/Info.plist); requests to it "
    "fail";
constexpr const char* kAdFeedLine =
    "NorviaVaask setting NorviaAdFeedBase is not an http(s) URL: \"{value}\" (in {sdk}/Info.plist); requests to it "
    "fail";

// These are compared as whole strings with method, space and path as the server recorded them.
// kFeed ends in the value of kPub, so a new publisher id must change both.
constexpr const char* kConfig = "GET /tag/key.json";
constexpr const char* kActivity = "POST /v2/activity";
constexpr const char* kFeed = "GET /v1/display/pub-1";

struct SetUpCase {
    const char* name;
    // No value leaves the key out of the plist, while PlistValue("") writes the key with an empty
    // string. The cases need both forms to show that they end alike.
    std::optional<PlistValue> identifier;    // CFBundleIdentifier of the app (absent: no key)
    std::optional<PlistValue> publisher;     // NorviaVaaskTrackID of the app (absent: no key)
    // Each entry replaces one of the loopback hosts that runSetUpCase puts in first; a host not
    // named here keeps the loopback address. "{host}" is filled too, as the server's address
    // without its scheme.
    std::map<std::string, std::string> sdk;  // SDK bundle settings; "{server}" stands for the loopback server
    // "{value}" is filled from the last setting in sdk only, so a row that uses it should change
    // one setting.
    std::vector<std::string> lines;          // "{app}", "{sdk}", "{value}" filled in
    bool named;                              // the records name the app (else "Bundle error")
    // Both sides are sorted before they are compared, so the order within a row is free, but
    // repeats count: kActivity twice means exactly two posts.
    std::vector<std::string> requests;       // "METHOD path", sorted
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const SetUpCase& c, std::ostream* os) { *os << c.name; }

// These stand above kCases because objects in one file are initialized in order of definition, and
// the rows copy them.
const PlistValue kId("com.example.host");
const PlistValue kPub("pub-1");

// The first row is the baseline and each other row changes one value. A refused configuration host
// loses only kConfig, and a refused feed base only kFeed; the remaining requests must still
// arrive. A path is accepted: "{server}/base/" leads to "/base/tag/key.json", with one slash at
// the join.
const SetUpCase kCases[] = {
    {"all_set", kId, kPub, {}, {}, true, {kConfig, kActivity, kActivity, kFeed}},
    {"empty_identifier", PlistValue(""), kPub, {}, {kIdentifierLine}, false, {kConfig, kActivity, kActivity, kFeed}},
    {"no_identifier", std::nullopt, kPub, {}, {kIdentifierLine}, false, {kConfig, kActivity, kActivity, kFeed}},
    {"empty_publisher_id", kId, PlistValue(""), {}, {kPublisherLine}, true, {kConfig, kActivity, kActivity}},
    {"no_publisher_id", kId, std::nullopt, {}, {kPublisherLine}, true, {kConfig, kActivity, kActivity}},
    {"empty_config_host",
     kId,
     kPub,
     {{"NorviaConfigHost", ""}},
     {kConfigHostLine},
     true,
     {kActivity, kActivity, kFeed}},
    {"config_host_with_a_query",
     kId,
     kPub,
     {{"NorviaConfigHost", "{server}/?x=1"}},
     {kConfigHostLine},
     true,
     {kActivity, kActivity, kFeed}},
    {"config_host_with_user_info",
     kId,
     kPub,
     {{"NorviaConfigHost", "http://user@{host}"}},
     {kConfigHostLine},
     true,
     {kActivity, kActivity, kFeed}},
    {"config_host_with_port_99999",
     kId,
     kPub,
     {{"NorviaConfigHost", "http://127.0.0.1:99999"}},
     {kConfigHostLine},
     true,
     {kActivity, kActivity, kFeed}},
    {"config_host_with_a_path",
     kId,
     kPub,
     {{"NorviaConfigHost", "{server}/base/"}},
     {},
     true,
     {"GET /base/tag/key.json", kActivity, kActivity, kFeed}},
    {"ad_feed_base_with_a_fragment",
     kId,
     kPub,
     {{"NorviaAdFeedBase", "{server}#top"}},
     {kAdFeedLine},
     true,
     {kConfig, kActivity, kActivity}},
};

// The search resumes after the inserted value, so a value that contains its own placeholder cannot
// loop forever. Names must not be empty, since an empty one would match at every position.
std::string filled(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values)
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    return text;
}

// The child: lays out the app's and the SDK's bundles, builds the configuration twice (each mistake is
// said once however often), starts up, asks for an ad once start-up has ended, and checks.
[[noreturn]] void runSetUpCase(const SetUpCase& c) {
    test::ChildChecks check;
    {
        // Held by pointer so that the end of the block can destroy the server first and then the
        // directories, while the console capture and the environment variable are still in place.
        auto group = std::make_unique<TempAppGroup>();
        auto server = std::make_unique<test::LoopbackServer>();
        server->on("GET", "*", test::LoopbackReply::json(200, R"({"push_config":{"prompts":[]}})"));
        server->on("POST", "/v2/activity", test::LoopbackReply::text(201, "created"));
        const std::string base = server->baseURL();
        const std::map<std::string, std::string> places = {{"{server}", base},
                                                           {"{host}", base.substr(base.find("://") + 3)}};

        PlistDictionary app{{"CFBundleShortVersionString", "1.0"}, {"CFBundleName", "Host"}};
        if (c.identifier) app["CFBundleIdentifier"] = *c.identifier;
        if (c.publisher) app["NorviaVaaskTrackID"] = *c.publisher;
        TempAppGroup::writeInfoPlist(group->appBundlePath(), app);
        group->useMainBundle(group->appBundlePath());

        auto built = platform::Bundle::atPath(std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle");
        if (!built) std::_Exit(2);
        // Starts from the built bundle's settings and points all three hosts at the loopback
        // server; the case's own settings are written afterwards and win.
        PlistDictionary info = built->infoDictionary();
        for (const char* key : {"NorviaTrackingHost", "NorviaConfigHost", "NorviaAdFeedBase"})
            info[key] = PlistValue(base);
        std::string value;
        for (const auto& [key, text] : c.sdk) info[key] = PlistValue(value = filled(text, places));
        const std::string sdkBundle = group->root() + "/NorviaVaask.bundle";
        TempAppGroup::writeInfoPlist(sdkBundle, info);
        // Must be set before the first build() below, as the bundle is chosen once per process.
        test::EnvScope sdkBundleVariable("NORVIA_SDK_BUNDLE", sdkBundle);

        test::ConsoleCapture console;
        // The result is dropped on purpose: a mistake said on each build would appear twice in the
        // captured lines and fail the comparison with the single expected one.
        NorviaBuilder("key").tavo().build();
        NorviaVaask::initialize(NorviaBuilder("key").tavo().build());
        check(test::eventually([&] {
                  return console.contains("Open sent successfully") &&
                         console.contains("Notification service is not enabled");
              }),
              "start-up ends: " + console.text());
        NorviaState::norviaRequest()->loadAd({390, 844, 320, 50}, "Mobile_Banner", [](auto, auto) {});
        // Waiting here lets a late request be counted, and makes a request missing from the list
        // mean that it was not sent.
        check(test::waitForNetworkQuiet(), "the network goes quiet");

        // rfind with position 0 tests for a prefix, so progress lines such as "Open sent
        // successfully" are left out.
        std::vector<std::string> lines;
        for (const auto& line : console.lines())
            if (line.rfind("NorviaVaask", 0) == 0) lines.push_back(line);
        std::vector<std::string> expected;
        for (const auto& line : c.lines)
            expected.push_back(
                filled(line, {{"{app}", group->appBundlePath()}, {"{sdk}", sdkBundle}, {"{value}", value}}));
        // Sorted but not made unique, so the order of the lines is free while a repeated line
        // still fails.
        std::sort(lines.begin(), lines.end());
        std::sort(expected.begin(), expected.end());
        check(lines == expected, "the set-up lines, each once: " + console.text());

        const std::string named = c.named ? "com.example.host" : "Bundle error";
        check(StorageManager::suiteName() == (c.named ? "group.com.example.host.norviaVaask" : "group..norviaVaask"),
              "the suite: " + StorageManager::suiteName());
        std::vector<std::string> requests;
        for (const auto& r : server->requests()) {
            requests.push_back(r.method + " " + r.path);
            if (r.method != "POST") continue;
            // With exceptions off, a body that is not JSON parses to a discarded value;
            // is_object() is then false and the lookup of "app" is skipped.
            const auto body = nlohmann::json::parse(r.body, nullptr, false);
            check(body.is_object() && body["app"] == named, "the record's app: " + r.body);
        }
        std::sort(requests.begin(), requests.end());
        std::vector<std::string> expectedRequests = c.requests;
        std::sort(expectedRequests.begin(), expectedRequests.end());
        std::string seen;
        for (const auto& r : requests) seen += "\n  " + r;
        check(requests == expectedRequests, "the requests:" + seen);
        server.reset();
        group.reset();
    }
    // Does not return, so the block above has to close first for its locals to be destroyed.
    check.exit();
}

class SetUpCases : public ::testing::TestWithParam<SetUpCase> {};

// The guard has to be alive when EXPECT_EXIT starts the child. A failed check shows here only as
// an exit code other than 0.
TEST_P(SetUpCases, NameEachMistakeOnceAndStoreAndRequestWhatTheyShould) {
    test::ReexecutedDeathTests reexecuted;
    EXPECT_EXIT(runSetUpCase(GetParam()), ::testing::ExitedWithCode(0), "");
}

// The row's name becomes the end of the test's name, as in "/all_set", so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Host, SetUpCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvia
