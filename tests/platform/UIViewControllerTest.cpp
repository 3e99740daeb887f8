#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Runtime.h"
#include "NorviaPlatform/UI.h"

using namespace norvia::platform;
using namespace norvia::platform::ui;

namespace {

std::vector<std::string> gLog;

// A host controller that logs its appearance calls and calls the base, as host code does.
class LoggingController : public ViewController {
public:
    explicit LoggingController(std::string name) : name_(std::move(name)) {}
    std::string className() const override { return name_; }
    void viewDidLoad() override { gLog.push_back(name_ + ".didLoad"); }
    void viewWillAppear(bool a) override {
        gLog.push_back(name_ + ".willAppear");
        ViewController::viewWillAppear(a);
    }
    void viewDidAppear(bool a) override {
        gLog.push_back(name_ + ".didAppear");
        ViewController::viewDidAppear(a);
    }
    void viewWillDisappear(bool a) override {
        gLog.push_back(name_ + ".willDisappear");
        ViewController::viewWillDisappear(a);
    }
    void viewDidDisappear(bool a) override {
        gLog.push_back(name_ + ".didDisappear");
        ViewController::viewDidDisappear(a);
    }

private:
    std::string name_;
};

// Installs hooks the way the SDK does, and exchanges them back at the end.
class HookScope {
public:
    HookScope() {
        cls_ = runtime::getClass("UIViewController");
        static bool added = [] {
            auto cls = runtime::getClass("UIViewController");
            runtime::class_addMethod(cls, "testAppearHook",
                                     runtime::IMP::make<AppearanceSignature>([](ViewController& vc, bool animated) {
                                         vc.perform("testAppearHook", animated);  // reaches the original
                                         gLog.push_back("hook:" + vc.description());
                                     }));
            return true;
        }();
        (void)added;
        exchange();
    }
    ~HookScope() { exchange(); }
    void exchange() {
        runtime::method_exchangeImplementations(runtime::getInstanceMethod(cls_, "viewDidAppear:"),
                                                runtime::getInstanceMethod(cls_, "testAppearHook"));
    }

private:
    runtime::Class cls_;
};

class ViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        gLog.clear();
        Application::shared().resetForTesting();
    }
    void TearDown() override {
        dispatch::RunLoop::main().drain();
        Application::shared().resetForTesting();
    }
    std::shared_ptr<Window> showRoot(const std::shared_ptr<ViewController>& root) {
        auto window = std::make_shared<Window>();
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        return window;
    }
};

}  // namespace

TEST_F(ViewControllerTest, RuntimeClassExistsWithAppearanceMethods) {
    auto cls = runtime::getClass("UIViewController");
    ASSERT_NE(cls, nullptr);
    EXPECT_NE(runtime::getInstanceMethod(cls, "viewDidAppear:"), nullptr);
    EXPECT_NE(runtime::getInstanceMethod(cls, "viewDidDisappear:"), nullptr);
    EXPECT_EQ(runtime::superclass(runtime::getClass("UINavigationController")), cls);
}

TEST_F(ViewControllerTest, DescriptionShowsClassNameAndAddress) {
    auto plain = std::make_shared<ViewController>();
    auto host = std::make_shared<LoggingController>("HomeViewController");
    EXPECT_EQ(plain->description().rfind("<UIViewController: 0x", 0), 0u);
    EXPECT_EQ(host->description().rfind("<HomeViewController: 0x", 0), 0u);
    EXPECT_EQ(host->description().back(), '>');
    EXPECT_EQ(std::make_shared<NavigationController>()->className(), "UINavigationController");
}

TEST_F(ViewControllerTest, OverrideCallingBaseReachesExchangedImplementationAndOriginal) {
    auto host = std::make_shared<LoggingController>("HomeViewController");
    {
        HookScope hooks;
        auto window = showRoot(host);
        ASSERT_EQ(gLog.size(), 4u);
        EXPECT_EQ(gLog[0], "HomeViewController.didLoad");
        EXPECT_EQ(gLog[1], "HomeViewController.willAppear");
        EXPECT_EQ(gLog[2], "HomeViewController.didAppear");
        EXPECT_EQ(gLog[3], "hook:" + host->description());
        EXPECT_EQ(host->baseViewDidAppearCount(), 1);  // the original ran through the hook
    }
    // Exchanged back: the base goes straight to the original.
    gLog.clear();
    auto other = std::make_shared<LoggingController>("Other");
    auto window = showRoot(other);
    EXPECT_EQ(gLog, (std::vector<std::string>{"Other.didLoad", "Other.willAppear", "Other.didAppear"}));
    EXPECT_EQ(other->baseViewDidAppearCount(), 1);
}

