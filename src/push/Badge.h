// Small push calls of the host around notifications: the persisted badge counter ("nv_badge")
// applied to a notification being built or to the app icon, the reminder's text, the region lists
// of silent administrative pushes, and the iBeacon proximity call.
//
// Every call runs on the caller's thread (the host calls the badge operations from the main
// thread). The badge calls and the administrative push do nothing while the stored push switch
// ("nv_push") is off or absent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "NorviaPlatform/Location.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/RecordsRegion.h"

namespace norvia {

class NorviaBadge {
public:
    NorviaBadge() = delete;

    using ContentPtr = std::shared_ptr<platform::notifications::MutableNotificationContent>;

    // Counter + 1 (1 when none is stored), applied and stored.
    static void addNotificationCount(const ContentPtr& content);
    // Counter - 1 when one is stored (no lower limit), applied and stored; nothing otherwise.
    static void decreseNotificationCount(const ContentPtr& content);
    // Counter = value, applied to the app icon and stored.
    static void setAppBadge(std::int64_t value);

    // Applying the counter: the content's badge when a content is given, else the app icon's. A
    // counter beyond the badge's range is applied as the nearest value it can hold.
    static void apply(std::int64_t counter, const ContentPtr& content);

    // Stores the reminder's title under "nv_notification_text"; no switch is consulted.
    static void setNotification(const std::string& text);
};

class NorviaAdministrativePush {
public:
    NorviaAdministrativePush() = delete;

    using Completion = std::function<void(std::optional<Geofences> geofences, std::optional<Beacons> beacons)>;

    // A silent push whose "aps" -> "alert" object carries region lists: a "gl" list of objects
    // gives the geofences (and no beacons, whatever else the alert holds), else a "bl" list of
    // objects gives the beacons. Elements from which no region can be built are skipped. Any other
    // shape returns without calling the completion.
    static void didReciveAdministrativeNotificationWith(const platform::notifications::UserInfo& userInfo,
                                                        const Completion& completion);

    // Has no effect.
    static void sendiBeaconProximity(const platform::location::Beacon& beacon);
};

}  // namespace norvia
