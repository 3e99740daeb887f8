#pragma once
// Taps on notifications and their buttons: conversion trackers, the tapped action's link, and the
// re-notification of the last campaign.
//
// Threads: the tap handling runs entirely on the caller's thread (the system opening a web link and
// the delegate's handleURL included). The re-notification goes on on the URL session's queue after
// its fetch, and on the main queue after an image download.
#include <functional>
#include <optional>
#include <string>

#include "NorviaPlatform/URL.h"
#include "NorviaPlatform/UserNotifications.h"

namespace norvia {

class PushTaps {
public:
    PushTaps() = delete;

    // The identifier of the re-posted campaign notification; what it stores is kept under it too,
    // so a tap on the re-post finds its buttons and trackers.
    static constexpr const char* kRenotifyIdentifier = "uniq";
    static constexpr double kRenotifyDelay = 1.0;

    using OpenCompletion = std::function<void(std::optional<std::string> url)>;

    // A notification response the host forwards. With "nv_push" off nothing happens. Fires and
    // forgets the notification's stored conversion trackers; finds the URL stored for the tapped
    // action and hands it back (open false) or opens it (open true); forgets the notification's
    // stored URLs; re-notifies the last campaign for the default tap and for an action "yes". The
    // completion is called only with an entry for the notification: the URL text when open is false
    // and a URL is stored for the action, nothing when none is stored for it.
    static void pushTrackOpen(bool open, const platform::notifications::NotificationResponse& response,
                              OpenCompletion completion);

    // Removes one notification's entry from "nv_t" or "nv_url" (nothing when the table is absent).
    static void deletePreviousConversionsWith(const std::string& notificationId);
    static void deletePreviousUrlsWith(const std::string& notificationId);

    // A web URL ("https" or "http", as written) is opened by the system, then the conversion text
    // (when given) is fired; any other URL goes to the delegate's handleURL and fires nothing.
    static void openDeepOrUrl(const platform::URL& url, const std::optional<std::string>& conversion);

    // Fetches the last campaign again and posts it as a new local notification one second later.
    // The carousel's conversion button calls it too.
    static void renotify(const platform::notifications::NotificationRequest& request);
};

}  // namespace norvia
