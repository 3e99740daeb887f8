// Screen-view tracking through the hooked appearance methods, against a real loopback activity
// endpoint: host controllers are reported by type name on each appearance, the platform's own
// controllers (by a substring of their description) are not, and a disappearance reports nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ConsoleCapture.h"
#include "HookProbe.h"
#include "LoopbackServer.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "NorviaVaask/NorviaVaaskFacade.h"
#include "core/Analytics.h"
#include "core/ScreenViews.h"
#include "core/TrackingFixture.h"
#include "facade/Startup.h"

namespace norvia {
namespace {

namespace ui = platform::ui;
using test::ConsoleCapture;
using test::LoopbackReply;
using test::LoopbackRequest;
using test::LoopbackServer;

const char* const kActivityPath = "/v2/activity";

// A host controller with the class name the platform would show for it.
class NamedController : public ui::ViewController {
public:
    explicit NamedController(std::string name) : name_(std::move(name)) {}
    std::string className() const override { return name_; }

private:
    std::string name_;
};

class NamedNavigation : public ui::NavigationController {
public:
    NamedNavigation(std::string name, std::shared_ptr<ui::ViewController> root)
        : ui::NavigationController(std::move(root)), name_(std::move(name)) {}
    std::string className() const override { return name_; }

private:
    std::string name_;
};

// Overrides the appearance method without calling the base implementation.
class SilentController : public NamedController {
public:
    SilentController() : NamedController("Demo.SilentController") {}
    void viewDidAppear(bool) override {}
};

// Host controllers that do not name their class: the platform shows each by its own type.
namespace demo {
class CartScreen : public ui::ViewController {};
namespace checkout {
class PaymentScreen : public ui::ViewController {
public:
    class Confirm : public ui::ViewController {};
};
}  // namespace checkout
template <class Item>
class ListScreen : public ui::ViewController {};
class AppNavigation : public ui::NavigationController {
public:
    using ui::NavigationController::NavigationController;
};
class MyUINavigationControllerX : public ui::ViewController {};
}  // namespace demo

class ScreenViewsTest : public test::TrackingFixture {
protected:
    ScreenViewsTest() {
        server_.on("POST", kActivityPath, LoopbackReply::empty(201));
        // Hooks the appearance methods (once per process); the empty key ends start-up there.
        ConsoleCapture quiet;
        NorviaVaask::initialize(NorviaBuilder("").build());
        storeSession();
        // The end of start-up, without its own activity reaching any server.
        storage().defaultStorage()->removeObject("nv_activity_url");
        NorviaStartup::finishStartUp(NorviaBuilder("key").build(), nullptr);
        storage().set(server_.url(std::string(kActivityPath) + "?type=mobile"), StorageKey::nv_activity_url);
        window_->makeKeyAndVisible();
    }
    ~ScreenViewsTest() override { ui::Application::shared().resetForTesting(); }

    // The page names of the page views the server received, in order.
    std::vector<std::string> reportedPages() const {
        std::vector<std::string> pages;
        for (const auto& r : server_.requests()) {
            auto body = nlohmann::json::parse(r.body, nullptr, false);
            if (body.is_object() && body.value("code", 0) == screenviews::kPageViewCode)
                pages.push_back(body.value("dl", std::string("?")));
        }
        return pages;
    }

    // Shows the controller as the window's root and, when it is reported, waits for its page view.
    void show(const std::shared_ptr<ui::ViewController>& controller) { window_->setRootViewController(controller); }
    void waitForPages(size_t n) { ASSERT_TRUE(server_.waitForRequests(n, 10.0)) << "have " << server_.requestCount(); }

    // Page views start synchronously with a printed record.
    static size_t eventLines(const ConsoleCapture& console) {
        size_t n = 0;
        for (const auto& line : console.lines()) n += line.find(" ON EVENT") != std::string::npos ? 1 : 0;
        return n;
    }

