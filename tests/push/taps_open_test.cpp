// Taps on notifications: the stored conversion trackers, the URL stored for the tapped action
// (handed back or opened), the completion, and what the tables hold afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TapsFixture.h"
#include "core/Storage.h"
#include "push/PushTaps.h"

namespace norvia {
namespace {

using platform::notifications::DefaultActionIdentifier;
using test::LoopbackReply;

enum class Urls { noTable, noEntry, entryWithoutAction, url };

struct Case {
    const char* name;
    bool pushOn;
    bool open;
    Urls urls;
    const char* url;   // stored for "Open" (Urls::url)
    bool conversions;  // "nv_t" present, with two trackers for the tapped notification
    // expected
    std::vector<std::optional<std::string>> completions;
    std::vector<std::string> opened;
    std::vector<std::string> handled;
    size_t trackers;
};

class TapsOpenTest : public test::TapsFixture {
protected:
    static constexpr const char* kId = "n-1";
    static constexpr const char* kOther = "n-other";

    void store(const Case& c) {
        StorageManager storage;
        if (c.conversions)
            storage.set(StringListMap{{kId, {server_.url("/conv1"), server_.url("/conv2")}}, {kOther, {"x"}}},
                        StorageKey::nv_t);
        UrlTable urls{{kOther, {{"Open", "https://other.example/"}}}};
        if (c.urls == Urls::entryWithoutAction) urls[kId] = {{"Buy", "https://buy.example/"}};
        if (c.urls == Urls::url) urls[kId] = {{"Open", c.url}, {DefaultActionIdentifier, "https://click.example/"}};
        if (c.urls != Urls::noTable) storage.set(urls, StorageKey::nv_url);
        storage.sync();
    }
};

TEST_F(TapsOpenTest, TapOnAButtonTable) {
    const std::string https = "https://shop.example/item?id=7";
    const Case cases[] = {
        {"push off", false, true, Urls::url, "https://shop.example/item?id=7", true, {}, {}, {}, 0},
        {"handed back", true, false, Urls::url, "https://shop.example/item?id=7", true, {https}, {}, {}, 2},
        {"custom scheme handed back", true, false, Urls::url, "myapp://item/7", false, {"myapp://item/7"}, {}, {}, 0},
        {"https opened", true, true, Urls::url, "https://shop.example/item?id=7", true, {}, {https}, {}, 2},
        {"http opened", true, true, Urls::url, "http://shop.example/", false, {}, {"http://shop.example/"}, {}, 0},
        {"upper-case scheme to the host",
         true,
         true,
         Urls::url,
         "HTTPS://shop.example/",
         false,
         {},
         {},
         {"HTTPS://shop.example/"},
         0},
        {"custom scheme to the host", true, true, Urls::url, "myapp://item/7", true, {}, {}, {"myapp://item/7"}, 2},
        {"unparsable text opens nothing", true, true, Urls::url, "not a url", false, {}, {}, {}, 0},
        {"empty text opens nothing", true, true, Urls::url, "", false, {}, {}, {}, 0},
        {"no URL table", true, true, Urls::noTable, "", true, {}, {}, {}, 2},
        {"no entry for the notification", true, false, Urls::noEntry, "", false, {}, {}, {}, 0},
        {"entry without the action", true, false, Urls::entryWithoutAction, "", true, {std::nullopt}, {}, {}, 2},
        {"entry without the action, open", true, true, Urls::entryWithoutAction, "", false, {std::nullopt}, {}, {}, 0},
    };
    server_.on("GET", "*", LoopbackReply::empty(200));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setPushSwitch(c.pushOn);
        StorageManager storage;
        storage.defaultStorage()->removeObject(rawValue(StorageKey::nv_url));
        storage.defaultStorage()->removeObject(rawValue(StorageKey::nv_t));
        store(c);
        const auto urlsBefore = storage.getUrlsFromStorage();
        const auto conversionsBefore = storage.getCoversionsFromStorage();
        const size_t requestsBefore = server_.requests().size();
        const auto handledBefore = delegate_->handled().size();
        platform::ui::Application::shared().clearOpenedURLs();

        test::CompletionWaiter<std::optional<std::string>> completion;
        NorviaVaask::pushTrackOpen(c.open, response(kId, "Open"),
                                   [h = completion.handle()](std::optional<std::string> url) { h.record(url); });

        // Everything but the trackers happened on this thread before the call returned.
        EXPECT_TRUE(completion.dropped());
        EXPECT_EQ(completion.calls(), c.completions);
        EXPECT_EQ(opened(), c.opened);
        const auto handled = delegate_->handled();
        EXPECT_EQ(std::vector<std::string>(handled.begin() + static_cast<long>(handledBefore), handled.end()),
                  c.handled);

        ASSERT_TRUE(server_.waitForRequests(requestsBefore + c.trackers));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // no tracker beyond those
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), requestsBefore + c.trackers);
        std::vector<std::string> paths;
        for (size_t i = requestsBefore; i < requests.size(); ++i) paths.push_back(requests[i].path);
        std::sort(paths.begin(), paths.end());
        if (c.trackers) {
            EXPECT_EQ(paths, (std::vector<std::string>{"/conv1", "/conv2"}));
        }

