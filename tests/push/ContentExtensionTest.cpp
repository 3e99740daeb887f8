// The content extension's support calls: the delivered notification's messages as host records,
// and the preferred size of the extension's view.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "ConsoleLines.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"

namespace norvia::test {
namespace {

using platform::notifications::Notification;
using platform::notifications::NotificationContent;
using platform::notifications::NotificationRequest;
using platform::notifications::UserInfo;

// Small builders put together a payload, which is wrapped in a notification and handed to the two
// support calls. One decodes the user info, as a plain push or as a campaign, into records or
// nothing; the other gives a size from the screen width and the first message, even where decoding
// fails. Captured console output shows which failures print a line and which stay silent.
Notification delivered(const UserInfo& userInfo, const std::string& id = "req-1") {
    NotificationContent content;
    content.userInfo = userInfo;
    return Notification{NotificationRequest(id, content), 0};
}

// An empty vector still writes p, as an empty array, so campaign({}) is a campaign with no
// messages and not a payload of neither shape.
UserInfo campaign(std::vector<UserInfo> messages) { return UserInfo{{"p", messages}}; }

// Without a value the el key is left out, not set to null, so the case of a first message without
// el really lacks it.
UserInfo message(const std::string& title, std::optional<int> el) {
    UserInfo o = {{"body", title + " body"}};
    if (el) o["el"] = *el;
    return UserInfo{{"t", title}, {"o", o}, {"i", {"http://127.0.0.1:1/imp"}}};
}

class ContentExtensionTest : public ::testing::Test {
protected:
    // The main screen is shared by the whole process: resetting on both sides keeps a width set in
    // one test from changing the sizes in another.
    void SetUp() override { platform::ui::Screen::main().resetForTesting(); }
    void TearDown() override { platform::ui::Screen::main().resetForTesting(); }
    ConsoleCapture console_;
};

TEST_F(ContentExtensionTest, RecordsAndSizeByShape) {
    struct Case {
        const char* name;
        UserInfo userInfo;
        std::optional<std::size_t> records;  // absent: nothing comes back
        double height;                       // on the default 390-point screen
    };
    // Only the first message's el counts: 3 gives the fixed height 120, while a 3 in second place
    // leaves 312, which is 390 * 0.8. Zero records and no value differ: an empty campaign decodes,
    // a payload of neither shape does not.
    const Case cases[] = {
        {"plain push with a title", {{"aps", {{"alert", {{"title", "Hi"}}}}}}, 1, 312},
        {"campaign, first el 3", campaign({message("A", 3), message("B", 1), message("C", 0)}), 3, 120},
        {"campaign, first el 2", campaign({message("A", 2), message("B", 3)}), 2, 312},
        {"campaign, first without el", campaign({message("A", std::nullopt), message("B", 3)}), 2, 312},
        {"campaign without messages", campaign({}), 0, 312},
        {"neither shape", {{"something", "else"}}, std::nullopt, 312},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto content = NorviaVaask::getNotificationContent(delivered(c.userInfo).request);
        // Fatal on purpose: content is dereferenced below whenever records are expected.
        ASSERT_EQ(content.has_value(), c.records.has_value());
        if (c.records) {
            EXPECT_EQ(content->notification.size(), *c.records);
        }
        const auto size = NorviaVaask::getPreferedContentSize(delivered(c.userInfo));
        EXPECT_DOUBLE_EQ(size.width, 390);
        EXPECT_DOUBLE_EQ(size.height, c.height);
    }
}

TEST_F(ContentExtensionTest, RecordsCarryTheRequestIdentifierAndMessagesInOrder) {
    auto plain = NorviaVaask::getNotificationContent(
        delivered({{"aps", {{"alert", {{"title", "Only a title"}}}}}}, "plain-7").request);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->notification.size(), 1u);
    // The identifier comes from the request, not the payload, so all records of a campaign share
    // it.
    EXPECT_EQ(plain->notification[0].notifId(), "plain-7");
    EXPECT_EQ(plain->notification[0].title(), "Only a title");
    EXPECT_FALSE(plain->notification[0].body().has_value());

