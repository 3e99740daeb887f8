// The content-extension host: the categories and initial size from the extension's Info.plist, the
// controller loaded once with its context, notifications and responses forwarded.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/NotificationContentExtension.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIImage.h"
#include "TempAppGroup.h"

namespace norvia::platform::notifications {
namespace {

using test::TempAppGroup;

// Keeps what the host passed, and also takes the context and the view's frame at the moment of the
// call. That lets a test prove both were set before the notification was delivered.
class RecordingController : public ContentExtensionViewController {
public:
    void didReceive(const Notification& notification) override {
        received.push_back(notification.request.identifier);
        contextOnReceive = extensionContext();
        frameOnReceive = view()->frame();
    }
    void didReceiveResponse(const NotificationResponse& response,
                            std::function<void(ContentExtensionResponseOption)> completion) override {
        responses.push_back(response.actionIdentifier);
        // An empty completion is allowed; calling one would throw.
        if (completion) completion(ContentExtensionResponseOption::doNotDismiss);
    }
    std::vector<std::string> received, responses;
    std::shared_ptr<NotificationExtensionContext> contextOnReceive;
    ui::Rect frameOnReceive;
};

// The identifier and the category are what the host's choices in these tests rest on; the rest of
// the content keeps its defaults.
Notification notification(const std::string& id, const std::string& category) {
    NotificationContent content;
    content.categoryIdentifier = category;
    return Notification{NotificationRequest(id, content), 0};
}

class ContentExtensionHostTest : public ::testing::Test {
protected:
    // Writes an extension folder with an Info.plist and opens it as a bundle. Empty attributes
    // leave out the whole NSExtension entry, not just the attributes inside it.
    std::shared_ptr<Bundle> extension(const PlistDictionary& attributes) {
        const std::string dir = group_.makeExtension("NotificationContent");
        PlistDictionary info = {{"CFBundleIdentifier", group_.hostBundleId() + ".NotificationContent"}};
        if (!attributes.empty())
            info["NSExtension"] =
                PlistDictionary{{"NSExtensionPointIdentifier", "com.apple.usernotifications.content-extension"},
                                {"NSExtensionAttributes", attributes}};
        TempAppGroup::writeInfoPlist(dir, info);
        return Bundle::atPath(dir);
    }
    // Counts how often a controller is made and keeps the latest one. The function captures this,
    // so it must not be used after the fixture is gone.
    NotificationContentExtensionHost::Factory factory() {
        return [this] {
            ++made_;
            last_ = std::make_shared<RecordingController>();
            return last_;
        };
    }
    TempAppGroup group_;
    int made_ = 0;
    std::shared_ptr<RecordingController> last_;
};

// Values of the wrong type or range do not make the host fail; they fall back to no categories and
// a ratio of 1.
TEST_F(ContentExtensionHostTest, CategoriesAndRatioFromInfoPlist) {
    struct Case {
        const char* name;
        PlistDictionary attributes;
        std::vector<std::string> categories;
        double ratio;
    };
    // The category may be one text or a list, and the ratio a real or a whole number. A number as
    // category and a ratio of -1.0 are both ignored.
    const Case cases[] = {
        {"one text", {{"UNNotificationExtensionCategory", "nv_contentExt"}}, {"nv_contentExt"}, 1.0},
        {"a list and a ratio",
         {{"UNNotificationExtensionCategory", PlistStringArray{"a", "nv_contentExt"}},
          {"UNNotificationExtensionInitialContentSizeRatio", 0.8}},
         {"a", "nv_contentExt"},
         0.8},
        {"integer ratio", {{"UNNotificationExtensionInitialContentSizeRatio", 2}}, {}, 2.0},
        {"bad ratio and category type",
         {{"UNNotificationExtensionCategory", 5}, {"UNNotificationExtensionInitialContentSizeRatio", -1.0}},
         {},
         1.0},
        {"no attributes", {}, {}, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotificationContentExtensionHost host(factory(), extension(c.attributes));
        EXPECT_EQ(host.info().categories, c.categories);
        EXPECT_DOUBLE_EQ(host.info().initialContentSizeRatio, c.ratio);
        // The ratio is height over width, so 0.8 gives a view four fifths as high as the screen is
        // wide.
        EXPECT_DOUBLE_EQ(host.preferredContentSize().height, ui::Screen::main().bounds().width * c.ratio);
    }
}

TEST_F(ContentExtensionHostTest, ShowsOnlyItsCategoriesAndLoadsTheControllerOnce) {
    NotificationContentExtensionHost host(
        factory(), extension({{"UNNotificationExtensionCategory", PlistStringArray{"nv_contentExt", "other"}},
                              {"UNNotificationExtensionInitialContentSizeRatio", 0.5}}));
    // A category that is not listed, or an empty one, is turned away before the factory runs, so
    // no controller exists yet.
    EXPECT_FALSE(host.show(notification("n0", "host.category")));
    EXPECT_FALSE(host.show(notification("n0", "")));
    EXPECT_EQ(made_, 0);
    EXPECT_FALSE(host.controller());

    ASSERT_TRUE(host.show(notification("n1", "nv_contentExt")));
    // The second notification goes to the controller that is already loaded, so the factory has
    // run once and both identifiers are in one list.
    ASSERT_TRUE(host.show(notification("n2", "other")));
    EXPECT_EQ(made_, 1);
    EXPECT_EQ(last_->received, (std::vector<std::string>{"n1", "n2"}));
    ASSERT_TRUE(host.context());
    EXPECT_EQ(last_->contextOnReceive, host.context());
    const double width = ui::Screen::main().bounds().width;
    // The frame recorded during the call already has the size from the plist: full width and half
    // of that in height.
    EXPECT_EQ(last_->frameOnReceive, ui::Rect(0, 0, width, width * 0.5));
    EXPECT_EQ(host.shown()->request.identifier, "n2");

    // The controller's own preferred size wins.
    last_->setPreferredContentSize({width, 120});
    EXPECT_DOUBLE_EQ(host.preferredContentSize().height, 120);

    // The context's open is recorded for the app to see.
    host.context()->open("https://example.com/x");
    EXPECT_EQ(host.context()->openedURLs(), std::vector<std::string>{"https://example.com/x"});
}

// A response is passed on only when its notification is the one shown, matched by identifier.
TEST_F(ContentExtensionHostTest, ForwardsResponsesOfTheShownNotification) {
    NotificationContentExtensionHost host(factory(), extension({{"UNNotificationExtensionCategory", "c"}}));
    std::vector<ContentExtensionResponseOption> answers;
    auto record = [&](ContentExtensionResponseOption o) { answers.push_back(o); };
    EXPECT_FALSE(host.respond(NotificationResponse{notification("n1", "c"), "next"}, record));  // nothing shown
    ASSERT_TRUE(host.show(notification("n1", "c")));
    EXPECT_TRUE(host.respond(NotificationResponse{notification("n1", "c"), "next"}, record));
    EXPECT_TRUE(host.respond(NotificationResponse{notification("n1", "c"), "open"}, record));
    // Same category but another identifier, so it is refused.
    EXPECT_FALSE(host.respond(NotificationResponse{notification("other", "c"), "next"}, record));
    EXPECT_EQ(last_->responses, (std::vector<std::string>{"next", "open"}));
    // Four responses were tried and two accepted. A refused one does not reach the completion
    // either, or there would be more answers.
    EXPECT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], ContentExtensionResponseOption::doNotDismiss);
}

// While a host has its controller, the process decodes no image larger than the view can show in
// pixels, the service extension's budget at least and the screen's pixels at most; once the host
// goes, the budget is what it was.
TEST_F(ContentExtensionHostTest, DecodingBudgetFitsTheViewWhileTheHostLives) {
    struct Case {
        const char* name;
        double ratio;
        double scale;
        long long budget;
    };
    // The view is 390 points wide, 1170 pixels at 3x. A ratio of 2 makes it 780 points high, or
    // 2340 pixels. A ratio of 4 would need 4680 pixels, so the screen's 844 x 3 = 2532 caps it. At
    // 1x the square view has only 390 x 390 pixels, and the lower bound applies.
    const Case cases[] = {
        {"square view at 3x", 1.0, 3, ui::Image::serviceExtensionDecodePixelLimit},  // 1170 x 1170
        {"tall view at 3x", 2.0, 3, 1170LL * 2340},
        {"taller than the screen", 4.0, 3, 1170LL * 2532},
        {"square view at 1x", 1.0, 1, ui::Image::serviceExtensionDecodePixelLimit},
    };
    // The limit is shared by the whole process, so it is noted once and compared after every case.
    const long long before = ui::Image::decodePixelLimit();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::Screen::main().setBounds(ui::Rect(0, 0, 390, 844));
        ui::Screen::main().setScale(c.scale);
        {
            // The inner scope ends the host's life before the last check of the case.
            NotificationContentExtensionHost host(
                factory(), extension({{"UNNotificationExtensionCategory", "c"},
                                      {"UNNotificationExtensionInitialContentSizeRatio", c.ratio}}));
            EXPECT_EQ(ui::Image::decodePixelLimit(), before);  // nothing loaded yet
            ASSERT_TRUE(host.show(notification("n1", "c")));
            EXPECT_EQ(ui::Image::decodePixelLimit(), c.budget);
        }
        EXPECT_EQ(ui::Image::decodePixelLimit(), before);
    }
    // The screen is shared as well; later tests would otherwise see these bounds and this scale.
    ui::Screen::main().resetForTesting();
}

// The category is found only in the bundle set as the main one, so handling it shows that a host
// made without a bundle reads that one.
TEST_F(ContentExtensionHostTest, DefaultsToTheMainBundle) {
    const std::string dir = group_.makeExtension("NotificationContent");
    TempAppGroup::writeInfoPlist(
        dir, {{"CFBundleIdentifier", "com.example.host.NotificationContent"},
              {"NSExtension", PlistDictionary{{"NSExtensionAttributes",
                                               PlistDictionary{{"UNNotificationExtensionCategory", "main"}}}}}});
    group_.useMainBundle(dir);
    NotificationContentExtensionHost host(factory());
    EXPECT_TRUE(host.handlesCategory("main"));
}

}  // namespace
}  // namespace norvia::platform::notifications
