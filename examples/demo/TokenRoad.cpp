/*
 * Takes the SDK through device token registration, the badge counter, the reminder and a silent
 * push, printing what comes back. Registration results arrive through callbacks, so the road pumps
 * the main run loop while it watches an atomic flag set by the app's handlers and the delegate's
 * atomic call count. That count is not reset between steps, which makes the order of the
 * registrations matter. The SDK delegate found at the start is put back at the end.
 */
#include "TokenRoad.h"

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/NorviaVaask.h"

namespace demo {

namespace {

using namespace norvia;
namespace notifications = norvia::platform::notifications;
using platform::dispatch::RunLoop;
using platform::ui::Application;

// Prints the delegate calls of this road as they arrive (on the SDK's callback queues) and counts
// them, so the road knows when a registration has ended.
class TokenDelegate : public NorviaVaaskDelegate {
public:
    void notificationTokenChanged(const std::string& token) override {
        say("notificationTokenChanged(token: " + token + ")");
    }
    void norviaInited(bool success) override { say(std::string("norviaInited(") + (success ? "true" : "false") + ")"); }

    // Atomic because callback queues raise it while the road's thread reads it without the mutex.
    std::atomic<int> calls{0};

private:
    void say(const std::string& what) {
        {
            // Keeps lines from different callback queues from mixing. It covers this delegate's
            // output only, not what the road itself prints.
            std::lock_guard<std::mutex> lk(m_);
            std::cout << "  [delegate] " << what << "\n" << std::flush;
        }
        // Raised after the line is printed, so a waiter that sees the new count knows the line is
        // already out.
        ++calls;
    }
    std::mutex m_;
};

void waitForCalls(const TokenDelegate& delegate, int count) {
    // Compares with >= because several calls may arrive between two checks. Running into the limit
    // is not reported, and the road simply goes on.
    RunLoop::main().runUntil([&] { return delegate.calls.load() >= count; }, 5.0);
}

// Keeps an unset badge apart from a badge of 0.
std::string badgeText(const std::optional<int>& badge) { return badge ? std::to_string(*badge) : "(none)"; }

}  // namespace

void runTokenRoad(const Backend& backend) {
    std::cout << "\n== Device token, badge, reminder and administrative pushes\n" << std::flush;
    auto previous = NorviaVaask::norviaDelegate();
    auto delegate = std::make_shared<TokenDelegate>();
    NorviaVaask::setNorviaDelegate(delegate);

    // The app delegate's registration callbacks forward the token to the SDK, as a host's do.
    auto& app = Application::shared();
    // The handlers capture this local by reference, so they must be removed before the function
    // returns.
    std::atomic<bool> delivered{false};
    app.setRemoteNotificationHandlers(
        [&delivered](const std::vector<std::uint8_t>& token) {
            std::cout << "[app] didRegisterForRemoteNotifications: " << token.size() << " bytes\n" << std::flush;
            NorviaVaask::registerToken(token);
            // Set after the token has been handed to the SDK, so the wait on the flag cannot end
            // before that call has returned.
            delivered = true;
        },
        [&delivered](const std::string& error) {
            std::cout << "[app] didFailToRegisterForRemoteNotifications: " << error << "\n" << std::flush;
            delivered = true;
        });
    // Scripted once for the two successful registrations below, so that the second brings the same
    // token. The bytes 0x00 and 0x0f need padding to two digits in a hex form.
    app.scriptDeviceToken({0x7a, 0x00, 0x0f, 0xa0, 0xc3, 0x5e, 0x91, 0x2b});

    std::cout << "[app] registerForRemoteNotifications()\n";
    const int before = backend.requestCount();
    app.registerForRemoteNotifications();
    RunLoop::main().runUntil([&] { return delivered.load(); }, 5.0);
    waitForCalls(*delegate, 2);  // the new token, then the registration's outcome
    // The count was saved before registering, so a request that has already arrived ends this wait
    // at once.
    RunLoop::main().runUntil([&] { return backend.requestCount() > before; }, 1.0);

    std::cout << "[app] the same token once more (already registered: nothing is sent)\n";
    // Cleared before registering again; a flag still true from the last round would end the wait
    // immediately.
    delivered = false;
    app.registerForRemoteNotifications();
    RunLoop::main().runUntil([&] { return delivered.load(); }, 5.0);
    // A total since the start of the road: two calls from the first registration and one from this
    // one.
    waitForCalls(*delegate, 3);

    std::cout << "[app] a failed registration\n";
    delivered = false;
    app.scriptRegistrationFailure("no valid aps-environment entitlement");
    app.registerForRemoteNotifications();
    // Only the app's handler is awaited, since the failure handler passes nothing on to the SDK.
    RunLoop::main().runUntil([&] { return delivered.load(); }, 5.0);
    // Removes the lambdas that refer to the local flag; a later registration would otherwise write
    // to a variable that is gone.
    app.setRemoteNotificationHandlers(nullptr, nullptr);

    // The badge counter: the app icon, then a notification being built.
    std::cout << "Badge:\n";
    // Starting from 0 makes the figures printed below depend only on the calls that follow, not on
    // a badge left by an earlier road.
    NorviaVaask::setAppBadge(0);
    NorviaVaask::addNotificationCount();
    NorviaVaask::addNotificationCount();
    std::cout << "  two new notifications: app icon badge " << app.applicationIconBadgeNumber() << "\n";
    NorviaVaask::decreseNotificationCount();
    std::cout << "  one read: app icon badge " << app.applicationIconBadgeNumber() << "\n";
    auto content = std::make_shared<notifications::MutableNotificationContent>();
    // This overload takes the content being built, so the badge is read back from it; the icon's
    // number is printed beside it for comparison.
    NorviaVaask::addNotificationCount(content);
    std::cout << "  a notification being built gets badge " << badgeText(content->badge()) << " (app icon stays "
              << app.applicationIconBadgeNumber() << ")\n";

    // The reminder: the host's text, scheduled with the interval of the configuration.
    NorviaVaask::setNotification("Your basket misses you");
    // Comes after the text is set, so that the text is in place when the reminder is scheduled.
    NorviaVaask::updateScheduler();
    std::cout << "Reminder, pending in the notification centre:\n";
    for (const auto& request : notifications::UserNotificationCenter::current().pendingRequests()) {
        std::cout << "  " << request.identifier << ": \"" << request.content.title << "\" / \""
                  << request.content.subtitle << "\"";
        // The trigger is optional, so a request without one is listed with no interval.
        if (request.trigger)
            std::cout << ", every " << request.trigger->timeInterval << " s"
                      << (request.trigger->repeats ? " (repeating)" : "");
        std::cout << "\n";
    }

    // A silent administrative push with a beacon list.
    const notifications::UserInfo payload = {
        {"aps",
         {{"content-available", 1},
          {"alert",
           {{"bl",
             {{{"id", "store-entrance"}, {"ib", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"}, {"major", 1}, {"minor", 7}},
              {{"id", "checkout"}, {"ib", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"}, {"major", 1}}}}}}}}};
    std::cout << "Administrative push with a beacon list:\n";
    // The callback captures nothing and works only on its arguments, so it does not depend on this
    // function's locals.
    NorviaVaask::didReciveAdministrativeNotificationWith(payload, [](std::optional<Geofences> geofences,
                                                                     std::optional<Beacons> beacons) {
        std::cout << "  geofences: " << (geofences ? std::to_string(geofences->gl.size()) : "(none)") << "\n";
        // The geofence line is printed first, so it appears even when there are no beacons.
        if (!beacons) return;
        for (const auto& b : beacons->bl) {
            // Major and minor are optional and print as "-" when absent, which keeps them apart
            // from 0. The payload's "checkout" entry, for example, has major 1 and no minor.
            std::cout << "  beacon " << b.id << " " << b.ib << " major " << (b.major ? std::to_string(*b.major) : "-")
                      << " minor " << (b.minor ? std::to_string(*b.minor) : "-") << "\n";
        }
    });
    std::cout << std::flush;
    // Done last, so that the calls made during this road reach its own delegate.
    NorviaVaask::setNorviaDelegate(previous);
}

}  // namespace demo
