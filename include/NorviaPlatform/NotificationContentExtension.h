// The notification content extension's host: what the system does for an app's content extension.
//
// An extension executable makes its view controller (a ContentExtensionViewController) and hands the
// host a factory for it:
//
//   NotificationContentExtensionHost host([] { return std::make_shared<MyController>(); });
//   host.show(notification);          // didReceive, when the Info.plist names its category
//   host.respond(response, nullptr);  // an action of the shown notification
//
// The categories the extension shows come from its bundle's Info.plist, NSExtension ->
// NSExtensionAttributes -> UNNotificationExtensionCategory (one text or a list), and the initial
// height of its view from UNNotificationExtensionInitialContentSizeRatio (times the screen width;
// 1 when absent). While the host has a controller, the process decodes no image with more pixels
// than decodePixelBudget() gives for its view (ui::Image::setDecodePixelLimit); the host gives the
// process its earlier budget back when it goes. Main thread only, like the views it drives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UserNotifications.h"

namespace norvia::platform::notifications {

// The view controller of a content extension: a view controller that adopts the extension's calls
// and tells the system the size it would like for its view.
class ContentExtensionViewController : public ui::ViewController, public NotificationContentExtension {
public:
    // Absent until the controller sets one: the system keeps the initial size.
    std::optional<ui::Size> preferredContentSize() const { return preferred_; }
    void setPreferredContentSize(ui::Size size) { preferred_ = size; }

private:
    std::optional<ui::Size> preferred_;
};

// What an extension's Info.plist says about it.
struct NORVIA_PLATFORM_API ContentExtensionInfo {
    std::vector<std::string> categories;
    double initialContentSizeRatio = 1.0;

    static ContentExtensionInfo fromBundle(const Bundle& bundle);
};

class NORVIA_PLATFORM_API NotificationContentExtensionHost {
public:
    using Factory = std::function<std::shared_ptr<ContentExtensionViewController>()>;
    using ResponseCompletion = std::function<void(ContentExtensionResponseOption)>;

    // bundle: the extension's bundle (null: the main bundle, as inside the extension's process).
    explicit NotificationContentExtensionHost(Factory factory, std::shared_ptr<Bundle> bundle = nullptr);
    ~NotificationContentExtensionHost();
    NotificationContentExtensionHost(const NotificationContentExtensionHost&) = delete;
    NotificationContentExtensionHost& operator=(const NotificationContentExtensionHost&) = delete;

    const ContentExtensionInfo& info() const { return info_; }
    bool handlesCategory(const std::string& category) const;

    // Shows the notification: false, calling nothing, when its category is not one the Info.plist
    // names. The first call loads the controller: made by the factory, given its extension context,
    // its view loaded and sized to the screen's width by the initial ratio. Then didReceive, and
    // the layout that follows runs on the main queue.
    bool show(const Notification& notification);
    // Forwards an action chosen on the shown notification to the controller. False (the completion
    // is not called) when nothing is shown or the response is for another notification.
    bool respond(const NotificationResponse& response, ResponseCompletion completion);

    std::shared_ptr<ContentExtensionViewController> controller() const { return controller_; }
    std::shared_ptr<NotificationExtensionContext> context() const { return context_; }
    // The shown notification, absent before show().
    const std::optional<Notification>& shown() const { return shown_; }
    // The size the system gives the view: the controller's preferred size, else the initial one.
    ui::Size preferredContentSize() const;

    // The image decoding budget for a view of that size: its pixels at the main screen's scale, so
    // that nothing is decoded far beyond what the view can show; never less than the service
    // extension's budget (an image the notification was built with shows here too) and never more
    // than the screen's own pixels.
    static std::int64_t decodePixelBudget(ui::Size viewSize);

private:
    Factory factory_;
    ContentExtensionInfo info_;
    std::shared_ptr<ContentExtensionViewController> controller_;
    std::shared_ptr<NotificationExtensionContext> context_;
    std::optional<Notification> shown_;
    std::optional<std::int64_t> decodePixelLimitBefore_;
};

}  // namespace norvia::platform::notifications
