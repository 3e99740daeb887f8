// The repeating reminder notification: cancelling it.
#include "core/ScheduledReminder.h"

#include <string>
#include <vector>

#include "NorviaPlatform/UserNotifications.h"
#include "core/Storage.h"

namespace norvia {

void ScheduledReminder::cancelScheduledNotifications() {
    StorageManager storage;
    auto identifier = storage.getScheduledId();
    if (!identifier) return;
    storage.removeScheduledId();  // removes "nv_sch_id" and synchronizes
    const std::vector<std::string> ids{*identifier};
    auto& center = platform::notifications::UserNotificationCenter::current();
    center.removeDeliveredNotifications(ids);
    center.removePendingNotificationRequests(ids);
}

}  // namespace norvia
