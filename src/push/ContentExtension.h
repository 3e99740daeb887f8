#pragma once
// The content extension's support calls: the messages of a delivered notification as the host's
// records, and the size the extension's view would like.
#include <optional>

#include "NorviaPlatform/UIGeometry.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/RecordsHost.h"

namespace norvia {

class ContentExtension {
public:
    // The notification's user info read back into one record per message: a plain push gives one,
    // a campaign object one per message, in order. Absent when the user info is neither (two lines
    // name the two decoding errors), is not a JSON dictionary (silently), or cannot be written as
    // JSON ("JSON serialization failed " + the reason).
    static std::optional<NotificationObject> getNotificationContent(
        const platform::notifications::NotificationRequest& request);

    // The screen's width by 120 points when the first message's layout ("el") is 3, else by 0.8
    // times the width.
    static platform::ui::Size getPreferedContentSize(const platform::notifications::Notification& notification);
};

}  // namespace norvia
