// The repeating reminder notification: creating and cancelling it.
#include "core/ScheduledReminder.h"

#include <cmath>
#include <string>
#include <vector>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "NorviaPlatform/UserNotifications.h"
#include "core/NorviaState.h"
#include "core/Storage.h"

namespace norvia {

namespace {
constexpr const char* kDefaultTitle = "Hey, we are missing you!";
constexpr const char* kSubtitle = "Check our app again.";
}  // namespace

// Examples: 30 gives 60, 60 stays 60, 3600 stays 3600, and NaN gives 60.
double ScheduledReminder::effectiveInterval(double interval) {
    // An infinite interval would be refused by the notification center while "nv_sch_id" already
    // named it, so it counts as no usable interval, like NaN.
    if (!std::isfinite(interval) || interval < kMinimumInterval) return kMinimumInterval;
    return interval;
}

// "nv_sch_id" holds one identifier, so cancel an earlier reminder before calling this. Otherwise
// its identifier is overwritten and cancelScheduledNotifications() can no longer find it.
void ScheduledReminder::createScheduledNotification(double interval) {
    if (!NorviaState::storageManager()->getBool(StorageKey::nv_push)) {
        platform::console::print("Cannot schedule notifications, please enable push");
        return;
    }
    const std::string identifier = platform::makeUUIDString();
    StorageManager storage;
    // Stored and synchronized before the request is added, so a scheduled reminder always has an
    // identifier to cancel it by.
    storage.set(identifier, StorageKey::nv_sch_id);
    storage.sync();

    namespace notifications = platform::notifications;
    notifications::NotificationContent content;
    // The default title is used only when no text is stored; a stored empty text is kept.
    content.title =
        NorviaState::storageManager()->getStringFromStorage(StorageKey::nv_notification_text).value_or(kDefaultTitle);
    content.subtitle = kSubtitle;
    content.sound = notifications::NotificationSound::defaultSound();
    // The final true makes the trigger repeat.
    notifications::UserNotificationCenter::current().add(notifications::NotificationRequest(
        identifier, content, notifications::TimeIntervalNotificationTrigger(effectiveInterval(interval), true)));
}

void ScheduledReminder::cancelScheduledNotifications() {
    StorageManager storage;
    auto identifier = storage.getScheduledId();
    if (!identifier) return;
    storage.removeScheduledId();  // removes "nv_sch_id" and synchronizes
    // Built from the local copy, which remains valid after the stored identifier is removed.
    const std::vector<std::string> ids{*identifier};
    auto& center = platform::notifications::UserNotificationCenter::current();
    // A repeating reminder can have a delivered notification and a pending request at once, so
    // both are removed.
    center.removeDeliveredNotifications(ids);
    center.removePendingNotificationRequests(ids);
}

}  // namespace norvia
