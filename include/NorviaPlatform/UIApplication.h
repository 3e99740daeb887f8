// The application: state and lifecycle notifications, background tasks, badge, URL opening,
// remote-notification registration and the key window. Thread-safe. The lifecycle drivers are what
// the host's run loop (or a test) calls when the system moves the app between states.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NorviaPlatform/Export.h"

namespace norvia::platform::ui {

class Window;

inline constexpr const char* ApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* ApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* ApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* ApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* ApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";

enum class ApplicationState { active = 0, inactive = 1, background = 2 };

using BackgroundTaskIdentifier = std::uint64_t;
inline constexpr BackgroundTaskIdentifier BackgroundTaskInvalid = 0;

class NORVIA_PLATFORM_API Application {
public:
    static Application& shared();

    ApplicationState applicationState() const;

    // Lifecycle drivers. Each moves along the platform's path and posts the notifications of the steps
    // it takes, on the calling thread, with this application as object:
    //   becomeActive():    background -> (WillEnterForeground) inactive -> (DidBecomeActive) active
    //   resignActive():    active -> (WillResignActive) inactive
    //   enterBackground(): active -> (WillResignActive) inactive -> (DidEnterBackground) background
    //   enterForeground(): background -> (WillEnterForeground) inactive
    //   terminate():       (WillTerminate); the state stays as it is
    // A driver called in its target state does nothing. The app starts inactive.
    void becomeActive();
    void resignActive();
    void enterBackground();
    void enterForeground();
    void terminate();

    // Background tasks. The handler runs when the system (expireBackgroundTasks) expires the task.
    BackgroundTaskIdentifier beginBackgroundTask(const std::string& name, std::function<void()> expirationHandler);
    BackgroundTaskIdentifier beginBackgroundTask(std::function<void()> expirationHandler);
    // Ending an unknown or already ended task does nothing.
    void endBackgroundTask(BackgroundTaskIdentifier identifier);
    // Names of the tasks begun and not yet ended, in the order they were begun.
    std::vector<std::string> activeBackgroundTasks() const;
    // Driver of the system (for hosts): runs the expiration handler of every running task once (no
    // lock held). A task its handler does not end stays listed; its handler does not run again.
    void expireBackgroundTasks();

    long applicationIconBadgeNumber() const;
    void setApplicationIconBadgeNumber(long value);

    // URL opening. canOpenURL answers the installed predicate (default: true for any text that starts
    // with a valid scheme followed by ':'). open() asks the installed handler (default: canOpenURL),
    // records the URL when it was opened and runs the completion with the outcome on the main queue.
    bool canOpenURL(const std::string& url) const;
    void open(const std::string& url, std::function<void(bool success)> completion = nullptr);
    void setCanOpenURLPredicate(std::function<bool(const std::string& url)> predicate);  // nullptr: default
    void setURLHandler(std::function<bool(const std::string& url)> handler);             // nullptr: default
    // URLs opened successfully, oldest first.
    std::vector<std::string> openedURLs() const;
    void clearOpenedURLs();

    // Remote notifications. Each registration ends on the main queue in the host's handlers: the token
    // handler with the scripted token bytes, or the failure handler with the scripted error. The
    // handlers in force when the main queue runs the delivery are called (none: nothing happens);
    // a delivery queued before a reset of the application (by the tests) is dropped.
    void registerForRemoteNotifications();
    void unregisterForRemoteNotifications();
    bool isRegisteredForRemoteNotifications() const;
    int registerForRemoteNotificationsCount() const;
    int unregisterForRemoteNotificationsCount() const;

    // The host's pair of registration callbacks (the app delegate's did-register and did-fail
    // calls); either may be null.
    using DeviceTokenHandler = std::function<void(const std::vector<std::uint8_t>& deviceToken)>;
    using RegistrationFailureHandler = std::function<void(const std::string& errorDescription)>;
    void setRemoteNotificationHandlers(DeviceTokenHandler didRegister, RegistrationFailureHandler didFail);

    // Drivers of the system's push service (for hosts): what the next registrations deliver. The token
    // is defaultDeviceToken() unless one is scripted; scripting a failure lasts until a token is
    // scripted again.
    void scriptDeviceToken(std::vector<std::uint8_t> deviceToken);
    void scriptRegistrationFailure(std::string errorDescription);
    // 32 bytes, 0x00 to 0x1f.
    static std::vector<std::uint8_t> defaultDeviceToken();

    // The key window (set by Window::makeKeyAndVisible); may be null.
    std::shared_ptr<Window> keyWindow() const;
    void setKeyWindow(std::shared_ptr<Window> window);

#ifdef NORVIA_TEST_DRIVERS
    // Back to the launch state: inactive, no tasks, badge 0, no opened URLs, default predicate and
    // handler, counters 0, not registered, no registration handlers, the default token scripted, no
    // key window. For tests.
    void resetForTesting();
#endif  // NORVIA_TEST_DRIVERS

private:
    Application();
    struct NORVIA_PLATFORM_LOCAL Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvia::platform::ui
