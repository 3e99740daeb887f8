#include "NorviaVaask/CustomNotificationView.h"

#include <string>
#include <utility>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/UIColor.h"
#include "core/Storage.h"
#include "model/Codec.h"
#include "model/PromptRecords.h"
#include "push/PermissionPrompt.h"

namespace norvia {

namespace ui = platform::ui;
namespace web = platform::web;

namespace {

// A text as the platform's debug description shows it: in double quotation marks, with quotation
// marks and backslashes escaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The decoded answer as the platform prints a record: its type and fields, optionals wrapped.
std::string describe(const CustomPromtEvent& event) {
    const std::string eventText = event.event ? "Optional(" + quoted(*event.event) + ")" : "nil";
    const std::string dataText = event.data ? "Optional(DataClass())" : "nil";
    return "CustomPromtEvent(event: " + eventText + ", data: " + dataText + ")";
}

}  // namespace

struct NorviaVaaskCustomNotificationView::State {
    std::shared_ptr<NotificationPromtHelper> promtHelper;
    std::shared_ptr<web::WebView> webView;
    bool answered = false;
};

NorviaVaaskCustomNotificationView::NorviaVaaskCustomNotificationView() : state_(std::make_unique<State>()) {
    state_->promtHelper = std::make_shared<NotificationPromtHelper>(std::make_shared<StorageManager>());
}

const std::shared_ptr<NotificationPromtHelper>& NorviaVaaskCustomNotificationView::promtHelper() const {
    return state_->promtHelper;
}

void NorviaVaaskCustomNotificationView::setPromtHelper(std::shared_ptr<NotificationPromtHelper> helper) {
    state_->promtHelper = std::move(helper);
}

const std::shared_ptr<web::WebView>& NorviaVaaskCustomNotificationView::webView() const { return state_->webView; }

void NorviaVaaskCustomNotificationView::setWebView(std::shared_ptr<web::WebView> webView) {
    state_->webView = std::move(webView);
}

NorviaVaaskCustomNotificationView::~NorviaVaaskCustomNotificationView() {
    platform::console::print("\u274C Deinited " + description());
}

void NorviaVaaskCustomNotificationView::loadView() {
    auto preferences = std::make_shared<web::Preferences>();
    preferences->javaScriptEnabled = true;
    preferences->javaScriptCanOpenWindowsAutomatically = true;

    auto contentController = std::make_shared<web::UserContentController>();
    // The logging handler holds nothing, so the content controller holding it keeps nothing else alive.
    contentController->add(std::make_shared<LoggingMessageHandler>(), "logging");
    contentController->addUserScript(
        web::UserScript(prompt::consoleRelayScript(), web::UserScriptInjectionTime::atDocumentStart, true));

    web::WebViewConfiguration configuration;
    configuration.preferences = preferences;
    configuration.userContentController = contentController;
    state_->webView = std::make_shared<web::WebView>(ui::Rect(0, 0, 0.1, 0.1), configuration);

    // The screen owns its web view, whose content controller holds its handlers strongly: the
    // screen is registered through a weak forwarder, so it is released when it is dismissed.
    std::weak_ptr<NorviaVaaskCustomNotificationView> self =
        std::static_pointer_cast<NorviaVaaskCustomNotificationView>(weak_from_this().lock());
    state_->webView->configuration().userContentController->add(std::make_shared<WeakScriptMessageHandler>(self),
                                                                "JSBridge");
    state_->webView->setNavigationDelegate(self);
    state_->webView->setUIDelegate(self);

    state_->webView->setOpaque(false);
    state_->webView->setBackgroundColor(ui::Color::clearColor());
    state_->webView->scrollView()->setBackgroundColor(ui::Color::clearColor());
    setView(state_->webView);
}

void NorviaVaaskCustomNotificationView::viewDidLoad() { ui::ViewController::viewDidLoad(); }

void NorviaVaaskCustomNotificationView::viewDidAppear(bool animated) {
    ui::ViewController::viewDidAppear(animated);
    if (!state_->webView || !state_->promtHelper) return;
    state_->webView->loadHTMLString(state_->promtHelper->getHtmlString(), std::nullopt);
}

void NorviaVaaskCustomNotificationView::userContentController(web::UserContentController& controller,
                                                              const web::ScriptMessage& message) {
    if (message.name != "JSBridge") return;
    // Only the app's own page answers: a frame inside it (an ad, a third-party widget) could
    // otherwise dismiss the prompt or register on the user's behalf.
    if (!message.frameInfo.isMainFrame) return;
    if (state_->answered) return;
    state_->answered = true;

    // The page has answered: its handlers go now, so nothing it posts later reaches the app.
    controller.removeScriptMessageHandler("JSBridge");
    controller.removeScriptMessageHandler("logging");
    if (state_->webView && state_->webView->configuration().userContentController.get() != &controller) {
        state_->webView->configuration().userContentController->removeScriptMessageHandler("JSBridge");
        state_->webView->configuration().userContentController->removeScriptMessageHandler("logging");
    }

    std::optional<CustomPromtEvent> decoded;
    if (auto text = prompt::bridgeMessageText(message.body)) decoded = model::decode<CustomPromtEvent>(*text);
    const std::string event = decoded && decoded->event ? *decoded->event : std::string();
    const bool accepted = event.find("ok") != std::string::npos;

    dismiss(false, nullptr);
    if (accepted) NorviaPermission::askForNotificationsPermission();
    if (decoded) platform::console::print(describe(*decoded));
}

}  // namespace norvia
