// The notification center's delegate and the driver of the user's responses: a tap on a delivered
// notification's body or button reaches the delegate on the main queue, the notification leaves the
// delivered list; foreground deliveries ask the delegate how to present them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ManualClockScope.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UserNotifications.h"

using namespace norvia::platform::notifications;
namespace dispatch = norvia::platform::dispatch;
using norvia::platform::ui::Application;

namespace {

// Records what it is handed, with whether it ran on the main thread. Used on the main queue only.
class RecordingCenterDelegate : public UserNotificationCenterDelegate {
public:
    void willPresent(const Notification& notification,
                     std::function<void(NotificationPresentationOptions)> completion) override {
        presented.push_back(notification.request.identifier);
        onMain = onMain && dispatch::isMainThread();
        completion(NotificationPresentationOptions::alert);
    }
    void didReceive(const NotificationResponse& response, std::function<void()> completion) override {
        received.push_back(response);
        onMain = onMain && dispatch::isMainThread();
        completion();
    }
    std::vector<std::string> presented;
    std::vector<NotificationResponse> received;
    bool onMain = true;
};

class NotificationResponsesTest : public ::testing::Test {
protected:
    void SetUp() override {
        center().resetForTesting();
        Application::shared().resetForTesting();
        center().setDelegate(delegate_);
        center().setNotificationCategories(
            {NotificationCategory{"buttons", {{"Open", "Open", NotificationActionOptions::foreground}}, {}, {}},
             NotificationCategory{"dismissable", {}, {}, NotificationCategoryOptions::customDismissAction}});
    }
    void TearDown() override {
        center().setDelegate(nullptr);
        center().resetForTesting();
        Application::shared().resetForTesting();
    }
    static UserNotificationCenter& center() { return UserNotificationCenter::current(); }

    static void deliver(const std::string& id, const std::string& category) {
        NotificationContent c;
        c.title = "title " + id;
        c.categoryIdentifier = category;
        center().add(NotificationRequest(id, c));
    }
    static bool isDelivered(const std::string& id) {
        for (const auto& n : center().deliveredNotifications())
            if (n.request.identifier == id) return true;
        return false;
    }
    void pump() { dispatch::RunLoop::main().drain(); }

    std::shared_ptr<RecordingCenterDelegate> delegate_ = std::make_shared<RecordingCenterDelegate>();
};

TEST_F(NotificationResponsesTest, TapsBecomeResponsesOnTheMainQueue) {
    const struct {
        const char* name;
        const char* category;
        const char* action;
        bool reported;
        bool removed;
    } cases[] = {
        {"body", "buttons", DefaultActionIdentifier, true, true},
        {"button", "buttons", "Open", true, true},
        {"body without a category", "", DefaultActionIdentifier, true, true},
        {"unknown button", "buttons", "Buy", false, false},
        {"button of another category", "dismissable", "Open", false, false},
        {"button without a category", "", "Open", false, false},
        {"dismissal, reported", "dismissable", DismissActionIdentifier, true, true},
        {"dismissal, not reported", "buttons", DismissActionIdentifier, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("n-") + c.name;
        deliver(id, c.category);
        const size_t before = delegate_->received.size();
        EXPECT_EQ(center().respond(id, c.action), c.reported);
        EXPECT_EQ(isDelivered(id), !c.removed);
        EXPECT_EQ(delegate_->received.size(), before);  // not before the main queue runs
        pump();
        ASSERT_EQ(delegate_->received.size(), before + (c.reported ? 1 : 0));
        if (c.reported) {
            const auto& r = delegate_->received.back();
            EXPECT_EQ(r.actionIdentifier, c.action);
            EXPECT_EQ(r.notification.request.identifier, id);
            EXPECT_EQ(r.notification.request.content.title, "title " + id);
            EXPECT_EQ(center().responses().back(), r);
        }
    }
    EXPECT_TRUE(delegate_->onMain);
    EXPECT_FALSE(center().respond("never delivered"));
}

// The delegate is held weakly: once it is gone, responses are still made (and recorded) but reach
// nobody.
TEST_F(NotificationResponsesTest, AGoneDelegateIsNotCalled) {
    deliver("n-1", "");
    std::weak_ptr<RecordingCenterDelegate> weak = delegate_;
    EXPECT_TRUE(center().respond("n-1"));
    delegate_.reset();  // before the main queue runs the response
    EXPECT_TRUE(weak.expired());
    pump();
    EXPECT_FALSE(center().delegate());
    EXPECT_EQ(center().responses().size(), 1u);
}

// A notification delivered in this process while the app is active is offered to the delegate on
// the main queue, when its trigger fires on the clock; an inactive app is not asked.
TEST_F(NotificationResponsesTest, ForegroundDeliveriesAskTheDelegate) {
    norvia::test::ManualClockScope clock;
    NotificationContent c;
    c.title = "later";
    center().add(NotificationRequest("later-inactive", c, TimeIntervalNotificationTrigger(1.0, false)));
    clock->advance(1.0);
    pump();
    EXPECT_TRUE(isDelivered("later-inactive"));
    EXPECT_TRUE(delegate_->presented.empty());

    Application::shared().becomeActive();
    center().add(NotificationRequest("later", c, TimeIntervalNotificationTrigger(1.0, false)));
    center().add(NotificationRequest("now", c));
    pump();
    EXPECT_EQ(delegate_->presented, std::vector<std::string>{"now"});
    clock->advance(0.5);
    pump();
    EXPECT_EQ(delegate_->presented.size(), 1u);
    clock->advance(0.5);
    pump();
    EXPECT_EQ(delegate_->presented, (std::vector<std::string>{"now", "later"}));
    EXPECT_TRUE(delegate_->onMain);
}

}  // namespace