    auto multi =
        NorviaVaask::getNotificationContent(delivered(campaign({message("A", 3), message("B", 1)}), "camp-2").request);
    ASSERT_TRUE(multi);
    ASSERT_EQ(multi->notification.size(), 2u);
    EXPECT_EQ(multi->notification[0].title(), "A");
    EXPECT_EQ(multi->notification[1].title(), "B");
    EXPECT_EQ(multi->notification[1].body(), "B body");
    EXPECT_EQ(multi->notification[1].el(), 1);
    EXPECT_EQ(multi->notification[1].notifId(), "camp-2");
}

TEST_F(ContentExtensionTest, SizeFollowsTheScreenWidth) {
    // A narrower screen tells the two rules apart: the compact height stays 120, the standard one
    // follows the width, 320 * 0.8 = 256.
    platform::ui::Screen::main().setBounds(platform::ui::Rect(0, 0, 320, 568));
    auto compact = NorviaVaask::getPreferedContentSize(delivered(campaign({message("A", 3)})));
    EXPECT_DOUBLE_EQ(compact.width, 320);
    EXPECT_DOUBLE_EQ(compact.height, 120);
    auto standard = NorviaVaask::getPreferedContentSize(delivered(campaign({message("A", 0)})));
    EXPECT_DOUBLE_EQ(standard.height, 256);
}

// One line names both decoding errors, and decoding prints nothing of its own (an alert of the
// wrong type would otherwise print its own failure line).
TEST_F(ContentExtensionTest, NeitherShapePrintsOneLineWithBothErrors) {
    const UserInfo wrongAlert = {{"aps", {{"alert", 42}}}};
    EXPECT_FALSE(NorviaVaask::getNotificationContent(delivered(wrongAlert).request));
    const auto lines = console_.lines();
    ASSERT_EQ(lines.size(), 1u) << console_.text();
    // rfind from position 0 finds the text only at the very start, so this is a prefix check.
    EXPECT_EQ(lines[0].rfind("Push Object failed ", 0), 0u);
    const auto campaignAt = lines[0].find(" Push Campaign object failed ");
    // Must stop the test: substr throws when given npos as its start. The position splits the
    // line, so each error is looked for in its own half.
    ASSERT_NE(campaignAt, std::string::npos);
    // The push error names "alert", the campaign error the missing "p".
    EXPECT_NE(lines[0].substr(0, campaignAt).find("alert"), std::string::npos);
    EXPECT_NE(lines[0].substr(campaignAt).find("\"p\""), std::string::npos);
}

TEST_F(ContentExtensionTest, UserInfoWithoutAJsonFormPrintsOnlyForBadText) {
    // The alert alone would decode; a NaN elsewhere in the user info is enough to refuse the
    // whole, as JSON has no form for it. This comes first, while the console is still empty, so
    // the later count belongs to the bad text alone.
    UserInfo nan = {{"aps", {{"alert", {{"title", "T"}}}}}};
    nan["x"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(NorviaVaask::getNotificationContent(delivered(nan).request));
    EXPECT_TRUE(console_.lines().empty()) << console_.text();

    // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte, so the title is not
    // valid text.
    const UserInfo badText = {{"aps", {{"alert", {{"title", "bad \xC3\x28 text"}}}}}};
    EXPECT_FALSE(NorviaVaask::getNotificationContent(delivered(badText).request));
    EXPECT_EQ(countLinesStartingWith(console_, "JSON serialization failed "), 1u);
    EXPECT_EQ(console_.lines().size(), 1u) << console_.text();
    EXPECT_DOUBLE_EQ(NorviaVaask::getPreferedContentSize(delivered(badText)).height, 312);
}

}  // namespace
}  // namespace norvia::test
