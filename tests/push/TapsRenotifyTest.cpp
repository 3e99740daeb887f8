// Re-notification of the last campaign after a tap: which taps re-notify, the stored flag and
// endpoint that gate it, the "uniq" notification one second later (several messages: the carousel;
// one message: its buttons and image, or plain), and a tap on the re-post.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NetworkQuiet.h"
#include "RefusingPort.h"
#include "TapsFixture.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "model/CampaignRecords.h"
#include "model/Codec.h"
#include "push/NotificationBuilder.h"
#include "push/PushTaps.h"

namespace norvia {
namespace {

using platform::notifications::DefaultActionIdentifier;
using platform::notifications::DismissActionIdentifier;
using platform::notifications::NotificationSound;
using platform::notifications::UserNotificationCenterDelegate;
using test::LoopbackReply;
using test::NotificationRequest;
using test::UserInfo;
using test::UserNotificationCenter;

class TapsRenotifyTest : public test::TapsFixture {
protected:
    void SetUp() override {
        TapsFixture::SetUp();
        server_.on("GET", "/imp", LoopbackReply::empty(200));
        server_.on("GET", "/conv", LoopbackReply::empty(200));
        server_.on("GET", "/img.png", LoopbackReply::text(200, png_, "image/png"));
        storeCampaign(true, server_.url("/camp?id=3"));
    }

    static void storeCampaign(std::optional<bool> flag, std::optional<std::string> endpoint) {
        StorageManager storage;
        auto& suite = *storage.defaultStorage();
        suite.removeObject(rawValue(StorageKey::nv_tavo));
        suite.removeObject(rawValue(StorageKey::nv_eEndpoint));
        if (flag) storage.set(*flag, StorageKey::nv_tavo);
        if (endpoint) storage.set(*endpoint, StorageKey::nv_eEndpoint);
        storage.sync();
    }
    void serve(const UserInfo& campaign) { server_.on("GET", "/camp", LoopbackReply::json(200, campaign.dump())); }

    static UserInfo message(UserInfo o, const char* title = "Deal") {
        UserInfo p = {{"o", std::move(o)}};
        if (title) p["t"] = title;
        return p;
    }
    UserInfo oneMessage(const std::optional<std::string>& image) const {
        UserInfo o = {{"body", "Half price today"},
                      {"actions", {{{"action", "a"}, {"title", "Open"}, {"url", "myapp://deal/3"}}}},
                      {"data", {{"url", "https://click.example/3"}, {"t", {server_.url("/conv")}}}}};
        if (image) o["image"] = *image;
        UserInfo m = message(o);
        m["i"] = {server_.url("/imp")};
        return {{"p", {m}}};
    }

    static void tap(const std::string& id, const std::string& action) {
        NorviaVaask::pushTrackOpen(true, response(id, action), nullptr);
    }