    LoopbackServer server_;
    std::shared_ptr<ui::Window> window_ = std::make_shared<ui::Window>();
};

TEST_F(ScreenViewsTest, NavigationStackReportsTheHostControllersOnEachAppearance) {
    auto home = std::make_shared<NamedController>("Demo.HomeViewController");
    auto navigation = std::make_shared<ui::NavigationController>(home);
    show(navigation);
    waitForPages(1);
    EXPECT_EQ(reportedPages(), std::vector<std::string>{"HomeViewController"}) << "the navigation controller is not";

    auto detail = std::make_shared<NamedController>("DetailViewController");
    navigation->pushViewController(detail, false);
    waitForPages(2);
    navigation->popViewController(false);
    waitForPages(3);
    EXPECT_EQ(reportedPages(),
              (std::vector<std::string>{"HomeViewController", "DetailViewController", "HomeViewController"}));
    EXPECT_EQ(NorviaAnalytics::currentPage(), "HomeViewController");
}

TEST_F(ScreenViewsTest, PlatformControllersAndNamesContainingThemAreNotReported) {
    const std::vector<std::string> excluded = {
        "UIInputWindowController",        "UICompatibilityInputViewController",
        "UISystemKeyboardDockController", "UISystemInputAssistantViewController",
        "UIPredictionViewController",     "UIEditingOverlayViewController",
        "MyUINavigationControllerX",      "Demo.UIPredictionViewControllerHost",
    };
    {
        ConsoleCapture console;  // nothing is on the network meanwhile
        for (const auto& name : excluded) {
            SCOPED_TRACE(name);
            auto controller = std::make_shared<NamedController>(name);
            show(controller);
            EXPECT_EQ(controller->baseViewDidAppearCount(), 1) << "the platform's implementation still runs";
        }
        show(std::make_shared<NamedNavigation>("MyUINavigationControllerX", nullptr));
        show(std::make_shared<SilentController>());  // its override does not reach the base
        EXPECT_EQ(eventLines(console), 0u);
    }

    // A host subclass of the navigation controller with its own name is reported, as is its root.
    show(std::make_shared<NamedNavigation>("Demo.AppNavigation", std::make_shared<NamedController>("Inbox")));
    waitForPages(2);
    auto pages = reportedPages();
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(pages, (std::vector<std::string>{"AppNavigation", "Inbox"}));
}

TEST(ScreenViewNames, ControllersThatDoNotNameTheirClassAreNamedByTheirType) {
    struct Case {
        const char* name;
        std::shared_ptr<ui::ViewController> controller;
        std::string page;
        bool excluded;
    };
    const std::vector<Case> cases = {
        {"in a namespace", std::make_shared<demo::CartScreen>(), "CartScreen", false},
        {"in nested namespaces", std::make_shared<demo::checkout::PaymentScreen>(), "PaymentScreen", false},
        {"nested in a class", std::make_shared<demo::checkout::PaymentScreen::Confirm>(), "Confirm", false},
        {"a template", std::make_shared<demo::ListScreen<demo::CartScreen>>(), "ListScreen<CartScreen>", false},
        {"a navigation subclass", std::make_shared<demo::AppNavigation>(), "AppNavigation", false},
        {"a name holding a platform name", std::make_shared<demo::MyUINavigationControllerX>(),
         "MyUINavigationControllerX", true},
        {"the platform's navigation controller", std::make_shared<ui::NavigationController>(), "UINavigationController",
         true},
        {"the platform's base class", std::make_shared<ui::ViewController>(), "UIViewController", false},
        {"a class that names itself", std::make_shared<NamedController>("Demo.HomeViewController"),
         "HomeViewController", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(screenviews::pageName(*c.controller), c.page);
        // The description shows the same class name, so the exclusion sees the type too.
        EXPECT_NE(c.controller->description().find("<" + c.controller->className() + ": 0x"), std::string::npos)
            << c.controller->description();
        EXPECT_EQ(screenviews::isExcludedFromScreenViews(c.controller->description()), c.excluded);
    }
}

TEST_F(ScreenViewsTest, HostTypesReachTheServerEachUnderItsOwnName) {
    auto navigation = std::make_shared<demo::AppNavigation>(std::make_shared<demo::CartScreen>());
    show(navigation);
    waitForPages(2);
    navigation->pushViewController(std::make_shared<demo::checkout::PaymentScreen::Confirm>(), false);
    waitForPages(3);
    {
        ConsoleCapture console;
        show(std::make_shared<demo::MyUINavigationControllerX>());
        show(std::make_shared<ui::NavigationController>());
        EXPECT_EQ(eventLines(console), 0u) << "the platform's own controllers stay out";
    }
    auto pages = reportedPages();
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[2], "Confirm");
    pages.pop_back();
    std::sort(pages.begin(), pages.end());  // the container and its root appear together
    EXPECT_EQ(pages, (std::vector<std::string>{"AppNavigation", "CartScreen"}));
}

TEST_F(ScreenViewsTest, DisappearanceReportsNothing) {
    auto home = std::make_shared<NamedController>("HomeViewController");
    show(home);
    waitForPages(1);
    // The reply of the page view moves the screen name to the referrer.
    ASSERT_TRUE(platform::dispatch::RunLoop::main().runUntil(
        [] { return NorviaAnalytics::referrerPage() == "HomeViewController"; }, 10.0));
    const auto count = storage().getIntFromStorage(StorageKey::nv_visitedPCount);
    const auto current = NorviaAnalytics::currentPage();
    const auto referrer = NorviaAnalytics::referrerPage();
    test::HookProbe disappeared("viewDidDissapearSwizzlingMethod");

    ConsoleCapture console;
    show(nullptr);
    EXPECT_EQ(home->baseViewDidDisappearCount(), 1);
    EXPECT_EQ(disappeared.calls(), 1) << "the hook ran";
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(storage().getIntFromStorage(StorageKey::nv_visitedPCount), count);
    EXPECT_EQ(NorviaAnalytics::currentPage(), current);
    EXPECT_EQ(NorviaAnalytics::referrerPage(), referrer);
    EXPECT_EQ(reportedPages().size(), 1u);
}

}  // namespace
}  // namespace norvia