TEST_F(ViewControllerTest, PresentAndDismissCallAppearanceInOrderAndCompleteOnMain) {
    auto a = std::make_shared<LoggingController>("A");
    auto window = showRoot(a);
    auto b = std::make_shared<LoggingController>("B");
    b->setModalPresentationStyle(ModalPresentationStyle::fullScreen);
    gLog.clear();
    bool presented = false;
    a->present(b, true, [&] { presented = true; });
    EXPECT_EQ(gLog, (std::vector<std::string>{"B.didLoad", "A.willDisappear", "B.willAppear", "A.didDisappear",
                                              "B.didAppear"}));
    EXPECT_FALSE(presented);
    dispatch::RunLoop::main().drain();
    EXPECT_TRUE(presented);
    EXPECT_EQ(a->presentedViewController(), b);
    EXPECT_EQ(b->presentingViewController(), a);
    EXPECT_EQ(b->view()->superview(), window);

    // Already presenting: refused, no completion.
    bool second = false;
    a->present(std::make_shared<ViewController>(), false, [&] { second = true; });
    dispatch::RunLoop::main().drain();
    EXPECT_FALSE(second);

    gLog.clear();
    bool dismissed = false;
    b->dismiss(true, [&] { dismissed = true; });  // a presented controller asks its presenter
    EXPECT_EQ(gLog, (std::vector<std::string>{"B.willDisappear", "A.willAppear", "B.didDisappear", "A.didAppear"}));
    EXPECT_EQ(a->presentedViewController(), nullptr);
    EXPECT_EQ(b->presentingViewController(), nullptr);
    EXPECT_EQ(b->view()->superview(), nullptr);
    dispatch::RunLoop::main().drain();
    EXPECT_TRUE(dismissed);

    // Nothing left to dismiss: nothing happens.
    gLog.clear();
    a->dismiss(false, [&] { gLog.push_back("completion"); });
    dispatch::RunLoop::main().drain();
    EXPECT_TRUE(gLog.empty());
}

TEST_F(ViewControllerTest, OverFullScreenLeavesThePresenterVisible) {
    auto a = std::make_shared<LoggingController>("A");
    auto window = showRoot(a);
    auto b = std::make_shared<LoggingController>("B");
    b->setModalPresentationStyle(ModalPresentationStyle::overFullScreen);
    gLog.clear();
    a->present(b, false);
    b->dismiss(false);
    EXPECT_EQ(gLog, (std::vector<std::string>{"B.didLoad", "B.willAppear", "B.didAppear", "B.willDisappear",
                                              "B.didDisappear"}));
    EXPECT_EQ(static_cast<int>(ModalPresentationStyle::overCurrentContext), 6);
}

TEST_F(ViewControllerTest, NavigationForwardsAppearanceToItsTop) {
    auto home = std::make_shared<LoggingController>("Home");
    auto nav = std::make_shared<NavigationController>(home);
    auto window = showRoot(nav);
    EXPECT_EQ(gLog, (std::vector<std::string>{"Home.didLoad", "Home.willAppear", "Home.didAppear"}));
    auto detail = std::make_shared<LoggingController>("Detail");
    gLog.clear();
    nav->pushViewController(detail, true);
    EXPECT_EQ(gLog, (std::vector<std::string>{"Home.willDisappear", "Detail.didLoad", "Detail.willAppear",
                                              "Home.didDisappear", "Detail.didAppear"}));
    gLog.clear();
    EXPECT_EQ(nav->popViewController(true), detail);
    EXPECT_EQ(gLog, (std::vector<std::string>{"Detail.willDisappear", "Home.willAppear", "Detail.didDisappear",
                                              "Home.didAppear"}));
    EXPECT_EQ(nav->popViewController(true), nullptr);  // the root stays
    EXPECT_EQ(nav->topViewController(), home);
    EXPECT_EQ(home->parent(), nav);
}
