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

NorviaVaaskCustomNotificationView::NorviaVaaskCustomNotificationView()
    : promtHelper_(std::make_shared<NotificationPromtHelper>(std::make_shared<StorageManager>())) {}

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
    webView_ = std::make_shared<web::WebView>(ui::Rect(0, 0, 0.1, 0.1), configuration);

    // The screen owns its web view, whose content controller holds its handlers strongly: the
    // screen is registered through a weak forwarder, so it is released when it is dismissed.
    std::weak_ptr<NorviaVaaskCustomNotificationView> self =
        std::static_pointer_cast<NorviaVaaskCustomNotificationView>(weak_from_this().lock());
    webView_->configuration().userContentController->add(std::make_shared<WeakScriptMessageHandler>(self), "JSBridge");
    webView_->setNavigationDelegate(self);
    webView_->setUIDelegate(self);

    webView_->setOpaque(false);
    webView_->setBackgroundColor(ui::Color::clearColor());
    webView_->scrollView()->setBackgroundColor(ui::Color::clearColor());
    setView(webView_);
}

void NorviaVaaskCustomNotificationView::viewDidLoad() { ui::ViewController::viewDidLoad(); }

void NorviaVaaskCustomNotificationView::viewDidAppear(bool animated) {
    ui::ViewController::viewDidAppear(animated);
    if (!webView_ || !promtHelper_) return;
    webView_->loadHTMLString(promtHelper_->getHtmlString(), std::nullopt);
}

void NorviaVaaskCustomNotificationView::userContentController(web::UserContentController& controller,
                                                              const web::ScriptMessage& message) {
    if (message.name != "JSBridge") return;
    // Only the app's own page answers: a frame inside it (an ad, a third-party widget) could
    // otherwise dismiss the prompt or register on the user's behalf.
    if (!message.frameInfo.isMainFrame) return;
    if (answered_) return;
    answered_ = true;

    // The page has answered: its handlers go now, so nothing it posts later reaches the app.
    controller.removeScriptMessageHandler("JSBridge");
    controller.removeScriptMessageHandler("logging");
    if (webView_ && webView_->configuration().userContentController.get() != &controller) {
        webView_->configuration().userContentController->removeScriptMessageHandler("JSBridge");
        webView_->configuration().userContentController->removeScriptMessageHandler("logging");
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
