// The permission prompt screen: a transparent full-screen web view showing the prompt page, built
// from the cached remote configuration and the script of the maker's script host. The SDK presents
// it itself (NorviaVaask::askForNotificationPermissionWith) when the remote configuration asks for
// the custom prompt; the page's answer dismisses it, and an accepting answer registers the app for
// remote notifications. Main thread only, like every view controller; make it with make_shared.
#pragma once

#include <memory>

#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/WebView.h"
#include "NorviaVaask/Export.h"

namespace norvia {

// Builds the page text (internal to the SDK).
class NotificationPromtHelper;

class NORVIA_API NorviaVaaskCustomNotificationView : public platform::ui::ViewController,
                                                     public platform::web::ScriptMessageHandler,
                                                     public platform::web::NavigationDelegate,
                                                     public platform::web::UIDelegate {
public:
    // A new page builder over the shared suite; no web view until the view is loaded.
    NorviaVaaskCustomNotificationView();
    // Prints "\u274C Deinited " + description().
    ~NorviaVaaskCustomNotificationView() override;

    // The web view (0.1 x 0.1 points, clear, the page's console relayed to the app's console) is
    // the screen's view, so it fills the presented screen.
    void loadView() override;
    void viewDidLoad() override;
    // Loads the page, afresh on every appearance, with no base URL.
    void viewDidAppear(bool animated) override;

    // The page's answer, posted to "JSBridge" from the main frame: the first one dismisses the
    // screen (and lets go of the page's message handlers); an event containing "ok" registers for
    // remote notifications; a decoded answer is printed. Messages from other frames, and any after
    // the first, are ignored.
    void userContentController(platform::web::UserContentController& controller,
                               const platform::web::ScriptMessage& message) override;

    const std::shared_ptr<NotificationPromtHelper>& promtHelper() const;
    void setPromtHelper(std::shared_ptr<NotificationPromtHelper> helper);
    const std::shared_ptr<platform::web::WebView>& webView() const;
    void setWebView(std::shared_ptr<platform::web::WebView> webView);

private:
    struct State;
    std::unique_ptr<State> state_;  // never null
};

}  // namespace norvia
