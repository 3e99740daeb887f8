// The application: state and lifecycle notifications, background tasks, badge, URL opening,
// remote-notification registration and the key window. Thread-safe. The lifecycle drivers are what
// the host's run loop (or a test) calls when the system moves the app between states.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

class Application {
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
    // Test/host driver: runs the expiration handler of every running task once (no lock held). A task
    // its handler does not end stays listed; its handler does not run again.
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

    // Remote notifications.
    void registerForRemoteNotifications();
    void unregisterForRemoteNotifications();
    bool isRegisteredForRemoteNotifications() const;
    int registerForRemoteNotificationsCount() const;
    int unregisterForRemoteNotificationsCount() const;

    // The key window (set by Window::makeKeyAndVisible); may be null.
    std::shared_ptr<Window> keyWindow() const;
    void setKeyWindow(std::shared_ptr<Window> window);

    // Back to the launch state: inactive, no tasks, badge 0, no opened URLs, default predicate and
    // handler, counters 0, not registered, no key window. For tests.
    void resetForTesting();

private:
    Application();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvia::platform::ui
