// The web view: a view that shows a page, with its configuration (preferences and a user content
// controller holding user scripts and script-message handlers) and weakly held navigation and UI
// delegates. It runs no JavaScript and fetches nothing: it records what it was asked to load and the
// scripts it was given, and a host drives it as a page would (postScriptMessage, closeFromScript).
// Main thread only, like every view.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaPlatform/URL.h"
#include "NorviaPlatform/URLSession.h"

namespace norvia::platform::web {

class WebView;
class UserContentController;

// What the page may do. A reference object: a configuration and the web views made from it share
// one preferences object.
struct Preferences {
    bool javaScriptEnabled = true;
    // Whether window.open() works without a user gesture.
    bool javaScriptCanOpenWindowsAutomatically = false;
};

// Values as the platform numbers them.
enum class UserScriptInjectionTime : int { atDocumentStart = 0, atDocumentEnd = 1 };

// A script the page gets before (document start) or after (document end) its own content, in the
// main frame only or in every frame.
struct UserScript {
    std::string source;
    UserScriptInjectionTime injectionTime = UserScriptInjectionTime::atDocumentEnd;
    bool forMainFrameOnly = true;

    UserScript(std::string source, UserScriptInjectionTime injectionTime, bool forMainFrameOnly)
        : source(std::move(source)), injectionTime(injectionTime), forMainFrameOnly(forMainFrameOnly) {}
};

// The frame a message came from.
struct FrameInfo {
    bool isMainFrame = true;
};

// One window.webkit.messageHandlers.<name>.postMessage(body) from the page.
struct NORVIA_PLATFORM_API ScriptMessage {
    std::string name;
    // The posted value as the page gave it: a string, number, Boolean, null, array or object.
    nlohmann::json body;
    FrameInfo frameInfo;
    std::weak_ptr<WebView> webView;  // the view the page lives in; gone when it was released
};

// Receives the messages posted under the names it was added for.
class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    virtual void userContentController(UserContentController& controller, const ScriptMessage& message) = 0;
};

// The page's user scripts and the script-message handlers by name. Handlers are held strongly until
// removed, as the platform holds them: a handler that owns (directly or not) the web view whose
// controller holds it forms a cycle, which the owner breaks by removing the handler.
class NORVIA_PLATFORM_API UserContentController : public std::enable_shared_from_this<UserContentController> {
public:
    void addUserScript(UserScript script);
    const std::vector<UserScript>& userScripts() const { return userScripts_; }
    void removeAllUserScripts() { userScripts_.clear(); }

    // Registers the handler under the name. A name is taken once: adding under a name that already
    // has a handler (or adding no handler) changes nothing and returns false.
    bool add(std::shared_ptr<ScriptMessageHandler> handler, const std::string& name);
    void removeScriptMessageHandler(const std::string& name);
    void removeAllScriptMessageHandlers() { handlers_.clear(); }
    // The handler registered under the name, or nullptr.
    std::shared_ptr<ScriptMessageHandler> handler(const std::string& name) const;
    // The registered names, in the order they were added.
    std::vector<std::string> handlerNames() const;

private:
    struct Entry {
        std::string name;
        std::shared_ptr<ScriptMessageHandler> handler;
    };
    std::vector<UserScript> userScripts_;
    std::vector<Entry> handlers_;
};

// Settings a web view is made with. Copying a configuration shares its preferences and content
// controller, as the web view made from it does; a fresh configuration has fresh ones.
struct NORVIA_PLATFORM_API WebViewConfiguration {
    std::shared_ptr<Preferences> preferences = std::make_shared<Preferences>();
    std::shared_ptr<UserContentController> userContentController = std::make_shared<UserContentController>();
};

// Told about the page's loading. Held weakly by the web view: a delegate that is gone is not called.
class NORVIA_PLATFORM_API NavigationDelegate {
public:
    virtual ~NavigationDelegate() = default;
    // A load has finished: called on the main queue after each load() or loadHTMLString().
    virtual void webViewDidFinishNavigation(WebView& /*webView*/) {}
};

// Asked for the page's window-level requests. Held weakly by the web view.
class NORVIA_PLATFORM_API UIDelegate {
public:
    virtual ~UIDelegate() = default;
    // The page called window.close().
    virtual void webViewDidClose(WebView& /*webView*/) {}
};

// The scroll view the page is shown in: it fills the web view.
class NORVIA_PLATFORM_API WebScrollView : public ui::View {
public:
    using ui::View::View;
    std::string className() const override;
};

class NORVIA_PLATFORM_API WebView : public ui::View {
public:
    // One thing the view was asked to show, in the order asked.
    struct LoadRecord {
        enum class Kind { htmlString, request };
        Kind kind = Kind::htmlString;
        std::string html;                   // htmlString: the page text
        std::optional<URL> baseURL;         // htmlString: absent when none was given
        std::optional<URLRequest> request;  // request: the request as given
    };

    // A configuration without preferences or content controller gets fresh ones.
    explicit WebView(const ui::Rect& frame = ui::Rect(), WebViewConfiguration configuration = {});
    ~WebView() override;

    std::string className() const override;
    const WebViewConfiguration& configuration() const { return configuration_; }
    std::shared_ptr<WebScrollView> scrollView() const { return scrollView_; }
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool opaque) { opaque_ = opaque; }

    void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) {
        navigationDelegate_ = std::move(delegate);
    }
    std::shared_ptr<NavigationDelegate> navigationDelegate() const { return navigationDelegate_.lock(); }
    void setUIDelegate(std::weak_ptr<UIDelegate> delegate) { uiDelegate_ = std::move(delegate); }
    std::shared_ptr<UIDelegate> uiDelegate() const { return uiDelegate_.lock(); }

    // Shows the page text; relative references would resolve against the base URL (none: the page
    // has no origin of its own). The navigation delegate hears of it on the main queue.
    void loadHTMLString(const std::string& html, const std::optional<URL>& baseURL);
    void load(const URLRequest& request);
    // Everything loaded so far, oldest first; the last one is what the view shows.
    const std::vector<LoadRecord>& loads() const { return loads_; }
    const LoadRecord* lastLoad() const { return loads_.empty() ? nullptr : &loads_.back(); }

    void layoutSubviews() override;

    // Drivers of the page (for hosts: no script runs here), acting as the page would.
    //
    // The page posts a message under the name from a frame: on the main queue, the handler then
    // registered under that name gets it. Nothing happens when no handler has that name or the view
    // is gone by then. Callable from any thread.
    void postScriptMessage(const std::string& name, nlohmann::json body, FrameInfo frame = {});
    // The page calls window.close(): the UI delegate hears of it on the main queue.
    void closeFromScript();

private:
    void finishNavigation();

    WebViewConfiguration configuration_;
    std::shared_ptr<WebScrollView> scrollView_;
    bool opaque_ = true;
    std::weak_ptr<NavigationDelegate> navigationDelegate_;
    std::weak_ptr<UIDelegate> uiDelegate_;
    std::vector<LoadRecord> loads_;
};

}  // namespace norvia::platform::web
