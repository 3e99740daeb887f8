#include "push/PermissionPrompt.h"

#include <string>
#include <utility>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/CustomNotificationView.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "model/Codec.h"
#include "settings/Settings.h"

namespace norvia {

namespace dispatch = platform::dispatch;
namespace notifications = platform::notifications;
namespace ui = platform::ui;

// ---- asking for permission ---------------------------------------------------------------------

void NorviaPermission::askForNotificationPermissionWith(std::shared_ptr<ui::ViewController> controller) {
    // Held weakly until the main queue runs: the host's controller is released where the host
    // lets go of it, never on the notification center's queue.
    std::weak_ptr<ui::ViewController> presenter = controller;
    notifications::UserNotificationCenter::current().getNotificationSettings(
        [presenter](notifications::NotificationSettings settings) {
            if (settings.authorizationStatus != notifications::AuthorizationStatus::notDetermined) return;
            if (!NorviaState::shouldPresentCustomPromt()) {
                askForNotificationsPermission();
                return;
            }
            dispatch::Queue::main()->async([presenter] {
                auto host = presenter.lock();
                if (!host) return;  // nothing on screen to show the page over
                auto screen = std::make_shared<NorviaVaaskCustomNotificationView>();
                screen->setModalPresentationStyle(ui::ModalPresentationStyle::overFullScreen);
                host->present(screen, false, nullptr);
            });
        });
}

void NorviaPermission::askForNotificationsPermission() {
    dispatch::Queue::main()->async([] { ui::Application::shared().registerForRemoteNotifications(); });
}

// ---- the page ----------------------------------------------------------------------------------

NotificationPromtHelper::NotificationPromtHelper(std::shared_ptr<StorageManager> storage)
    : storageManger_(std::move(storage)) {}

namespace {

// The text as it may stand in a double-quoted attribute value: whatever it holds, it can neither
// end the value nor the element, nor start markup of its own.
std::string escapedForAttribute(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

constexpr const char* kSlotStart = "var _NVPC = ";

}  // namespace

std::string NotificationPromtHelper::pageTemplate(const std::string& scriptHost) {
    // The page's script runs only inside the app's web view (where window.webkit exists). The
    // script from the script host reads _NVPC and answers with one of the two events.
    return "<!DOCTYPE html>\n"
           "<html lang=\"en\">\n"
           "<head>\n"
           "<meta charset=\"UTF-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
           "<meta http-equiv=\"X-UA-Compatible\" content=\"ie=edge\">\n"
           "<script async src=\"" +
           escapedForAttribute(scriptHost) +
           "/v2/mobile.js\"></script>\n"
           "</head>\n"
           "<body>\n"
           "<script>\n"
           "if (window.webkit && window.webkit.messageHandlers) {\n"
           "  var mData = JSON.stringify;\n"
           "  var wwk = window.webkit.messageHandlers.JSBridge;\n"
           "  var _NVPC = AUTOCONF;\n"
           "  window.addEventListener(\"pns.htmlOK\", function (e) {\n"
           "    wwk.postMessage(mData({event: \"pns.ok\", data: e.nvData || {}}));\n"
           "  }, true);\n"
           "  window.addEventListener(\"pns.show\", function () {\n"
           "    wwk.postMessage(mData({event: \"pns.ok\"}));\n"
           "  }, true);\n"
           "}\n"
           "</script>\n"
           "</body>\n"
           "</html>";
}

std::string NotificationPromtHelper::configurationLiteral(const std::optional<std::string>& cached) {
    if (!cached) return "null";
    auto value = model::parseJson(*cached);
    if (!value) return "null";
    // Written again rather than pasted: the text then is exactly one JSON value, and inside the
    // script element nothing of it can close the element ("</script>"), open a comment ("<!--")
    // or end a line of the script (U+2028, U+2029 in older engines).
    const std::string json = value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(json.size() + 16);
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string NotificationPromtHelper::fill(const std::string& pageTemplate, const std::string& literal) {
    // The configuration has one slot, the value of _NVPC in the body's script. The head before it
    // holds the script host's address, which is never filled whatever text it holds (escaped, it
    // cannot hold "<body>" either).
    const std::string slot = std::string(kSlotStart) + kPlaceholder + ";";
    const std::size_t body = pageTemplate.find("<body>");
    const std::size_t at = body == std::string::npos ? std::string::npos : pageTemplate.find(slot, body);
    if (at == std::string::npos) return pageTemplate;
    std::string page = pageTemplate;
    page.replace(at + std::char_traits<char>::length(kSlotStart), std::char_traits<char>::length(kPlaceholder),
                 literal);
    return page;
}

std::string NotificationPromtHelper::getHtmlString() const {
    // The cached reply is kept as valid JSON text (escaped slashes already undone when it was
    // stored); its other escapes are part of its values and stay.
    std::optional<std::string> cached;
    if (storageManger_) cached = storageManger_->getStringFromStorage(StorageKey::nv_autoconf);
    return fill(pageTemplate(setting(Setting::ScriptHost)), configurationLiteral(cached));
}

// ---- message handlers --------------------------------------------------------------------------

void LoggingMessageHandler::userContentController(platform::web::UserContentController&,
                                                  const platform::web::ScriptMessage& message) {
    // The relay runs in the main frame only; a frame inside the page (an ad, a widget) has no say
    // in the app's console.
    if (!message.frameInfo.isMainFrame) return;
    platform::console::print(prompt::printedBody(message.body));
}

void WeakScriptMessageHandler::userContentController(platform::web::UserContentController& controller,
                                                     const platform::web::ScriptMessage& message) {
    // Kept alive for the call: the target may let go of its last owner while it handles the message.
    if (auto target = target_.lock()) target->userContentController(controller, message);
}

namespace prompt {

const std::string& consoleRelayScript() {
    static const std::string script =
        R"JS((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.logging) return;
  function text(value) {
    var s;
    if (typeof value === "undefined") {
      s = "undefined";
    } else if (typeof value === "object") {
      try { s = JSON.stringify(value); } catch (e) { s = String(value); }
    } else {
      s = String(value);
    }
    return String(s).substring(0, 3000);
  }
  function post(emoji, type, args) {
    var parts = [];
    for (var i = 0; i < args.length; i++) parts.push(text(args[i]));
    try { handlers.logging.postMessage(emoji + " JS " + type + ": " + parts.join(", ")); } catch (e) {}
  }
  function relay(name, emoji, type) {
    var original = console[name];
    console[name] = function () {
      post(emoji, type, arguments);
      if (original) original.apply(console, arguments);
    };
  }
  relay("log", "\u{1F4D7}", "log");
  relay("warn", "\u{1F4D9}", "warning");
  relay("error", "\u{1F4D5}", "error");
  relay("debug", "\u{1F4D8}", "debug");
  window.addEventListener("error", function (e) {
    post("\u{1F4A5}", "Uncaught", [e.message + " at " + e.filename + ":" + e.lineno + ":" + e.colno]);
  });
})();
)JS";
    return script;
}

std::optional<std::string> bridgeMessageText(const nlohmann::json& body) {
    // The page posts JSON.stringify's text. Any other value reaches the app as an object whose
    // printed form is not JSON, so it reads as no event at all.
    if (body.is_string()) return body.get<std::string>();
    return std::nullopt;
}

std::string printedBody(const nlohmann::json& body) {
    if (body.is_string()) return body.get<std::string>();
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace prompt

}  // namespace norvia
