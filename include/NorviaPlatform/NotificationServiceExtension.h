// The notification service extension: a remote notification whose "aps" asks for it
// ("mutable-content": 1) passes through the app's extension before it is shown, and the extension
// hands back the content to show, within a time limit.
//
// An extension executable subclasses NotificationServiceExtension and gives each payload to a
// NotificationServiceExtensionRunner:
//
//   auto runner = NotificationServiceExtensionRunner(std::make_shared<MyExtension>());
//   runner.run(payload);   // pumps the main run loop until the notification is delivered
//
// The runner turns the payload into a request, calls didReceive, and delivers (to the shared
// notification center, as a delivered notification with the request's identifier) the first
// content handed back. At the time limit (on the dispatch clock) it calls
// serviceExtensionTimeWillExpire(); when no content has come a short grace period later, the
// original content is delivered. Later content is ignored. A payload that does not ask for the
// extension is delivered as it came, without calling it. A payload larger than the platform's
// limit (maximumPayloadBytes of JSON text), or nested deeper than a user info may be
// (kMaxUserInfoDepth, JsonNesting.h), never arrives: there is no request and nothing is delivered.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UserNotifications.h"

namespace norvia::platform::notifications {

class NORVIA_PLATFORM_API NotificationServiceExtension {
public:
    // May be called from any thread, any number of times: only the first call counts.
    using ContentHandler = std::function<void(const NotificationContent&)>;

    virtual ~NotificationServiceExtension() = default;

    // The request to build; hand the content to show to contentHandler (now or later, from any
    // thread). Called on the runner's extension queue.
    virtual void didReceive(const NotificationRequest& request, ContentHandler contentHandler) = 0;
    // The time limit has come: hand over the best attempt now. Called on the same queue, after
    // didReceive has returned; not called when content was handed back before the limit.
    virtual void serviceExtensionTimeWillExpire() {}
};

// How the notification of a run was delivered.
enum class ServiceExtensionDelivery {
    pending,              // the run has not finished yet
    notAPayload,          // the payload is not a JSON object: nothing delivered
    payloadTooLarge,      // the payload is over the platform's size limit: nothing delivered
    payloadTooDeep,       // the payload is nested deeper than kMaxUserInfoDepth: nothing delivered
    withoutExtension,     // the payload does not ask for the extension: delivered as it came
    fromExtension,        // the first content handed back by the extension
    originalAfterExpiry,  // nothing came by the end of the grace period: the original content
};

struct ServiceExtensionOptions {
    // Seconds on the dispatch clock from didReceive to serviceExtensionTimeWillExpire().
    double timeLimit = 30.0;
    // Seconds after the expiry call during which content is still taken.
    double gracePeriod = 2.0;
    // The process's image decoding budget while it runs an extension (ui::Image::setDecodePixelLimit):
    // 2,560,000 pixels, about 10 MB of RGBA, so that one large photo cannot exhaust an extension's
    // memory. Absent: the process's setting is left as it is.
    std::optional<long long> decodePixelLimit = platform::ui::Image::serviceExtensionDecodePixelLimit;
};

class NORVIA_PLATFORM_API NotificationServiceExtensionRunner {
public:
    static constexpr const char* extensionQueueLabel = "com.norvia.platform.serviceextension";
    // The largest payload the platform delivers, in bytes of its compact JSON text.
    static constexpr std::size_t maximumPayloadBytes = 4096;

    explicit NotificationServiceExtensionRunner(std::shared_ptr<NotificationServiceExtension> extension,
                                                ServiceExtensionOptions options = {});
    ~NotificationServiceExtensionRunner();
    NotificationServiceExtensionRunner(const NotificationServiceExtensionRunner&) = delete;
    NotificationServiceExtensionRunner& operator=(const NotificationServiceExtensionRunner&) = delete;

    // The content the system shows for a payload: "aps"."alert" (a text is the body; a dictionary
    // gives "title", "subtitle", "body"), "sound" (a name, "default", or a dictionary with "name"),
    // "badge", "category", "thread-id"; the user info is the whole payload. Absent when the payload
    // is not a JSON object.
    static std::optional<NotificationContent> contentFromPayload(const UserInfo& payload);
    // True when "aps"."mutable-content" is 1.
    static bool asksForExtension(const UserInfo& payload);
    // True when the payload's compact JSON text is at most maximumPayloadBytes long. Counted without
    // writing or copying the payload, and without recursion, so a value of any size or depth is
    // measured safely and at a cost bounded by the limit.
    static bool withinPayloadLimit(const UserInfo& payload);
    // The request handed to the extension: absent unless the payload asks for the extension and is
    // within the payload limit and the nesting of a user info (kMaxUserInfoDepth). Its identifier is `identifier` when
    // given and not empty, else a new UUID text.
    static std::optional<NotificationRequest> requestFromPayload(const UserInfo& payload,
                                                                 const std::optional<std::string>& identifier = {});

    // Starts one run (a runner runs one payload; later calls are ignored) and returns at once. Keep
    // the runner until isDone(): the deadlines of a run whose runner is gone (and whose extension
    // no longer holds the content handler) do nothing.
    void start(const UserInfo& payload, const std::optional<std::string>& identifier = {});
    // start(), then services the main run loop until the notification is delivered (an extension
    // executable's main calls this). Returns how it was delivered.
    ServiceExtensionDelivery run(const UserInfo& payload, const std::optional<std::string>& identifier = {});

    bool isDone() const;
    ServiceExtensionDelivery delivery() const;
    // The request as delivered to the notification center (absent until delivered, or when nothing was).
    std::optional<NotificationRequest> deliveredRequest() const;
    // The request handed to the extension (absent when none was).
    std::optional<NotificationRequest> request() const;
    bool expiryWasCalled() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace norvia::platform::notifications
