// The prompt screen: how it is built, the page it loads, and what the page's answers do.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/UIColor.h"
#include "NorviaPlatform/WebView.h"
#include "NorviaVaask/CustomNotificationView.h"
#include "core/Storage.h"
#include "push/PermissionPrompt.h"
#include "push/prompt/PromptFixture.h"
#include "settings/Settings.h"

namespace norvia::test {
namespace {

using platform::dispatch::RunLoop;
using platform::ui::PresentationRecord;
using platform::ui::ViewController;
namespace web = platform::web;

constexpr const char* kReleasePrefix = "\u274C Deinited <NorviaVaaskCustomNotificationView: 0x";

class PromptScreenTest : public PromptFixture {
protected:
    // Presents a screen the way the SDK does; the test holds it only weakly.
    std::weak_ptr<NorviaVaaskCustomNotificationView> presentScreen() {
        NorviaState::setShouldPresentCustomPromt(true);
        NorviaVaask::askForNotificationPermissionWith(root_);
        settle();
        auto screen = std::dynamic_pointer_cast<NorviaVaaskCustomNotificationView>(root_->presentedViewController());
        EXPECT_NE(screen, nullptr);
        return screen;
    }

    static size_t dismissals() {
        size_t n = 0;
        for (const auto& r : ViewController::presentationRecords()) n += r.kind == PresentationRecord::Kind::dismiss;
        return n;
    }
};

TEST_F(PromptScreenTest, BuildsATransparentWebViewWithTheRelayAndBothHandlers) {
    auto screen = presentScreen().lock();
    ASSERT_NE(screen, nullptr);
    auto webView = screen->webView();
    ASSERT_NE(webView, nullptr);
    EXPECT_EQ(screen->view(), webView);
    EXPECT_EQ(webView->window(), window_);

    const auto& configuration = webView->configuration();
    EXPECT_TRUE(configuration.preferences->javaScriptEnabled);
    EXPECT_TRUE(configuration.preferences->javaScriptCanOpenWindowsAutomatically);
    EXPECT_EQ(configuration.userContentController->handlerNames(), (std::vector<std::string>{"logging", "JSBridge"}));
    EXPECT_NE(std::dynamic_pointer_cast<LoggingMessageHandler>(configuration.userContentController->handler("logging")),
              nullptr);
    ASSERT_EQ(configuration.userContentController->userScripts().size(), 1u);
    const auto& script = configuration.userContentController->userScripts()[0];
    EXPECT_EQ(script.source, prompt::consoleRelayScript());
    EXPECT_EQ(script.injectionTime, web::UserScriptInjectionTime::atDocumentStart);
    EXPECT_TRUE(script.forMainFrameOnly);

    EXPECT_EQ(webView->navigationDelegate(), std::static_pointer_cast<web::NavigationDelegate>(screen));
    EXPECT_EQ(webView->uiDelegate(), std::static_pointer_cast<web::UIDelegate>(screen));
    EXPECT_FALSE(webView->isOpaque());
    EXPECT_EQ(webView->backgroundColor(), platform::ui::Color::clearColor());
    EXPECT_EQ(webView->scrollView()->backgroundColor(), platform::ui::Color::clearColor());
    // Made at 0.1 x 0.1 points; as the screen's view it fills the window it is presented in.
    EXPECT_EQ(webView->frame().width, window_->bounds().width);
    EXPECT_EQ(webView->frame().height, window_->bounds().height);
}

TEST_F(PromptScreenTest, LoadsThePageOnEveryAppearanceWithoutBaseURL) {
    {
        StorageManager storage;
        storage.set(std::string(R"({"push_config":{"prompts":[{"prompt":"bell"}]}})"), StorageKey::nv_autoconf);
    }
    auto screen = std::make_shared<NorviaVaaskCustomNotificationView>();
    root_->present(screen, false);
    root_->dismiss(false);
    {
        StorageManager storage;
        storage.set(std::string(R"({"v":2})"), StorageKey::nv_autoconf);
    }
    root_->present(screen, false);
    RunLoop::main().drain();

    const auto& loads = screen->webView()->loads();
    ASSERT_EQ(loads.size(), 2u);
    for (const auto& load : loads) {
        EXPECT_EQ(load.kind, web::WebView::LoadRecord::Kind::htmlString);
        EXPECT_FALSE(load.baseURL.has_value());
    }
    const auto tmpl = NotificationPromtHelper::pageTemplate(setting(Setting::ScriptHost));
    EXPECT_EQ(loads[0].html, NotificationPromtHelper::fill(tmpl, R"({"push_config":{"prompts":[{"prompt":"bell"}]}})"));
    // Read afresh each time: the second appearance shows the configuration cached since.
    EXPECT_EQ(loads[1].html, NotificationPromtHelper::fill(tmpl, R"({"v":2})"));
}

// One answer from the page, as the web view delivers it.
struct BridgeCase {
    const char* name;
    nlohmann::json body;
    bool mainFrame;
    bool dismissed;
    bool registers;
    const char* printed;  // the record's line, or nullptr when nothing is printed
};

void PrintTo(const BridgeCase& c, std::ostream* os) { *os << c.name; }

class BridgeTest : public PromptScreenTest, public ::testing::WithParamInterface<BridgeCase> {};

TEST_P(BridgeTest, Answer) {
    const BridgeCase& c = GetParam();
    auto weak = presentScreen();
    std::string description;
    std::shared_ptr<web::WebView> webView;
    if (auto screen = weak.lock()) {
        description = screen->description();
        webView = screen->webView();
    }
    ASSERT_NE(webView, nullptr);
    ViewController::clearPresentationRecords();
    console_.clear();

    webView->postScriptMessage("JSBridge", c.body, web::FrameInfo{c.mainFrame});
    RunLoop::main().drain();

    EXPECT_EQ(dismissals(), c.dismissed ? 1u : 0u);
    EXPECT_EQ(registrations(), c.registers ? 1 : 0);
    std::vector<std::string> expected;
    if (c.printed) expected.push_back(c.printed);
    if (c.dismissed) expected.push_back("\u274C Deinited " + description);
    EXPECT_EQ(console_.lines(), expected);
    // Dismissed, the screen is released (the web view the test holds does not keep it), and the
    // page's handlers are gone with it.
    EXPECT_EQ(weak.expired(), c.dismissed);
    EXPECT_EQ(webView->configuration().userContentController->handlerNames().empty(), c.dismissed);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BridgeTest,
    ::testing::Values(BridgeCase{"htmlOK", R"({"event":"pns.ok","data":{"k":[1,2]}})", true, true, true,
                                 R"(CustomPromtEvent(event: Optional("pns.ok"), data: Optional(DataClass())))"},
                      BridgeCase{"show", R"({"event":"pns.ok"})", true, true, true,
                                 R"(CustomPromtEvent(event: Optional("pns.ok"), data: nil))"},
                      // A substring test: any event holding the two letters registers.
                      BridgeCase{"book", R"({"event":"book"})", true, true, true,
                                 R"(CustomPromtEvent(event: Optional("book"), data: nil))"},
                      BridgeCase{"nope", R"({"event":"nope","data":null})", true, true, false,
                                 R"(CustomPromtEvent(event: Optional("nope"), data: nil))"},
                      BridgeCase{"upperOK", R"({"event":"OK"})", true, true, false,
                                 R"(CustomPromtEvent(event: Optional("OK"), data: nil))"},
                      BridgeCase{"noEvent", R"({"data":"any value"})", true, true, false,
                                 R"(CustomPromtEvent(event: nil, data: Optional(DataClass())))"},
                      // Not the page's message: dismissed, nothing registered, nothing printed.
                      BridgeCase{"notJson", "ok, sure", true, true, false, nullptr},
                      BridgeCase{"eventOfWrongType", R"({"event":7})", true, true, false, nullptr},
                      BridgeCase{"objectBody", nlohmann::json{{"event", "pns.ok"}}, true, true, false, nullptr},
                      BridgeCase{"emptyText", "", true, true, false, nullptr},
                      // A frame inside the page cannot answer for it.
                      BridgeCase{"subFrame", R"({"event":"pns.ok"})", false, false, false, nullptr}),
    [](const ::testing::TestParamInfo<BridgeCase>& info) { return std::string(info.param.name); });

TEST_F(PromptScreenTest, OnlyTheFirstAnswerActs) {
    auto weak = presentScreen();
    std::shared_ptr<web::WebView> webView = weak.lock()->webView();
    // Both queued before the first is handled: the second finds no handler.
    webView->postScriptMessage("JSBridge", R"({"event":"pns.ok"})");
    webView->postScriptMessage("JSBridge", R"({"event":"pns.ok"})");
    RunLoop::main().drain();
    EXPECT_EQ(registrations(), 1);
    EXPECT_EQ(dismissals(), 1u);
    EXPECT_EQ(countLinesStartingWith(console_, kReleasePrefix), 1u);
    EXPECT_TRUE(weak.expired());

    // A screen the host keeps ignores everything after its first answer, even called directly.
    auto kept = std::make_shared<NorviaVaaskCustomNotificationView>();
    root_->present(kept, false);
    auto controller = kept->webView()->configuration().userContentController;
    web::ScriptMessage answer{"JSBridge", R"({"event":"pns.ok"})", {}, kept->webView()};
    kept->userContentController(*controller, answer);
    root_->present(kept, false);
    kept->userContentController(*controller, answer);
    RunLoop::main().drain();
    EXPECT_EQ(registrations(), 2);
    EXPECT_EQ(dismissals(), 2u);
    EXPECT_EQ(root_->presentedViewController(), kept);
}

TEST_F(PromptScreenTest, SubFrameAnswersLeaveTheMainFrameItsSay) {
    auto weak = presentScreen();
    auto webView = weak.lock()->webView();
    webView->postScriptMessage("JSBridge", R"({"event":"pns.ok"})", web::FrameInfo{false});
    webView->postScriptMessage("JSBridge", R"({"event":"nope"})", web::FrameInfo{true});
    RunLoop::main().drain();
    EXPECT_EQ(registrations(), 0);
    EXPECT_EQ(dismissals(), 1u);
    EXPECT_TRUE(weak.expired());
}

TEST_F(PromptScreenTest, ConsoleMessagesArePrintedAndLeaveTheScreenUp) {
    auto weak = presentScreen();
    auto webView = weak.lock()->webView();
    console_.clear();
    webView->postScriptMessage("logging", "\U0001F4D7 JS log: hello, {\"a\":1}");
    webView->postScriptMessage("logging", nlohmann::json{{"n", 1}});
    // A frame inside the page (an ad, a widget) has no say in the app's console either.
    webView->postScriptMessage("logging", "\U0001F4D7 JS log: from a frame", web::FrameInfo{false});
    RunLoop::main().drain();
    EXPECT_EQ(console_.lines(), (std::vector<std::string>{"\U0001F4D7 JS log: hello, {\"a\":1}", R"({"n":1})"}));
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(dismissals(), 0u);
}

// A screen that never answered is released with its presenter's dismissal: its web view and the
// handlers registered on it do not keep it.
TEST_F(PromptScreenTest, ReleasedWhenTheHostDismissesIt) {
    auto weak = presentScreen();
    ASSERT_FALSE(weak.expired());
    root_->dismiss(false);
    RunLoop::main().drain();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(countLinesStartingWith(console_, kReleasePrefix), 1u);
}

}  // namespace
}  // namespace norvia::test
