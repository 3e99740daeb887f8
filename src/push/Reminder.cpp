// The repeating reminder notification: cancelling it.
#include <string>
#include <vector>

#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaaskFacade.h"
#include "NorviaVaask/Storage.h"

namespace norvia {

void NorviaVaask::cancelScheduledNotifications() {
    StorageManager storage;
    auto identifier = storage.getScheduledId();
    // With no stored identifier the notification center is left alone, so a second call in a row
    // does nothing.
    if (!identifier) return;
    storage.removeScheduledId();  // removes "nv_sch_id" and synchronizes
    const std::vector<std::string> ids{*identifier};
    auto& center = platform::notifications::UserNotificationCenter::current();
    // A repeating reminder can be on display and still scheduled under one identifier; clearing
    // only the delivered ones would let it fire again.
    center.removeDeliveredNotifications(ids);
    center.removePendingNotificationRequests(ids);
}

}  // namespace norvia
