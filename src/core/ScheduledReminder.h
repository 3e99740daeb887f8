// The repeating reminder notification, as far as storage and the notification centre go: its
// identifier is kept under "nv_sch_id". Creating the reminder belongs to the push subsystem, which
// cancels through here as well.
#pragma once

namespace norvia {

class ScheduledReminder {
public:
    ScheduledReminder() = delete;

    // Removes the delivered and pending request whose identifier is stored under "nv_sch_id", and
    // the stored identifier; nothing when none is stored.
    static void cancelScheduledNotifications();
};

}  // namespace norvia
