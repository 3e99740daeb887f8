#pragma once
// Taps on notifications and their buttons: conversion trackers, the tapped action's link, and the
// re-notification of the last campaign.
#include "NorviaPlatform/UserNotifications.h"

namespace norvia {

class PushTaps {
public:
    // Fetches the last campaign again and posts it as a new local notification one second later.
    // The carousel's conversion button calls it too.
    static void renotify(const platform::notifications::NotificationRequest& request);
};

}  // namespace norvia
