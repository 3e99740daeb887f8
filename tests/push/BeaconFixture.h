// What the beacon monitor's tests share: a private app group (the throttle table's suite and the
// notification centre's store), a manual clock, the console captured, the location platform and
// the notification centre fresh, and the SDK's two regions as its settings give them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Location.h"
#include "NorviaPlatform/UserNotifications.h"
#include "TempAppGroup.h"
#include "core/NorviaState.h"
#include "push/BeaconManager.h"
#include "push/PushState.h"
#include "settings/Settings.h"

namespace norvia::test {

namespace location = platform::location;
namespace notifications = platform::notifications;

class BeaconFixture : public ::testing::Test {
protected:
    void SetUp() override {
        location::LocationManager::resetForTesting();
        notifications::UserNotificationCenter::current().resetForTesting();
        platform::dispatch::RunLoop::main().drain();
    }
    void TearDown() override {
        PushState::setBeaconMonitor(nullptr);
        platform::dispatch::RunLoop::main().drain();
        notifications::UserNotificationCenter::current().resetForTesting();
        location::LocationManager::resetForTesting();
    }

    static std::string firstId() { return setting(Setting::BeaconFirstIdentifier); }
    static std::string secondId() { return setting(Setting::BeaconSecondIdentifier); }
    static std::shared_ptr<location::BeaconRegion> firstRegion() {
        return location::BeaconRegion::make(setting(Setting::BeaconFirstUUID), firstId());
    }
    static std::shared_ptr<location::BeaconRegion> secondRegion() {
        return location::BeaconRegion::make(setting(Setting::BeaconSecondUUID), secondId());
    }

    // A monitor held where start-up keeps it.
    static std::shared_ptr<NorviaBeaconManager> startMonitor() {
        auto monitor = NorviaBeaconManager::make();
        PushState::setBeaconMonitor(monitor);
        return monitor;
    }

    static std::vector<notifications::NotificationRequest> added() {
        return notifications::UserNotificationCenter::current().addedRequests();
    }

    // A beacon notification as the monitor posts it.
    static notifications::NotificationRequest beaconRequest(int number, const std::string& body) {
        notifications::NotificationContent content;
        content.title = "Beacon";
        content.body = body;
        return notifications::NotificationRequest("notification.id." + std::to_string(number), content,
                                                  notifications::TimeIntervalNotificationTrigger(1.0, false));
    }

    ManualClockScope clock_;
    TempAppGroup group_;
    ConsoleCapture console_;
};

}  // namespace norvia::test
