// Notification permission on the app's side: the host's request, the system registration, and the
// prompt page's pieces (the page text, the console relay, the handlers its messages reach).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/WebView.h"

namespace norvia {

class StorageManager;

class NorviaPermission {
public:
    // While the user has not decided: shows the prompt page over the controller when the remote
    // configuration asks for it, else registers for remote notifications. Once decided (or with no
    // controller to show the page over), nothing happens. The settings are read on the notification
    // center's queue; the page and the registration are queued to the main queue.
    static void askForNotificationPermissionWith(std::shared_ptr<platform::ui::ViewController> controller);
    // Registers the app for remote notifications, asynchronously on the main queue.
    static void askForNotificationsPermission();
};

// Builds the prompt page from its template and the cached remote configuration.
class NotificationPromtHelper {
public:
    explicit NotificationPromtHelper(std::shared_ptr<StorageManager> storage);

    // The page: the template with the script host setting, its placeholder filled with
    // configurationLiteral() of the text cached under "nv_autoconf".
    std::string getHtmlString() const;

    // The template for a script host (a base URL without trailing '/', written into the script
    // element's attribute with the characters that could end it escaped), holding the placeholder
    // "AUTOCONF" where the configuration goes.
    static std::string pageTemplate(const std::string& scriptHost);
    static constexpr const char* kPlaceholder = "AUTOCONF";

    // What stands for the configuration in the page's script: the cached text's JSON value written
    // again with "<", ">", "&", U+2028 and U+2029 as \u escapes (so it can neither end the script
    // element nor break the line), or "null" when nothing is cached or the text is not JSON.
    static std::string configurationLiteral(const std::optional<std::string>& cached);

    // The configuration's slot of the template ("var _NVPC = AUTOCONF;" in the body's script)
    // filled with the literal; nothing else is replaced, neither in the head nor in the literal.
    static std::string fill(const std::string& pageTemplate, const std::string& literal);

    const std::shared_ptr<StorageManager>& storageManger() const { return storageManger_; }

private:
    std::shared_ptr<StorageManager> storageManger_;
};

// The page's console output, relayed under "logging": prints each message body of the main frame
// as one line.
class LoggingMessageHandler : public platform::web::ScriptMessageHandler {
public:
    void userContentController(platform::web::UserContentController& controller,
                               const platform::web::ScriptMessage& message) override;
};

// Forwards messages to a handler it holds weakly. The content controller keeps its handlers alive;
// registering a screen through this keeps the screen's web view from keeping the screen alive.
class WeakScriptMessageHandler : public platform::web::ScriptMessageHandler {
public:
    explicit WeakScriptMessageHandler(std::weak_ptr<platform::web::ScriptMessageHandler> target)
        : target_(std::move(target)) {}
    void userContentController(platform::web::UserContentController& controller,
                               const platform::web::ScriptMessage& message) override;

private:
    std::weak_ptr<platform::web::ScriptMessageHandler> target_;
};

namespace prompt {

// The user script that relays the page's console (log, warn, error, debug) and its uncaught errors
// to the "logging" handler, each argument cut to 3000 characters.
const std::string& consoleRelayScript();

// The line a "JSBridge" message body is read from: a posted string as it is; any other value has
// no text that reads as the page's JSON message.
std::optional<std::string> bridgeMessageText(const nlohmann::json& body);

// A message body as printed by the logging handler: a string as it is, anything else as JSON.
std::string printedBody(const nlohmann::json& body);

}  // namespace prompt

}  // namespace norvia
