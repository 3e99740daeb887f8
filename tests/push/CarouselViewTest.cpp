// The carousel view: paging, impression trackers per position, the layouts, colours, the actions
// and the conversion, and the carousel category below system version 12.
#include <gtest/gtest.h>

#include <thread>

#include "CarouselFixture.h"
#include "NetworkQuiet.h"
#include "util/HexColor.h"

namespace norvia::test {
namespace {

using platform::ui::Rect;

// Tests build messages, show them as one notification in the controller's view, then tap buttons
// or send actions and read back positions, labels, frames and colours. Requests are counted on a
// loopback server, opened URLs come from the context and repeated notifications from renotified_.
// Two tests let the network go quiet before counting, since a zero taken earlier would prove
// nothing. A second fixture lowers the system version, where showing the view also works on the
// notification center's categories.
class CarouselViewTest : public CarouselFixture {};

TEST_F(CarouselViewTest, PagingWrapsAroundBothWays) {
    // taps and positions run in step: positions[i] is the position after taps[i], so both need the
    // same length. For "LLR" with three messages the view goes 0 -> 2 -> 1 -> 2.
    struct Case {
        const char* name;
        int messages;
        std::string taps;  // R: right, L: left
        std::vector<int> positions;
    };
    const Case cases[] = {
        {"two, right twice", 2, "RR", {1, 0}},       {"two, left from the first", 2, "L", {1}},
        {"three, right round", 3, "RRR", {1, 2, 0}}, {"three, left then right", 3, "LLR", {2, 1, 2}},
        {"one message stays", 1, "RL", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UserInfo> messages;
        for (int i = 0; i < c.messages; ++i) messages.push_back(message("M" + std::to_string(i)));
        auto view = show(notification(messages));
        ASSERT_TRUE(view);
        for (size_t i = 0; i < c.taps.size(); ++i) {
            if (c.taps[i] == 'R') view->rightButtonTapped();
            else view->leftButtonTapped();
            EXPECT_EQ(view->position(), c.positions[i]);
            EXPECT_EQ(view->titleLabel()->text(), "M" + std::to_string(c.positions[i]));
            EXPECT_EQ(view->subtitleLabel()->text(), "M" + std::to_string(c.positions[i]) + " body");
        }
    }
}

// 0 -> 1 -> 0 -> 1: the second message's trackers go out once each, the first's never (they went
// out with the notification).
TEST_F(CarouselViewTest, ImpressionTrackersOncePerPositionNeverForTheFirst) {
    server_.on("GET", "*", LoopbackReply::empty(204));
    auto view = show(notification({message("A", {}, {server_.url("/imp/a")}),
                                   message("B", {}, {server_.url("/imp/b1"), server_.url("/imp/b2")}),
                                   message("C", {}, {server_.url("/imp/c")})}));
    ASSERT_TRUE(view);
    view->rightButtonTapped();
    view->leftButtonTapped();
    view->rightButtonTapped();
    view->layoutIfNeeded();
    settle();
    ASSERT_TRUE(server_.waitForRequests(2));
    // Position 0 counts as covered although its tracker is not sent from here; going back to it
    // and on to 1 again adds no second entry.
    EXPECT_EQ(view->positionsCovered(), (std::vector<int>{0, 1}));
    // Later shows of the same positions add nothing; the third message is not shown.
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_EQ(requestsTo("/imp/b1"), 1u);
    EXPECT_EQ(requestsTo("/imp/b2"), 1u);
    EXPECT_EQ(requestsTo("/imp/a"), 0u);
    EXPECT_EQ(requestsTo("/imp/c"), 0u);
    EXPECT_EQ(server_.requestCount(), 2u);
}

// Frames in points inside the 390 x 312 view. The side margins of 10 leave 390 - 2 * 10 = 370 for
// labels and image, and in each layout the lowest element ends at 302.
TEST_F(CarouselViewTest, FramesPerLayout) {
    struct Case {
        std::optional<int> el;
        Rect title, subtitle, image;  // title and subtitle labels are 16 and 14 points high
    };
    // Traced downwards: for 0, title 5 to 21, subtitle 26 to 40, image 45 to 302, with gaps of 5.
    // For 1 the image lies between the labels with gaps of 10, from 36 to 278. For 2 it comes
    // first, 5 to 262, with the title from 267 and the subtitle from 288.
    const Case cases[] = {
        {std::nullopt, {10, 5, 370, 16}, {10, 26, 370, 14}, {10, 45, 370, 257}},
        {0, {10, 5, 370, 16}, {10, 26, 370, 14}, {10, 45, 370, 257}},
        {1, {10, 10, 370, 16}, {10, 288, 370, 14}, {10, 36, 370, 242}},
        {2, {10, 267, 370, 16}, {10, 288, 370, 14}, {10, 5, 370, 257}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.el ? std::to_string(*c.el) : "absent");
        UserInfo o = {{"body", "Body"}};
        if (c.el) o["el"] = *c.el;
        auto view = show(notification({message("Title", o), message("Next")}));
        ASSERT_TRUE(view);
        view->layoutIfNeeded();
        EXPECT_EQ(view->titleLabel()->frame(), c.title);
        EXPECT_EQ(view->subtitleLabel()->frame(), c.subtitle);
        EXPECT_EQ(view->imageView()->frame(), c.image);
        // The buttons: arrows 40 x 40 at the sides, centred on the image; conversion over everything.
        const double arrowY = c.image.y + c.image.height / 2 - 20;
        // For el 0, arrowY is 45 + 128.5 - 20 = 153.5; the right arrow starts at 390 - 10 - 40 =
        // 340.
        EXPECT_EQ(view->leftButton()->frame(), Rect(10, arrowY, 40, 40));
        EXPECT_EQ(view->rightButton()->frame(), Rect(340, arrowY, 40, 40));
        EXPECT_EQ(view->conversionButton()->frame(), Rect(0, 0, 390, 312));
        EXPECT_EQ(view->titleLabel()->textAlignment(), platform::ui::TextAlignment::left);
    }
}

TEST_F(CarouselViewTest, OtherLayoutsLeaveLabelsAndImageToTheHost) {
    // Values above and below 0 to 2, the ones with a layout of their own. A constraint left on a
    // label here could conflict with the host's placement.
    for (int el : {3, 7, -1}) {
        SCOPED_TRACE(el);
        auto view = show(notification({message("Title", {{"el", el}}), message("Next")}));
        ASSERT_TRUE(view);
        EXPECT_TRUE(view->titleLabel()->constraintsAffecting().empty());
        EXPECT_TRUE(view->subtitleLabel()->constraintsAffecting().empty());
        // Only the arrows' centres refer to the image view.
        for (const auto& c : view->imageView()->constraintsAffecting())
            EXPECT_EQ(c->secondAttribute(), platform::ui::LayoutAttribute::centerY);
    }
}

TEST_F(CarouselViewTest, ColoursFromTheFirstMessage) {
    using platform::ui::Color;
    struct Case {
        const char* name;
        UserInfo o;
        Color title, subtitle;
    };
    // tc colours the title and dc the subtitle, and each falls back to "#0" by itself, as the last
    // case shows. Three digits are doubled: 00F is read as 0000FF, blue.
    const Case cases[] = {
        {"both absent: #0", UserInfo::object(), colorFromHexString("#0"), colorFromHexString("#0")},
        {"six digits", {{"tc", "FF0000"}, {"dc", "00FF00"}}, Color(1, 0, 0, 1), Color(0, 1, 0, 1)},
        {"three digits and absent", {{"tc", "00F"}}, Color(0, 0, 1, 1), colorFromHexString("#0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto view = show(notification({message("T", c.o), message("U", {{"tc", "FFFFFF"}})}));
        ASSERT_TRUE(view);
        EXPECT_EQ(view->titleLabel()->textColor(), c.title);
        EXPECT_EQ(view->subtitleLabel()->textColor(), c.subtitle);
    }
    // Pins down the fallback itself: the cases above compare against the same function and would
    // pass whatever it gave for "#0".
    EXPECT_EQ(colorFromHexString("#0"), Color::blackColor());
}

TEST_F(CarouselViewTest, ConversionSendsTrackerOpensThroughTheContextAndRenotifies) {
    server_.on("GET", "*", LoopbackReply::empty(204));
    const std::string landing = server_.url("/landing?x=1");
    auto view = show(notification(
        {message("A"),
         message("B", {{"data", {{"url", landing}, {"t", {server_.url("/conv/1"), server_.url("/conv/2")}}}}})}));
    ASSERT_TRUE(view);
    view->conversionTapped();  // the first message has no conversion: nothing at all
    EXPECT_TRUE(context_->openedURLs().empty());
    EXPECT_TRUE(renotified_.empty());

    view->rightButtonTapped();
    EXPECT_TRUE(platform::ui::tap(view->conversionButton()));
    ASSERT_TRUE(server_.waitForRequests(1));
    ASSERT_TRUE(test::waitForNetworkQuiet());
    // One tap sends only the first entry of t; the landing URL then reaches the context with its
    // query intact.
    EXPECT_EQ(requestsTo("/conv/1"), 1u);
    EXPECT_EQ(requestsTo("/conv/2"), 0u);
    EXPECT_EQ(context_->openedURLs(), std::vector<std::string>{landing});
    EXPECT_EQ(renotified_, std::vector<std::string>{"carousel-1"});
}

TEST_F(CarouselViewTest, ConversionWithoutTrackersDoesNothing) {
    // Both ways of having no trackers: t missing and t empty. A url alone is not enough, it is not
    // even opened.
    for (const UserInfo& data : {UserInfo{{"url", "https://example.com/a"}},
                                 UserInfo{{"url", "https://example.com/a"}, {"t", UserInfo::array()}}}) {
        auto view = show(notification({message("A", {{"data", data}})}));
        ASSERT_TRUE(view);
        view->conversionTapped();
    }
    EXPECT_TRUE(context_->openedURLs().empty());
    EXPECT_TRUE(renotified_.empty());
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(CarouselViewTest, ActionsByExactIdentifier) {
    server_.on("GET", "*", LoopbackReply::empty(204));
    auto view =
        show(notification({message("A", {{"data", {{"url", "https://example.com/a"}, {"t", {server_.url("/conv")}}}}}),
                           message("B"), message("C")}));
    ASSERT_TRUE(view);
    // The response carries a notification without messages, yet paging still runs over A, B and C:
    // the view pages through the messages it was made with.
    auto respond = [&](const std::string& action) {
        view->handleNotificationAction(NotificationResponse{notification({}), action});
        return view->position();
    };
    // Matching is by case: "Next" and "Open" are button titles in the category below version 12,
    // not identifiers, and change nothing here.
    EXPECT_EQ(respond("Next"), 0);
    EXPECT_EQ(respond("NEXT"), 0);
    EXPECT_EQ(respond("Prev"), 0);
    EXPECT_EQ(respond("Open"), 0);
    EXPECT_TRUE(renotified_.empty());
    EXPECT_EQ(respond("next"), 1);
    EXPECT_EQ(view->titleLabel()->text(), "B");
    EXPECT_EQ(respond("prev"), 0);
    // prev at 0 wraps to the last of three messages, 2, and next leads back to 0. The view has to
    // be on A for "open", as A alone has conversion data.
    EXPECT_EQ(respond("prev"), 2);
    EXPECT_EQ(respond("next"), 0);
    respond("open");
    EXPECT_EQ(renotified_.size(), 1u);
    EXPECT_EQ(context_->openedURLs(), std::vector<std::string>{"https://example.com/a"});
}

TEST_F(CarouselViewTest, OneMessageHidesArrowsButKeepsTheConversionButton) {
    auto view = show(notification({message("Only")}));
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->leftButton()->isHidden());
    EXPECT_TRUE(view->rightButton()->isHidden());
    EXPECT_EQ(view->conversionButton()->superview(), view);
    EXPECT_FALSE(view->conversionButton()->isHidden());

    auto two = show(notification({message("A"), message("B")}));
    EXPECT_FALSE(two->leftButton()->isHidden());
    EXPECT_FALSE(two->rightButton()->isHidden());
}

TEST_F(CarouselViewTest, FillsTheControllerViewOrFails) {
    auto host = controller_->view();
    // A view that is there beforehand: showing the carousel must remove it, which leaves the
    // carousel as the only subview.
    host->addSubview(std::make_shared<platform::ui::View>());
    auto view = show(notification({message("A"), message("B")}));
    ASSERT_TRUE(view);
    ASSERT_EQ(host->subviews().size(), 1u);
    EXPECT_EQ(host->subviews()[0], view);
    EXPECT_EQ(view->frame(), Rect(0, 0, 390, 312));

    // No messages: no view, and the controller's view is left as it was.
    for (const UserInfo& userInfo : {UserInfo{{"p", UserInfo::array()}}, UserInfo{{"other", 1}}}) {
        // An empty p and a missing p both make nothing. The one subview counted afterwards is the
        // carousel from above, so a failed make must not clear the host.
        NotificationContent content;
        content.userInfo = userInfo;
        EXPECT_FALSE(NorviaNotificationView::make(Notification{NotificationRequest("x", content), 0}, controller_));
        EXPECT_EQ(host->subviews().size(), 1u);
    }
}

// The same fixture on system version 11.4. The version is set before a view is shown, because
// showing is what registers the category.
class CarouselCategoryTest : public CarouselFixture {
protected:
    void SetUp() override {
        CarouselFixture::SetUp();
        platform::ui::Device::current().setSystemVersion("11.4");
    }
    static platform::notifications::NotificationCategory category(const std::string& id, const std::string& action) {
        return {id, {{action, action, platform::notifications::NotificationActionOptions::none}}, {}, {}};
    }
};

// Below 12 the carousel's category takes the place of an older one of its name; the host's own
// categories stay. No buttons are added: the actions page instead.
TEST_F(CarouselCategoryTest, ReplacesOnlyTheCarouselCategory) {
    auto& center = UserNotificationCenter::current();
    // Starts with one category of the host's and an older one under the carousel's identifier. Two
    // must remain after showing; a third would mean the old one stayed beside the new.
    center.setNotificationCategories({category("host.reply", "reply"), category("nv_contentExt", "old")});
    auto view = show(notification({message("A"), message("B")}));
    ASSERT_TRUE(view);
    const auto categories = center.notificationCategories();
    ASSERT_EQ(categories.size(), 2u);
    EXPECT_TRUE(categories.count(category("host.reply", "reply")));
    using platform::notifications::NotificationActionOptions;
    const platform::notifications::NotificationCategory carousel{
        "nv_contentExt",
        {{"next", "Next", NotificationActionOptions::foreground},
         {"prev", "Previuos", NotificationActionOptions::foreground},
         {"open", "Open", NotificationActionOptions::foreground}},
        {},
        {}};
    EXPECT_TRUE(categories.count(carousel));
    EXPECT_FALSE(view->conversionButton()->superview());
    EXPECT_FALSE(view->leftButton()->superview());
    EXPECT_EQ(view->subviews().size(), 3u);
}

TEST_F(CarouselCategoryTest, ATimedOutReadWritesNothing) {
    auto& center = UserNotificationCenter::current();
    center.setNotificationCategories({category("host.reply", "reply")});
    // Taken after the host's category was set, so an equal number later means that showing wrote
    // nothing.
    const int writes = center.categoryWriteCount();
    center.setAnswersCategories(false);
    // The read waits on the manual clock: another thread moves it past the wait.
    std::atomic<bool> made{false};
    // show() blocks this thread while the read waits, so the clock has to move from another.
    // Stepping until the view is made frees the test from knowing when the wait begins or how long
    // it lasts.
    std::thread mover([&] {
        while (!made) {
            clock_->advance(1.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto view = show(notification({message("A"), message("B")}));
    // Stop and join before the next ASSERT: a failed one returns from the test, and destroying a
    // thread that is still joinable ends the process.
    made = true;
    mover.join();
    // The timeout costs only the category; the carousel is still made.
    ASSERT_TRUE(view);
    EXPECT_EQ(center.categoryWriteCount(), writes);
    center.setAnswersCategories(true);
    EXPECT_EQ(center.notificationCategories(),
              (platform::notifications::NotificationCategorySet{category("host.reply", "reply")}));
}

}  // namespace
}  // namespace norvia::test
