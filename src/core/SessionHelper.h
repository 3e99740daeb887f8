// SessionHelper: follows the host app's lifecycle for the SDK's session bookkeeping. It keeps a
// background task named "ksession" running while the app is in the background and prints a
// "Session ended " line when the app terminates. It sends nothing and stores nothing; the stored
// session counters are advanced by start-up.
//
// The facade holds the helper (NorviaState::sessionHelper()); the notification center holds it
// only weakly, so a helper that has been replaced or released is never called. Make one with
// SessionHelper::make(), then call registerListeners() once.
//
// The application posts its lifecycle notifications on the thread that moves the app (the main
// thread), and the handlers run there, on the posting thread. The helper's state is still behind a
// mutex of its own, so that readers on other threads and the system's expiration handlers (which
// may run on any thread) see it consistently; no lock is held while the application is called.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "NorviaPlatform/UIApplication.h"

namespace norvia {

class SessionHelper : public std::enable_shared_from_this<SessionHelper> {
public:
    using BackgroundTaskIdentifier = platform::ui::BackgroundTaskIdentifier;

    // The name of the background task kept while the app is in the background.
    static constexpr const char* kBackgroundTaskName = "ksession";

    // A helper that has not registered yet; start-up passes 3. The idle time-out is kept only.
    static std::shared_ptr<SessionHelper> make(std::uint64_t sessionIdleTimeout);
    ~SessionHelper();

    SessionHelper(const SessionHelper&) = delete;
    SessionHelper& operator=(const SessionHelper&) = delete;

    // Observes, with the default notification center and from any sender, did-become-active,
    // will-resign-active, did-enter-background and will-terminate, in this order. A second call
    // does nothing. The registrations end when the helper goes away.
    void registerListeners();

    // Declared for hosts of the original interface; it does nothing.
    void initialize();

    // ---- state (for the SDK and its tests) --------------------------------------------------------

    // True until the first did-become-active after creation, and again after a session end.
    bool startNewSession() const;
    // When the app last resigned active (or entered the background or began to terminate without
    // an earlier stamp), in seconds since 1970 on the dispatch clock; never cleared.
    std::optional<double> becameInactiveAt() const;
    // The running "ksession" task, or BackgroundTaskInvalid.
    BackgroundTaskIdentifier bgTask() const;
    std::uint64_t sessionIdleTimeout() const;
    void setSessionIdleTimeout(std::uint64_t value);

private:
    explicit SessionHelper(std::uint64_t sessionIdleTimeout);

    // The lifecycle handlers; reached only through the notification center.
    void appBecameActive();
    void appBecameInactive();
    void appBecameBackground();
    void appWillTerminate();
    void sessionDidEnd();

    // Stamps becameInactiveAt with the current time unless it already holds one.
    void stampInactiveIfAbsent();

    // The record of one background task, shared between the helper and the task's expiration
    // handler, so that the handler ends exactly the task it was begun for.
    struct TaskCell;

    mutable std::mutex m_;
    bool startNewSession_ = true;
    std::optional<double> becameInactiveAt_;
    std::shared_ptr<TaskCell> bgTask_;  // null: no task (BackgroundTaskInvalid)
    std::uint64_t sessionIdleTimeout_;
    bool registered_ = false;
};

}  // namespace norvia
