// The repeating reminder notification that invites the user back to the app: creating it and
// cancelling it. Its identifier is kept under "nv_sch_id" while it is scheduled.
#pragma once

namespace norvia {

class ScheduledReminder {
public:
    ScheduledReminder() = delete;

    // The shortest repeat the notification center accepts; shorter, zero, negative and non-finite
    // intervals are raised to it.
    static constexpr double kMinimumInterval = 60.0;

    // With the push switch on: stores a new identifier under "nv_sch_id" and schedules the
    // reminder under it (title from "nv_notification_text", else "Hey, we are missing you!";
    // subtitle "Check our app again."; the default sound), repeating every interval seconds. With
    // it off, prints "Cannot schedule notifications, please enable push".
    static void createScheduledNotification(double interval);

    // The repeat interval of a reminder asked for with this interval.
    static double effectiveInterval(double interval);

    // Removes the delivered and pending request whose identifier is stored under "nv_sch_id", and
    // the stored identifier; nothing when none is stored.
    static void cancelScheduledNotifications();
};

}  // namespace norvia
