#include <algorithm>
#include <utility>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/WebView.h"

namespace norvia::platform::web {

void UserContentController::addUserScript(UserScript script) { userScripts_.push_back(std::move(script)); }

bool UserContentController::add(std::shared_ptr<ScriptMessageHandler> handler, const std::string& name) {
    // The platform refuses a second handler under a name; keeping the first one means a page never
    // finds its handler swapped under it.
    if (!handler || this->handler(name)) return false;
    handlers_.push_back({name, std::move(handler)});
    return true;
}

void UserContentController::removeScriptMessageHandler(const std::string& name) {
    std::erase_if(handlers_, [&](const Entry& e) { return e.name == name; });
}

std::shared_ptr<ScriptMessageHandler> UserContentController::handler(const std::string& name) const {
    auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const Entry& e) { return e.name == name; });
    return it == handlers_.end() ? nullptr : it->handler;
}

std::vector<std::string> UserContentController::handlerNames() const {
    std::vector<std::string> names;
    names.reserve(handlers_.size());
    for (const auto& e : handlers_) names.push_back(e.name);
    return names;
}

std::string WebScrollView::className() const { return "WKScrollView"; }

WebView::WebView(const ui::Rect& frame, WebViewConfiguration configuration)
    : ui::View(frame), configuration_(std::move(configuration)) {
    if (!configuration_.preferences) configuration_.preferences = std::make_shared<Preferences>();
    if (!configuration_.userContentController)
        configuration_.userContentController = std::make_shared<UserContentController>();
    scrollView_ = std::make_shared<WebScrollView>(bounds());
    addSubview(scrollView_);
}

WebView::~WebView() = default;

std::string WebView::className() const { return "WKWebView"; }

void WebView::layoutSubviews() {
    ui::View::layoutSubviews();
    scrollView_->setFrame(bounds());
}

void WebView::loadHTMLString(const std::string& html, const std::optional<URL>& baseURL) {
    LoadRecord record;
    record.kind = LoadRecord::Kind::htmlString;
    record.html = html;
    record.baseURL = baseURL;
    loads_.push_back(std::move(record));
    finishNavigation();
}

void WebView::load(const URLRequest& request) {
    LoadRecord record;
    record.kind = LoadRecord::Kind::request;
    record.request = request;
    loads_.push_back(std::move(record));
    finishNavigation();
}

void WebView::finishNavigation() {
    // Loading is never synchronous on the platform: the delegate hears of the finished page on a later
    // turn of the main queue, by which time the caller's own set-up has run.
    std::weak_ptr<View> weak = weak_from_this();
    dispatch::Queue::main()->async([weak] {
        auto self = std::static_pointer_cast<WebView>(weak.lock());
        if (!self) return;
        if (auto delegate = self->navigationDelegate_.lock()) delegate->webViewDidFinishNavigation(*self);
    });
}

void WebView::postScriptMessage(const std::string& name, nlohmann::json body, FrameInfo frame) {
    std::weak_ptr<View> weak = weak_from_this();
    dispatch::Queue::main()->async([weak, name, body = std::move(body), frame]() mutable {
        auto self = std::static_pointer_cast<WebView>(weak.lock());
        if (!self) return;
        // Looked up at delivery, as the page's messages are: a handler removed in between gets nothing.
        // Both the controller and the handler are kept for the call, so a handler may remove itself.
        auto controller = self->configuration_.userContentController;
        auto handler = controller->handler(name);
        if (!handler) return;
        ScriptMessage message{name, std::move(body), frame, self};
        handler->userContentController(*controller, message);
    });
}

void WebView::closeFromScript() {
    std::weak_ptr<View> weak = weak_from_this();
    dispatch::Queue::main()->async([weak] {
        auto self = std::static_pointer_cast<WebView>(weak.lock());
        if (!self) return;
        if (auto delegate = self->uiDelegate_.lock()) delegate->webViewDidClose(*self);
    });
}

}  // namespace norvia::platform::web
