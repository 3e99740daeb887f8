// The session helper: lifecycle observers, the "ksession" background task and the session end.
#include "core/SessionHelper.h"

#include <cmath>
#include <ctime>
#include <string>
#include <utility>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/NotificationCenter.h"

namespace norvia {

namespace ui = platform::ui;

// One background task. The identifier is known only once beginBackgroundTask has returned, and the
// system may expire the task before that; whoever comes second ends it. The task is ended once.
struct SessionHelper::TaskCell {
    std::mutex m;
    BackgroundTaskIdentifier id = ui::BackgroundTaskInvalid;
    bool idKnown = false;
    bool endRequested = false;
    bool ended = false;

    // Records the identifier the task was begun with; ends it at once when an end came first.
    void publish(BackgroundTaskIdentifier begun) {
        BackgroundTaskIdentifier toEnd = ui::BackgroundTaskInvalid;
        {
            std::lock_guard<std::mutex> lk(m);
            id = begun;
            idKnown = true;
            if (endRequested && !ended) {
                ended = true;
                toEnd = id;
            }
        }
        if (toEnd != ui::BackgroundTaskInvalid) ui::Application::shared().endBackgroundTask(toEnd);
    }

    // Ends the task (later, when its identifier is not known yet). Safe to call more than once.
    void end() {
        BackgroundTaskIdentifier toEnd = ui::BackgroundTaskInvalid;
        {
            std::lock_guard<std::mutex> lk(m);
            endRequested = true;
            if (idKnown && !ended) {
                ended = true;
                toEnd = id;
            }
        }
        if (toEnd != ui::BackgroundTaskInvalid) ui::Application::shared().endBackgroundTask(toEnd);
    }

    BackgroundTaskIdentifier identifier() {
        std::lock_guard<std::mutex> lk(m);
        return idKnown ? id : ui::BackgroundTaskInvalid;
    }
};

namespace {

// The platform's default description of a moment: "2024-01-12 09:42:01 +0000".
std::string defaultDateDescription(double unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(std::floor(unixSeconds));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[40];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return std::string(buffer, n);
}

}  // namespace

std::shared_ptr<SessionHelper> SessionHelper::make(std::uint64_t sessionIdleTimeout) {
    return std::shared_ptr<SessionHelper>(new SessionHelper(sessionIdleTimeout));
}

SessionHelper::SessionHelper(std::uint64_t sessionIdleTimeout) : sessionIdleTimeout_(sessionIdleTimeout) {}

SessionHelper::~SessionHelper() {
    // A helper that goes away (start-up replaced it) leaves no task of its own running and no
    // registration behind.
    platform::NotificationCenter::defaultCenter().removeObserver(static_cast<const void*>(this));
    if (bgTask_) bgTask_->end();
}

void SessionHelper::registerListeners() {
    {
        std::lock_guard<std::mutex> lk(m_);
        if (registered_) return;
        registered_ = true;
    }
    auto& center = platform::NotificationCenter::defaultCenter();
    const std::weak_ptr<SessionHelper> weakSelf = weak_from_this();
    const std::weak_ptr<const void> owner = std::static_pointer_cast<const void>(shared_from_this());
    // The handler runs on the posting thread (the application posts on the main thread), and only
    // while the helper is alive.
    auto observe = [&](const char* name, void (SessionHelper::*handler)()) {
        center.addObserver(owner, name, nullptr, nullptr, [weakSelf, handler](const platform::Notification&) {
            if (auto self = weakSelf.lock()) ((*self).*handler)();
        });
    };
    observe(ui::ApplicationDidBecomeActiveNotification, &SessionHelper::appBecameActive);
    observe(ui::ApplicationWillResignActiveNotification, &SessionHelper::appBecameInactive);
    observe(ui::ApplicationDidEnterBackgroundNotification, &SessionHelper::appBecameBackground);
    observe(ui::ApplicationWillTerminateNotification, &SessionHelper::appWillTerminate);
}

void SessionHelper::initialize() {}

// ---- handlers ----------------------------------------------------------------------------------------

void SessionHelper::appBecameActive() {
    std::shared_ptr<TaskCell> running;
    {
        std::lock_guard<std::mutex> lk(m_);
        // The first activation after creation or after a session end only clears the flag. A task
        // still running is ended either way: coming back to the foreground leaves none behind (also
        // one begun before a session end).
        if (startNewSession_) startNewSession_ = false;
        running = std::move(bgTask_);
    }
    if (running) running->end();
}

void SessionHelper::appBecameInactive() {
    const double now = platform::dispatch::clock().now();
    std::lock_guard<std::mutex> lk(m_);
    becameInactiveAt_ = now;
}

void SessionHelper::appBecameBackground() {
    auto cell = std::make_shared<TaskCell>();
    const std::weak_ptr<SessionHelper> weakSelf = weak_from_this();
    // The expiration handler ends the task it belongs to (not whatever the helper records by then)
    // and forgets it when the helper still records it.
    auto onExpiry = [cell, weakSelf] {
        cell->end();
        if (auto self = weakSelf.lock()) {
            std::lock_guard<std::mutex> lk(self->m_);
            if (self->bgTask_ == cell) self->bgTask_.reset();
        }
    };
    const BackgroundTaskIdentifier id =
        ui::Application::shared().beginBackgroundTask(kBackgroundTaskName, std::move(onExpiry));
    cell->publish(id);

    std::shared_ptr<TaskCell> previous;
    {
        std::lock_guard<std::mutex> lk(m_);
        previous = std::exchange(bgTask_, cell);
        if (!becameInactiveAt_) becameInactiveAt_ = platform::dispatch::clock().now();
    }
    // A task still recorded from an earlier background phase is ended, not dropped.
    if (previous) previous->end();
}

void SessionHelper::appWillTerminate() {
    stampInactiveIfAbsent();
    sessionDidEnd();
}

void SessionHelper::sessionDidEnd() {
    {
        std::lock_guard<std::mutex> lk(m_);
        startNewSession_ = true;
    }
    // Printed in the debug form of a text, so the line is wrapped in double quotes.
    platform::console::print("\"Session ended " + defaultDateDescription(platform::dispatch::clock().now()) + "\"");
    // Termination is not held up: nothing in the SDK reports the session end or has anything to
    // finish here, so there is no signal to wait for (waiting would only block the main thread
    // while the app terminates).
}

void SessionHelper::stampInactiveIfAbsent() {
    const double now = platform::dispatch::clock().now();
    std::lock_guard<std::mutex> lk(m_);
    if (!becameInactiveAt_) becameInactiveAt_ = now;
}

// ---- state ----------------------------------------------------------------------------------------------

bool SessionHelper::startNewSession() const {
    std::lock_guard<std::mutex> lk(m_);
    return startNewSession_;
}

std::optional<double> SessionHelper::becameInactiveAt() const {
    std::lock_guard<std::mutex> lk(m_);
    return becameInactiveAt_;
}

SessionHelper::BackgroundTaskIdentifier SessionHelper::bgTask() const {
    std::shared_ptr<TaskCell> cell;
    {
        std::lock_guard<std::mutex> lk(m_);
        cell = bgTask_;
    }
    return cell ? cell->identifier() : ui::BackgroundTaskInvalid;
}

std::uint64_t SessionHelper::sessionIdleTimeout() const {
    std::lock_guard<std::mutex> lk(m_);
    return sessionIdleTimeout_;
}

void SessionHelper::setSessionIdleTimeout(std::uint64_t value) {
    std::lock_guard<std::mutex> lk(m_);
    sessionIdleTimeout_ = value;
}

}  // namespace norvia
