// Campaign pushes: the fetch of the campaign named by the push, a carousel for the content
// extension (several messages) or one ordinary notification (one message) with tag replacement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PushFixture.h"
#include "model/CampaignRecords.h"
#include "model/Codec.h"
#include "push/ContentExtension.h"

namespace norvia {
namespace {

using platform::notifications::NotificationSound;
using test::LoopbackReply;
using test::UserInfo;
using test::UserNotificationCenter;

class CampaignNotificationTest : public test::PushFixture {
protected:
    // A campaign push naming /camp on the loopback server, with a view tracker.
    UserInfo campaignPush(const std::string& campaign) const {
        return payload({{"title", "push title"},
                        {"tavo", true},
                        {"e", server_.url("/" + campaign + "?id=7")},
                        {"v", server_.url("/view")}});
    }
    void serveCampaign(const std::string& campaign, const UserInfo& reply) {
        server_.on("GET", "/" + campaign, LoopbackReply::json(200, reply.dump()));
    }
    UserInfo twoMessages(const std::string& imagePath) const {
        const auto action = UserInfo{{"action", "a"}, {"title", "Open"}, {"url", "https://x.example/"}};
        return {{"p",
                 {{{"i", {server_.url("/imp1")}},
                   {"o",
                    {{"body", "first body"},
                     {"sound", "chime"},
                     {"tag", "sale"},
                     {"actions", {action}},
                     {"image", server_.url(imagePath)},
                     {"data", {{"url", "https://click.example/"}, {"t", {"https://conv.example/"}}}}}},
                   {"t", "First \\ud83d"}},
                  {{"o", {{"body", "second body"}}}, {"t", "Second"}}}},
                {"t", {"x"}}};
    }
};

TEST_F(CampaignNotificationTest, TwoMessagesMakeACarousel) {
    server_.on("GET", "/img.png", LoopbackReply::text(200, png_, "image/png"));
    server_.on("GET", "/view", LoopbackReply::empty(200));
    server_.on("GET", "/imp1", LoopbackReply::empty(200));
    const UserInfo reply = twoMessages("/img.png");
    serveCampaign("camp", reply);

    auto r = receive(campaignPush("camp"), "car-1");
    ASSERT_TRUE(r.handled.waitPumpingMain(1));
    const auto content = r.handled.calls()[0];
    EXPECT_EQ(content.categoryIdentifier, "nv_contentExt");
    EXPECT_EQ(content.sound, NotificationSound::named("chime.wav"));
    EXPECT_EQ(content.title, "First \\ud83d");  // verbatim
    EXPECT_EQ(content.body, "first body");
    EXPECT_EQ(content.attachments.size(), 1u);
    EXPECT_EQ(model::decodeValue<PCampaignObject>(content.userInfo), model::decodeValue<PCampaignObject>(reply));
    ASSERT_TRUE(server_.waitForRequests(4));
    EXPECT_EQ(requestsTo("/view"), 1u);
    EXPECT_EQ(requestsTo("/imp1"), 1u);
    // The tracker and the fetch travel on connections of their own: no order between them here.
    for (const auto& request : server_.requests()) {
        if (request.path == "/camp") {
            EXPECT_EQ(request.queryValue("ver"), std::optional<std::string>("2.0.0"));
        }
    }

    StorageManager storage;
    EXPECT_TRUE(storage.getBool(StorageKey::nv_tavo));
    EXPECT_EQ(storage.getE(), std::optional<std::string>(server_.url("/camp?id=7")));
    // No buttons and no tag handling for a carousel; the first message's conversions are kept.
    EXPECT_TRUE(UserNotificationCenter::current().notificationCategories().empty());
    EXPECT_FALSE(storage.getTagsFromStorage(StorageKey::nv_tags));
    EXPECT_EQ(storage.getCoversionsFromStorage()->at("car-1"), std::vector<std::string>{"https://conv.example/"});
    // The content extension reads both messages back from what was delivered.
    const auto record = ContentExtension::getNotificationContent(test::NotificationRequest("car-1", content));
    ASSERT_TRUE(record);
    ASSERT_EQ(record->notification.size(), 2u);
    EXPECT_EQ(record->notification[0].notifId(), std::optional<std::string>("car-1"));
}

// The expiry during the carousel's image download delivers a best attempt the content extension
// can already show: its category and the campaign are in place.
TEST_F(CampaignNotificationTest, ACarouselCaughtByTheExpiryCarriesItsCampaign) {
    test::HeldReply held;
    server_.on("GET", "/slow.png", held.handler(LoopbackReply::text(200, png_, "image/png")));
    const UserInfo reply = twoMessages("/slow.png");
    serveCampaign("camp", reply);

    auto r = receive(campaignPush("camp"), "car-2");
    ASSERT_TRUE(test::waitForLines(console_, "Download Started"));
    const auto delivered = expire(r);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->categoryIdentifier, "nv_contentExt");
    EXPECT_EQ(model::decodeValue<PCampaignObject>(delivered->userInfo), model::decodeValue<PCampaignObject>(reply));
    held.release();
    ASSERT_TRUE(r.settle());
    EXPECT_EQ(r.handled.count(), 0u);
}

// A campaign reply that comes after the expiry delivered the best attempt changes nothing: no tag
// replacement, no category, no stored URLs, no image download.
TEST_F(CampaignNotificationTest, AReplyAfterTheExpiryChangesNothing) {
    test::HeldReply held;
    const UserInfo o = {{"body", "late"},
                        {"tag", "sale"},
                        {"actions", {{{"action", "a"}, {"title", "Open"}, {"url", "https://x.example/"}}}},
                        {"image", server_.url("/img.png")},
                        {"data", {{"url", "https://click.example/"}, {"t", {"https://conv.example/"}}}}};
    server_.on("GET", "/late", held.handler(LoopbackReply::json(200, UserInfo{{"p", {{{"o", o}}}}}.dump())));
    server_.on("GET", "/img.png", LoopbackReply::text(200, png_, "image/png"));
    auto& center = UserNotificationCenter::current();
    center.add(test::NotificationRequest("earlier", test::NotificationContent{}));
    const StringListMap tags = {{"sale", {"earlier"}}};
    StorageManager().set(tags, StorageKey::nv_tags);

    auto r = receive(payload({{"title", "T"}, {"e", server_.url("/late?id=1")}}), "late-1");
    ASSERT_TRUE(server_.waitForRequests(1));
    ASSERT_TRUE(expire(r));
    held.release();
    ASSERT_TRUE(r.settle());

    EXPECT_EQ(r.handled.count(), 0u);
    EXPECT_EQ(requestsTo("/img.png"), 0u);
    ASSERT_EQ(center.deliveredNotifications().size(), 1u);
    EXPECT_EQ(center.deliveredNotifications()[0].request.identifier, "earlier");
    StorageManager storage;
    EXPECT_EQ(storage.getTagsFromStorage(StorageKey::nv_tags), tags);
    EXPECT_TRUE(center.notificationCategories().empty());
    EXPECT_FALSE(storage.getUrlsFromStorage().value_or(UrlTable{}).contains("late-1"));
    EXPECT_FALSE(storage.getCoversionsFromStorage().value_or(StringListMap{}).contains("late-1"));
}

// One message: its own buttons, its image, no user info change; a tag replaces the notification
// delivered earlier under it, and "nv_tags" keeps only the newest identifier.
TEST_F(CampaignNotificationTest, OneMessageReplacesTheEarlierNotificationOfItsTag) {
    server_.on("GET", "/img.png", LoopbackReply::text(200, png_, "image/png"));
    server_.on("*", "*", LoopbackReply::empty(200));
    const auto single = [&](const char* tag) {
        UserInfo o = {{"body", "only body"},
                      {"actions", {{{"action", "a"}, {"title", "Open"}, {"url", "https://x.example/"}}}},
                      {"image", server_.url("/img.png")}};
        if (tag) o["tag"] = tag;
        return UserInfo{{"p", {{{"o", o}}}}};
    };
    serveCampaign("tagged", single("sale"));
    serveCampaign("untagged", single(nullptr));
    auto& center = UserNotificationCenter::current();

    auto first = receive(campaignPush("tagged"), "one-1");
    ASSERT_TRUE(first.handled.waitPumpingMain(1));
    const auto content = first.handled.calls()[0];
    EXPECT_EQ(content.categoryIdentifier, "Norvia_categ_one-1");
    EXPECT_EQ(content.title, "No title");
    EXPECT_EQ(content.body, "only body");
    EXPECT_EQ(content.sound, NotificationSound::named("system.caf"));  // as the system took it
    EXPECT_EQ(content.attachments.size(), 1u);
    EXPECT_EQ(content.userInfo, campaignPush("tagged"));
    center.add(test::NotificationRequest("one-1", content));  // shown
    center.add(test::NotificationRequest("unrelated", test::NotificationContent{}));

    auto second = receive(campaignPush("tagged"), "one-2");
    ASSERT_TRUE(second.handled.waitPumpingMain(1));
    std::vector<std::string> delivered;
    for (const auto& n : center.deliveredNotifications()) delivered.push_back(n.request.identifier);
    EXPECT_EQ(delivered, std::vector<std::string>{"unrelated"});
    EXPECT_EQ(StorageManager().getTagsFromStorage(StorageKey::nv_tags), (StringListMap{{"sale", {"one-2"}}}));

    // Without a tag "nv_tags" stays as it is.
    auto third = receive(campaignPush("untagged"), "one-3");
    ASSERT_TRUE(third.handled.waitPumpingMain(1));
    EXPECT_EQ(StorageManager().getTagsFromStorage(StorageKey::nv_tags), (StringListMap{{"sale", {"one-2"}}}));
    EXPECT_EQ(center.deliveredNotifications().size(), 1u);
}

}  // namespace
}  // namespace norvia