        // The tapped notification's entries are gone, the others stay; absent tables stay absent.
        const auto urlsAfter = storage.getUrlsFromStorage();
        const auto conversionsAfter = storage.getCoversionsFromStorage();
        if (!c.pushOn) {
            EXPECT_EQ(urlsAfter, urlsBefore);
            EXPECT_EQ(conversionsAfter, conversionsBefore);
            continue;
        }
        if (urlsBefore) {
            auto expected = *urlsBefore;
            expected.erase(kId);
            EXPECT_EQ(urlsAfter, expected);
        } else {
            EXPECT_FALSE(urlsAfter);
        }
        if (conversionsBefore) {
            EXPECT_EQ(conversionsAfter, (StringListMap{{kOther, {"x"}}}));
        } else {
            EXPECT_FALSE(conversionsAfter);
        }
    }
}

// The conversion table is printed as one line when present; a tap with no tables prints nothing.
TEST_F(TapsOpenTest, ConversionTableIsPrintedAsOneLine) {
    StorageManager storage;
    storage.set(StringListMap{{"n-9", {"not a url", ""}}}, StorageKey::nv_t);
    NorviaVaask::pushTrackOpen(true, response("n-9", "Open"), nullptr);
    const auto lines = console_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("n-9"), std::string::npos);
    EXPECT_NE(lines[0].find("not a url"), std::string::npos);
    // Tracker texts that are no URL are skipped, and the entry is consumed anyway.
    EXPECT_EQ(storage.getCoversionsFromStorage(), StringListMap{});

    NorviaVaask::pushTrackOpen(true, response("n-9", "Open"), nullptr);
    EXPECT_EQ(console_.lines().size(), 2u);  // the (now empty) table is still present
    storage.defaultStorage()->removeObject(rawValue(StorageKey::nv_t));
    NorviaVaask::pushTrackOpen(true, response("n-9", "Open"), nullptr);
    EXPECT_EQ(console_.lines().size(), 2u);
}

// A second tap on the same notification finds nothing: the first one consumed its entries.
TEST_F(TapsOpenTest, ASecondTapFindsNothing) {
    StorageManager storage;
    storage.set(UrlTable{{"n-2", {{"Open", "myapp://a"}}}}, StorageKey::nv_url);
    test::CompletionWaiter<std::optional<std::string>> first, second;
    NorviaVaask::pushTrackOpen(false, response("n-2", "Open"),
                               [h = first.handle()](std::optional<std::string> url) { h.record(url); });
    NorviaVaask::pushTrackOpen(false, response("n-2", "Open"),
                               [h = second.handle()](std::optional<std::string> url) { h.record(url); });
    EXPECT_EQ(first.calls(), (std::vector<std::optional<std::string>>{"myapp://a"}));
    EXPECT_TRUE(second.dropped());
    EXPECT_EQ(second.count(), 0u);
    EXPECT_EQ(storage.getUrlsFromStorage(), UrlTable{});
}

// Removing an entry: absent tables stay absent, the rest of a table stays, a table of another kind
// is left as it is.
TEST_F(TapsOpenTest, RemovalKeepsTheRestOfTheTable) {
    StorageManager storage;
    PushTaps::deletePreviousUrlsWith("a");
    PushTaps::deletePreviousConversionsWith("a");
    EXPECT_FALSE(storage.defaultStorage()->object("nv_url"));
    EXPECT_FALSE(storage.defaultStorage()->object("nv_t"));

    storage.set(UrlTable{{"a", {{"x", "y"}}}, {"b", {{"x", "z"}}}}, StorageKey::nv_url);
    storage.set(std::string("not a table"), StorageKey::nv_t);
    PushTaps::deletePreviousUrlsWith("a");
    PushTaps::deletePreviousUrlsWith("missing");
    PushTaps::deletePreviousConversionsWith("a");
    EXPECT_EQ(storage.getUrlsFromStorage(), (UrlTable{{"b", {{"x", "z"}}}}));
    EXPECT_EQ(storage.getStringFromStorage(StorageKey::nv_t), std::optional<std::string>("not a table"));
}

// openDeepOrUrl on its own: a web URL is opened and then its conversion fired; any other scheme goes
// to the host and fires nothing; without a delegate nothing happens.
TEST_F(TapsOpenTest, OpenDeepOrUrlFiresTheConversionOnlyForWebURLs) {
    server_.on("GET", "/conv", LoopbackReply::empty(200));
    PushTaps::openDeepOrUrl(*platform::URL::make("myapp://deal"), server_.url("/conv"));
    PushTaps::openDeepOrUrl(*platform::URL::make("Http://shop.example/"), server_.url("/conv"));
    PushTaps::openDeepOrUrl(*platform::URL::make("https://shop.example/"), server_.url("/conv"));
    EXPECT_EQ(opened(), std::vector<std::string>{"https://shop.example/"});
    EXPECT_EQ(delegate_->handled(), (std::vector<std::string>{"myapp://deal", "Http://shop.example/"}));
    ASSERT_TRUE(server_.waitForRequests(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(requestsTo("/conv"), 1u);

    delegate_.reset();  // the SDK holds it weakly
    PushTaps::openDeepOrUrl(*platform::URL::make("myapp://deal"), std::nullopt);
    EXPECT_EQ(opened().size(), 1u);
}

}  // namespace
}  // namespace norvia