    // The "uniq" request once the center holds it as pending (the fetch and any download done).
    std::optional<NotificationRequest> awaitPending() {
        std::optional<NotificationRequest> found;
        platform::dispatch::RunLoop::main().runUntil(
            [&] {
                for (auto& r : UserNotificationCenter::current().pendingRequests())
                    if (r.identifier == "uniq") found = r;
                return found.has_value();
            },
            20);
        return found;
    }
    static bool delivered(const std::string& id) {
        for (const auto& n : UserNotificationCenter::current().deliveredNotifications())
            if (n.request.identifier == id) return true;
        return false;
    }
    // No request beyond `n` arrives once the network is quiet.
    void expectRequestsStay(size_t n) {
        ASSERT_TRUE(test::waitForNetworkQuiet());
        EXPECT_EQ(server_.requests().size(), n);
    }
};

// "yes" (exactly) and the default tap re-notify; "Yes", other buttons and the dismissal do not. Each
// tap is followed by a "yes" tap, so the count of fetches tells whether the tap before it fetched.
TEST_F(TapsRenotifyTest, WhichTapsReNotify) {
    serve({{"p", UserInfo::array()}});  // nothing to post: only the fetch counts here
    const struct {
        const char* action;
        bool renotifies;
    } cases[] = {{"yes", true},
                 {"Yes", false},
                 {"YES", false},
                 {DefaultActionIdentifier, true},
                 {DismissActionIdentifier, false},
                 {"Open", false},
                 {"", false}};
    size_t fetches = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        tap("n-1", c.action);
        tap("n-1", "yes");
        fetches += (c.renotifies ? 2 : 1);
        ASSERT_TRUE(server_.waitForRequests(fetches));
        expectRequestsStay(fetches);
        EXPECT_EQ(requestsTo("/camp"), fetches);
    }
    EXPECT_EQ(server_.requests().back().queryValue("ver"), std::optional<std::string>("2.0.0"));
    EXPECT_TRUE(UserNotificationCenter::current().addedRequests().empty());
}

// Without the campaign flag on, or without a stored endpoint, nothing is fetched; the push switch
// off skips the tap altogether.
TEST_F(TapsRenotifyTest, FlagOffOrNoEndpointMakesNoRequest) {
    const struct {
        const char* name;
        std::optional<bool> flag;
        std::optional<std::string> endpoint;
        bool pushOn;
    } cases[] = {{"flag off", false, server_.url("/camp"), true},
                 {"flag absent", std::nullopt, server_.url("/camp"), true},
                 {"no endpoint", true, std::nullopt, true},
                 {"push off", true, server_.url("/camp"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeCampaign(c.flag, c.endpoint);
        setPushSwitch(c.pushOn);
        tap("n-1", DefaultActionIdentifier);
        PushTaps::renotify(NotificationRequest("n-1", test::NotificationContent{}));
        if (!c.pushOn) {
            ASSERT_TRUE(server_.waitForRequests(1));
        }
        expectRequestsStay(c.pushOn ? 0 : 1);  // the direct call still re-notifies with the push switch off
        server_.clearRequests();
    }
}

// One message with an image: its buttons (under the re-post's own identifier), the image, no sound
// and no user info; posted under "uniq" and delivered after one second on the clock, not before. A
// default tap on an ordinary push re-notifies the campaign an earlier campaign push left stored.
TEST_F(TapsRenotifyTest, OneMessageIsDeliveredAfterOneSecond) {
    serve(oneMessage(server_.url("/img.png")));
    tap("ordinary-push", DefaultActionIdentifier);
    const auto pending = awaitPending();
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->trigger);
    EXPECT_EQ(pending->trigger->timeInterval, 1.0);
    EXPECT_FALSE(pending->trigger->repeats);
    EXPECT_TRUE(test::waitForLines(console_, "Download Started"));

    const auto& content = pending->content;
    EXPECT_EQ(content.title, "Deal");
    EXPECT_EQ(content.body, "Half price today");
    EXPECT_EQ(content.attachments.size(), 1u);
    EXPECT_FALSE(content.sound);
    EXPECT_EQ(content.userInfo, UserInfo::object());
    EXPECT_EQ(content.categoryIdentifier, "Norvia_categ_uniq");
    const auto categories = UserNotificationCenter::current().notificationCategories();
    ASSERT_EQ(categories.size(), 1u);
    EXPECT_EQ(categories.begin()->identifier, "Norvia_categ_uniq");
    ASSERT_TRUE(server_.waitForRequests(3));  // fetch, image, impression
    EXPECT_EQ(requestsTo("/imp"), 1u);

    StorageManager storage;
    EXPECT_EQ(storage.getUrlsFromStorage(),
              (UrlTable{{"uniq", {{"Open", "myapp://deal/3"}, {DefaultActionIdentifier, "https://click.example/3"}}}}));
    EXPECT_EQ(storage.getCoversionsFromStorage(), (StringListMap{{"uniq", {server_.url("/conv")}}}));

    clock_->advance(0.99);
    EXPECT_FALSE(delivered("uniq"));
    clock_->advance(0.01);
    EXPECT_TRUE(delivered("uniq"));
}

// Several messages whose first has "cl" 1 and an image: a carousel posted without downloading the
// image. It keeps the carousel's category, gets no category of its own, carries the campaign for the
// content extension and the first message's sound.
TEST_F(TapsRenotifyTest, CarouselWithClIsPostedWithoutItsImage) {
    UserInfo first = message({{"body", "First"},
                              {"cl", 1},
                              {"sound", "chime"},
                              {"image", server_.url("/img.png")},
                              {"actions", {{{"action", "a"}, {"title", "Buy"}, {"url", "https://buy.example/"}}}},
                              {"data", {{"url", "myapp://carousel"}, {"t", {server_.url("/conv")}}}}},
                             nullptr);
    const UserInfo campaign = {{"p", {first, message({{"body", "Second"}})}}};
    serve(campaign);
    // An earlier re-post left entries under "uniq": they belong to the notification this one replaces.
    StorageManager storage;
    storage.set(UrlTable{{"uniq", {{DefaultActionIdentifier, "https://stale.example/"}}}}, StorageKey::nv_url);

    tap("n-1", "yes");
    const auto pending = awaitPending();
    ASSERT_TRUE(pending);
    const auto& content = pending->content;
    EXPECT_EQ(content.categoryIdentifier, "nv_contentExt");
    EXPECT_EQ(content.title, "No title");
    EXPECT_EQ(content.body, "First");
    EXPECT_TRUE(content.attachments.empty());
    EXPECT_EQ(content.sound, NotificationSound::named("chime.wav"));
    EXPECT_EQ(model::decodeValue<PCampaignObject>(content.userInfo), model::decodeValue<PCampaignObject>(campaign));
    EXPECT_TRUE(UserNotificationCenter::current().notificationCategories().empty());
    EXPECT_EQ(requestsTo("/img.png"), 0u);
    EXPECT_FALSE(console_.contains("Download Started"));
    EXPECT_EQ(storage.getUrlsFromStorage(), (UrlTable{{"uniq", {{DefaultActionIdentifier, "myapp://carousel"}}}}));
    EXPECT_EQ(storage.getCoversionsFromStorage(), (StringListMap{{"uniq", {server_.url("/conv")}}}));
    clock_->advance(1.0);
    EXPECT_TRUE(delivered("uniq"));
}

// One message without a usable image is posted plain: title, body, buttons and trackers, no
// attachment and no download.
TEST_F(TapsRenotifyTest, OneMessageWithoutAUsableImageIsPostedPlain) {
    const std::optional<std::string> images[] = {std::nullopt, "ftp://x.example/a.png", server_.url("/img.gif"),
                                                 "/img.png"};
    for (const auto& image : images) {
        SCOPED_TRACE(image.value_or("(none)"));
        UserNotificationCenter::current().resetForTesting();
        server_.clearRequests();
        serve(oneMessage(image));
        tap("n-1", DefaultActionIdentifier);
        const auto pending = awaitPending();
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->content.title, "Deal");
        EXPECT_EQ(pending->content.body, "Half price today");
        EXPECT_TRUE(pending->content.attachments.empty());
        EXPECT_EQ(pending->content.categoryIdentifier, "Norvia_categ_uniq");
        ASSERT_TRUE(server_.waitForRequests(2));  // fetch, impression
        expectRequestsStay(2);
        EXPECT_EQ(requestsTo("/img.gif"), 0u);
    }
}

// Nothing is posted without a campaign, with an empty list, an image text that is no URL or a
// failed download; only the last two print.
TEST_F(TapsRenotifyTest, FailuresPostNothing) {
    test::RefusingPort refusing;
    const struct {
        const char* name;
        LoopbackReply reply;
        const char* line;
    } cases[] = {
        {"server error", LoopbackReply::json(500, "{}"), nullptr},
        {"undecodable", LoopbackReply::json(200, "{\"p\": 7}"), nullptr},
        {"empty list", LoopbackReply::json(200, "{\"p\": []}"), nullptr},
        {"image text is no URL", LoopbackReply::json(200, oneMessage("http://bad host/a.png").dump()),
         "URL is not valid"},
        {"download fails", LoopbackReply::json(200, oneMessage(refusing.url("/a.png")).dump()),
         "Image can't be downloaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.on("GET", "/camp", c.reply);
        const size_t before = requestsTo("/camp");
        tap("n-1", DefaultActionIdentifier);
        if (c.line) {
            ASSERT_TRUE(test::waitForLines(console_, c.line));
        } else {
            ASSERT_TRUE(platform::dispatch::RunLoop::main().runUntil([&] { return requestsTo("/camp") > before; }));
        }
        ASSERT_TRUE(test::waitForNetworkQuiet());  // the reply has been decoded
        EXPECT_TRUE(UserNotificationCenter::current().addedRequests().empty());
    }
}

// The app forwards the center's responses to the SDK, as a host does.
class ForwardingCenterDelegate : public UserNotificationCenterDelegate {
public:
    void didReceive(const test::NotificationResponse& response, std::function<void()> completion) override {
        NorviaVaask::pushTrackOpen(false, response, [this](std::optional<std::string> url) { urls.push_back(url); });
        completion();
    }
    std::vector<std::optional<std::string>> urls;  // main queue only
};

// A tap on the re-posted notification finds what the re-post stored under its own identifier: its
// button's URL and its conversion trackers. The tap comes through the center's response driver.
TEST_F(TapsRenotifyTest, ATapOnTheRepostFindsItsButtonsAndTrackers) {
    serve(oneMessage(std::nullopt));
    auto forwarding = std::make_shared<ForwardingCenterDelegate>();
    auto& center = UserNotificationCenter::current();
    center.setDelegate(forwarding);

    tap("campaign-push", DefaultActionIdentifier);
    ASSERT_TRUE(awaitPending());
    clock_->advance(1.0);
    ASSERT_TRUE(delivered("uniq"));
    ASSERT_TRUE(server_.waitForRequests(2));  // fetch, impression
    server_.clearRequests();

    ASSERT_TRUE(center.respond("uniq", "Open"));
    ASSERT_TRUE(platform::dispatch::RunLoop::main().runUntil([&] { return !forwarding->urls.empty(); }));
    EXPECT_EQ(forwarding->urls, (std::vector<std::optional<std::string>>{"myapp://deal/3"}));
    ASSERT_TRUE(server_.waitForRequests(1));
    EXPECT_EQ(server_.requests()[0].path, "/conv");
    StorageManager storage;
    EXPECT_EQ(storage.getUrlsFromStorage(), UrlTable{});
    EXPECT_EQ(storage.getCoversionsFromStorage(), StringListMap{});
    expectRequestsStay(1);  // "Open" does not re-notify
}

// The re-post keeps its stored entries while it is built (its fetch and image download), while it
// waits for its second as a pending request, and once it is shown, whatever pushes arrive and
// prune meanwhile.
TEST_F(TapsRenotifyTest, PushesArrivingMeanwhileKeepTheRepostsEntries) {
    test::HeldReply held;
    server_.on("GET", "/slow.png", held.handler(LoopbackReply::text(200, png_, "image/png")));
    serve(oneMessage(server_.url("/slow.png")));
    const auto pruneAndCheck = [&](const char* id) {
        NorviaPush::cleanOldData(NotificationRequest(id, test::NotificationContent{}));
        test::PushFixture::centerBarrier();
        return StorageManager().getUrlsFromStorage().value_or(UrlTable{}).contains("uniq");
    };

    tap("tapped", DefaultActionIdentifier);
    ASSERT_TRUE(platform::dispatch::RunLoop::main().runUntil([&] { return requestsTo("/slow.png") == 1; }, 20));
    EXPECT_TRUE(pruneAndCheck("p-1")) << "while built";
    held.release();
    ASSERT_TRUE(awaitPending());
    EXPECT_TRUE(pruneAndCheck("p-2")) << "while pending";
    clock_->advance(1.0);
    ASSERT_TRUE(platform::dispatch::RunLoop::main().runUntil([] { return delivered("uniq"); }, 20));
    EXPECT_TRUE(pruneAndCheck("p-3")) << "once shown";
}

}  // namespace
}  // namespace norvia
