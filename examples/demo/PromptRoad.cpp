/*
 * Asks for notification permission twice from the same window: first with the settings already in
 * force, then after initializing with a second key whose configuration comes from the route
 * registered here. Each pass sets the authorization status back to not determined, starts the
 * request, then pumps the main run loop until the expected state shows or a limit passes. A step
 * that does not complete is therefore printed as "no" or ends the road early. The route has to be
 * on the server before the second pass, which depends on its answer.
 */
#include "PromptRoad.h"

#include <httplib.h>

#include <iostream>
#include <memory>
#include <string>

#include "Backend.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"

namespace demo {

namespace {

using norvia::NorviaVaask;
using norvia::NorviaVaaskCustomNotificationView;
using norvia::platform::dispatch::RunLoop;
namespace notifications = norvia::platform::notifications;
namespace ui = norvia::platform::ui;

// Goes into both the route's path and the builder, so the launch below requests the configuration
// served here.
constexpr const char* kPromptKey = "prompt-demo";

// A bare controller to present from; the road reads its presentedViewController() to learn whether
// a prompt screen is up.
class SettingsViewController : public ui::ViewController {
public:
    std::string className() const override { return "SettingsViewController"; }
};

// A running total, so callers save it before a step and look for a larger value afterwards;
// registrations made by earlier roads then do not count.
int registrations() { return ui::Application::shared().registerForRemoteNotificationsCount(); }

// A fresh installation's answer: the user has not been asked yet.
void userHasNotDecided() {
    // This changes the shared center, so it is called before each request: an answer left by the
    // first pass would otherwise still stand in the second.
    notifications::UserNotificationCenter::current().setAuthorizationStatus(
        notifications::AuthorizationStatus::notDetermined);
}

// The line of the page that holds the given text.
std::string pageLine(const std::string& page, const std::string& text) {
    // Takes the first occurrence only. In "ab\ncd\nef" the text "d" is at 4, the line begins at 3
    // and ends at 5, which gives "cd".
    const auto at = page.find(text);
    if (at == std::string::npos) return "(not found)";
    // On the first line rfind returns npos, and adding 1 wraps it to 0, the start of the page.
    const auto begin = page.rfind('\n', at) + 1;
    const auto end = page.find('\n', at);
    return page.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace

void registerPromptRoutes(httplib::Server& s, std::function<void()> count) {
    // The path is a regular expression, hence the escaped dot. The handler outlives this call, so
    // it keeps its own copy of count.
    s.Get(std::string("/tag/") + kPromptKey + "\\.json", [count](const httplib::Request& req, httplib::Response& res) {
        count();
        // A prompt other than the native one; its text holds what would break a page it were pasted into.
        res.set_content(R"({"analytics":{"enabled":true,"override":true},)"
                        R"("push_config":{"enabled":true,"override":true,"prompts":[{"prompt":"bell",)"
                        R"("options":{"description":"Stay in the loop: \"news\" & offers </script>",)"
                        R"("state_button_positive_prompt":"Allow"}}]}})",
                        "application/json");
        printRequestLines("  [back end] " + req.method + " " + req.target + " -> 200 (asks for the custom prompt)\n");
    });
}

void runPromptRoad(const Backend& backend) {
    std::cout << "\n== Notification permission\n";
    auto window = std::make_shared<ui::Window>();
    auto settings = std::make_shared<SettingsViewController>();
    window->setRootViewController(settings);
    window->makeKeyAndVisible();

    // 1. The configuration names only the native prompt: the app registers at once.
    userHasNotDecided();
    int before = registrations();
    std::cout << "[app] askForNotificationPermissionWith(SettingsViewController), native prompt\n";
    NorviaVaask::askForNotificationPermissionWith(settings);
    // The result of the wait is not used; the count is compared again below, so running into the
    // limit prints "no".
    RunLoop::main().runUntil([&] { return registrations() > before; }, 5.0);
    std::cout << "[app] registered for remote notifications: " << (registrations() > before ? "yes" : "no")
              << "; screen shown: " << (settings->presentedViewController() ? "yes" : "no") << "\n";

    // 2. A launch with a key whose remote configuration asks for the custom prompt.
    std::cout << "[app] initialize with the key \"" << kPromptKey
              << "\" (its configuration asks for a custom prompt)\n";
    // Taken before initialize, so that no request of the launch is missed.
    const int requests = backend.requestCount();
    NorviaVaask::initialize(norvia::NorviaBuilder(kPromptKey).push().analytics(true).build());
    RunLoop::main().runUntil([&] { return backend.requestCount() >= requests + 2; }, 5.0);  // configuration, open
    // The route counts a request before it fills in the answer, so reaching the count does not
    // mean the SDK has processed the configuration yet.
    RunLoop::main().runFor(0.2);

    userHasNotDecided();
    before = registrations();
    std::cout << "[app] askForNotificationPermissionWith(SettingsViewController), custom prompt\n";
    NorviaVaask::askForNotificationPermissionWith(settings);
    RunLoop::main().runUntil([&] { return settings->presentedViewController() != nullptr; }, 5.0);
    // The weak pointer stays to the end to show whether the screen is released. A missing screen,
    // or one of another class, makes the cast null, which the check after lock() catches.
    std::weak_ptr<NorviaVaaskCustomNotificationView> weakScreen =
        std::dynamic_pointer_cast<NorviaVaaskCustomNotificationView>(settings->presentedViewController());
    auto screen = weakScreen.lock();
    if (!screen || !screen->webView() || !screen->webView()->lastLoad()) {
        std::cout << "[app] the prompt screen did not appear\n";
        return;
    }
    const std::string page = screen->webView()->lastLoad()->html;
    std::cout << "[app] prompt screen up: " << screen->description() << ", presentation style "
              << static_cast<int>(screen->modalPresentationStyle()) << ", page of " << page.size()
              << " characters, no base URL: " << (screen->webView()->lastLoad()->baseURL ? "no" : "yes") << "\n";
    std::cout << "      " << pageLine(page, "/v2/mobile.js") << "\n";
    std::cout << "      " << pageLine(page, "var _NVPC") << "\n";
    // Fetched while the screen is still held here, because the message below is posted after that
    // reference is dropped.
    auto webView = screen->webView();
    screen.reset();  // the SDK's presentation keeps it; the demo watches it go

    // 3. The page's script accepts: the page posts "pns.ok" to its JSBridge handler.
    std::cout << "[page] posts {\"event\":\"pns.ok\",\"data\":{}} to JSBridge\n";
    webView->postScriptMessage("JSBridge", R"({"event":"pns.ok","data":{}})");
    // Registration and release of the screen may come in either order, so the wait asks for both.
    RunLoop::main().runUntil([&] { return registrations() > before && weakScreen.expired(); }, 5.0);
    std::cout << "[app] prompt dismissed: " << (settings->presentedViewController() ? "no" : "yes")
              << "; screen released: " << (weakScreen.expired() ? "yes" : "no")
              << "; registered for remote notifications: " << (registrations() > before ? "yes" : "no") << "\n";
}

}  // namespace demo
