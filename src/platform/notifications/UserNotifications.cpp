// The notification center: authorization, settings, categories, pending and delivered requests.
//
// Pending and delivered requests and the categories live in the shared store (see
// platform/notifications/UserNotificationsStore.h); the process's own state (authorization, held
// reads, counters) lives beside it. Both are used under one mutex and change at once when a call is
// made; reads that report through a completion take their snapshot on the center's serial queue, so
// they see every change made before them.
//
// Due requests: every call first delivers what is due (whichever process added it), and the
// process keeps one wake on the dispatch clock for the earliest fire date in the store. With the
// real clock the wake comes at least every second, so a request another process added (and maybe
// left behind when it exited) is seen in time; a manual clock moves only when a test advances it,
// and its wake fires within advance(), so everything due has been delivered by the time it
// returns. Delivering is claimed in the store's transaction, so one process delivers each.
//
// Writes: a write that meets another process's lock for the whole busy time-out is kept, in order,
// and committed by the center's queue as soon as the lock frees (at the latest when the process
// exits); later writes wait behind it. A completion reports the outcome once it is known.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <thread>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UserDefaults.h"
#include "NorviaPlatform/UserNotifications.h"
#include "platform/notifications/UserNotificationsStore.h"

namespace norvia::platform::notifications {

namespace {

using detail::kMinimumRepeatInterval;
using detail::WriteResult;

// How often a process on the real clock looks for requests that other processes added.
constexpr double kScheduleCheckInterval = 1.0;
// While writes are kept: how long each retry waits for the lock, and the pause between retries.
constexpr auto kRetryLockWait = std::chrono::milliseconds(100);
constexpr auto kRetryPause = std::chrono::milliseconds(50);

std::chrono::milliseconds fullLockWait() { return UserDefaults::busyTimeout(); }

NotificationError notStored(const std::string& what) {
    return NotificationError{NotificationErrorCode::notificationNotStored,
                             "The notification center could not store " + what};
}

}  // namespace

struct UserNotificationCenter::State {
    mutable std::mutex m;

    AuthorizationStatus status = AuthorizationStatus::notDetermined;
    AuthorizationOptions granted = AuthorizationOptions::none;
    bool answer = true;
    int authorizationRequests = 0;
    std::optional<AuthorizationOptions> lastOptions;

    NotificationCategorySet categories;
    bool answersCategories = true;
    std::vector<CategoriesCompletion> heldCategoryReads;
    int categoryReads = 0;
    int categoryWrites = 0;

    std::once_flag queueOnce;
    std::shared_ptr<dispatch::Queue> queue;

    detail::NotificationStore store;
    std::vector<NotificationRequest> added;

    // A change to the store, run under the mutex; *delivered: what it delivered.
    using StoreWrite = std::function<WriteResult(detail::NotificationStore&, std::vector<std::string>* delivered)>;
    struct KeptWrite {
        StoreWrite write;
        AddCompletion completion;
        std::string what;
    };
    std::deque<KeptWrite> kept;  // met a lock held elsewhere: committed in order when it frees
    bool retrying = false;       // a retry is queued
    bool exitFlushRegistered = false;

    // The earliest wake scheduled on the clock in force, by the wall date it is for.
    std::weak_ptr<const dispatch::Clock> wakeClock;
    double wakeAt = std::numeric_limits<double>::infinity();

    // What a change leads to once the mutex is let go.
    struct Effects {
        std::vector<std::pair<AddCompletion, std::optional<NotificationError>>> completions;
        std::vector<std::string> delivered;
        bool retry = false;
    };

    void settle(WriteResult result, AddCompletion completion, const std::string& what,
                std::vector<std::string>& delivered, Effects& fx) {
        if (result == WriteResult::committed) {
            fx.delivered.insert(fx.delivered.end(), delivered.begin(), delivered.end());
            if (completion) fx.completions.emplace_back(std::move(completion), std::nullopt);
            return;
        }
        console::print("The notification center could not store " + what);
        if (completion) fx.completions.emplace_back(std::move(completion), notStored(what));
    }

    // Commits kept writes in order while the lock is free; true when none is left.
    bool flushKept(Effects& fx, std::chrono::milliseconds wait) {
        store.setLockWait(wait);
        while (!kept.empty()) {
            std::vector<std::string> delivered;
            const WriteResult result = kept.front().write(store, &delivered);
            if (result == WriteResult::busy) {
                fx.retry = true;
                return false;
            }
            KeptWrite done = std::move(kept.front());
            kept.pop_front();
            settle(result, std::move(done.completion), done.what, delivered, fx);
        }
        return true;
    }

    // Runs the write now, unless earlier writes are still kept (it then waits behind them).
    void perform(StoreWrite write, AddCompletion completion, std::string what, Effects& fx) {
        if (kept.empty() || flushKept(fx, kRetryLockWait)) {
            store.setLockWait(fullLockWait());
            std::vector<std::string> delivered;
            const WriteResult result = write(store, &delivered);
            if (result != WriteResult::busy) {
                settle(result, std::move(completion), what, delivered, fx);
                return;
            }
        }
        kept.push_back(KeptWrite{std::move(write), std::move(completion), std::move(what)});
        fx.retry = true;
    }

    // Delivers what is due at the clock's time; a lock held elsewhere leaves it to the retry.
    void deliverDue(const dispatch::Clock& clock, std::chrono::milliseconds wait, Effects& fx) {
        store.setLockWait(wait);
        std::vector<std::string> delivered;
        const WriteResult result = store.deliverDue(clock.now(), &delivered);
        if (result == WriteResult::busy) fx.retry = true;
        fx.delivered.insert(fx.delivered.end(), delivered.begin(), delivered.end());
    }

    std::weak_ptr<UserNotificationCenterDelegate> delegate;
    std::vector<NotificationResponse> responses;
    // A forked child inherits the parent's manual clock with this center's schedules on it; they
    // are the parent's, and deliver only there.
    const int pid = ::getpid();

    NotificationSettings settings() const {
        NotificationSettings s;
        s.authorizationStatus = status;
        const bool allowed = status == AuthorizationStatus::authorized || status == AuthorizationStatus::provisional;
        auto setting = [&](AuthorizationOptions o) {
            return allowed && hasOptions(granted, o) ? NotificationSetting::enabled : NotificationSetting::disabled;
        };
        s.soundSetting = setting(AuthorizationOptions::sound);
        s.badgeSetting = setting(AuthorizationOptions::badge);
        s.alertSetting = setting(AuthorizationOptions::alert);
        s.notificationCenterSetting = allowed ? NotificationSetting::enabled : NotificationSetting::disabled;
        s.lockScreenSetting =
            status == AuthorizationStatus::authorized && hasOptions(granted, AuthorizationOptions::alert)
                ? NotificationSetting::enabled
                : NotificationSetting::disabled;
        s.alertStyle = s.alertSetting == NotificationSetting::enabled && status == AuthorizationStatus::authorized
                           ? AlertStyle::banner
                           : AlertStyle::none;
        return s;
    }
};

namespace {

// The center of this process. A forked child has none of the parent's threads (the center's queue
// among them) and must not use the parent's connection, so it makes its own on first use.
std::mutex* gCenterMutex = new std::mutex;
UserNotificationCenter* gCenter = nullptr;

void forgetCenterAfterFork() {
    gCenterMutex = new std::mutex;  // the parent's may have been held by a thread that is gone here
    gCenter = nullptr;              // the parent's center is left as it is
}

}  // namespace

UserNotificationCenter& UserNotificationCenter::current() {
    static std::once_flag atfork;
    std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, &forgetCenterAfterFork); });
    std::lock_guard<std::mutex> lk(*gCenterMutex);
    // Lives for the process: scheduled deliveries and queued completions refer to it.
    if (!gCenter) gCenter = new UserNotificationCenter();
    return *gCenter;
}

UserNotificationCenter::UserNotificationCenter() : state_(std::make_unique<State>()) {}

// The center's machinery that works across its calls: the wake on the dispatch clock, kept writes
// and their retries, and what a change leads to once the mutex is let go.
struct UserNotificationCenter::Internals {
    using Effects = State::Effects;

    // What read gives of the store once what is due has been delivered (under the mutex; the
    // effects of the delivery are applied after it).
    template <class Read>
    static auto readTended(const UserNotificationCenter& center, Read read) {
        auto& self = const_cast<UserNotificationCenter&>(center);
        Effects fx;
        decltype(read(*self.state_)) out;
        {
            std::lock_guard<std::mutex> lk(self.state_->m);
            tend(self, kRetryLockWait, fx);
            out = read(*self.state_);
        }
        finish(self, std::move(fx));
        return out;
    }

    // Under the mutex: delivers what is due and keeps a wake for the next fire date.
    static void tend(UserNotificationCenter& c, std::chrono::milliseconds wait, Effects& fx) {
        auto clock = dispatch::currentClock();
        c.state_->deliverDue(*clock, wait, fx);
        arm(c, clock);
    }

    // Under the mutex: makes sure a wake comes by the earliest fire date in the store (and, on the
    // real clock, within a second, to see what other processes add).
    static void arm(UserNotificationCenter& c, const std::shared_ptr<const dispatch::Clock>& clock) {
        auto& s = *c.state_;
        constexpr double never = std::numeric_limits<double>::infinity();
        if (s.wakeClock.lock() != clock) {
            s.wakeClock = clock;
            s.wakeAt = never;
        }
        const double now = clock->now();
        double target = s.store.isConnectedHere() ? s.store.nextFireDate(now).value_or(never) : never;
        if (!clock->isManual()) target = std::min(target, now + kScheduleCheckInterval);
        if (target == never || target >= s.wakeAt) return;
        s.wakeAt = target;
        std::weak_ptr<const dispatch::Clock> weak = clock;
        UserNotificationCenter* self = &c;
        clock->schedule(std::max(0.0, target - now), [self, weak, target] { onWake(*self, weak, target); });
    }

    static void onWake(UserNotificationCenter& c, const std::weak_ptr<const dispatch::Clock>& weak, double at) {
        // A forked child inherits the parent's manual clock with this center's wakes on it; they are
        // the parent's. (The child's center keeps wakes of its own.)
        if (c.state_->pid != ::getpid()) return;
        auto clock = weak.lock();
        if (!clock) return;
        if (clock->isManual()) {
            wake(c, clock, at);
            return;
        }
        // The timer thread only hands it over: a delivery may wait for the lock.
        c.callbackQueue()->async([&c, weak, at] {
            if (auto clock = weak.lock()) wake(c, clock, at);
        });
    }

    static void wake(UserNotificationCenter& c, const std::shared_ptr<const dispatch::Clock>& clock, double at) {
        Effects fx;
        {
            std::lock_guard<std::mutex> lk(c.state_->m);
            auto& s = *c.state_;
            if (s.wakeClock.lock() == clock && s.wakeAt == at) s.wakeAt = std::numeric_limits<double>::infinity();
            if (clock != dispatch::currentClock()) return;  // the next call arms the clock in force
            // A store that no call of this process has opened since the app group changed is left
            // to the next call, which opens it and delivers what is due.
            if (s.store.isConnectedHere()) s.deliverDue(*clock, fullLockWait(), fx);
            arm(c, clock);
        }
        finish(c, std::move(fx));
    }

    // Without the mutex: completions go to the center's queue, deliveries to the delegate, and kept
    // writes to a retry.
    static void finish(UserNotificationCenter& c, Effects fx) {
        for (auto& [completion, error] : fx.completions)
            c.callbackQueue()->async(
                [completion = std::move(completion), error = std::move(error)] { completion(error); });
        for (const auto& id : fx.delivered) c.presentToDelegate(id);
        if (fx.retry) scheduleRetry(c);
    }

    static void scheduleRetry(UserNotificationCenter& c) {
        {
            std::lock_guard<std::mutex> lk(c.state_->m);
            auto& s = *c.state_;
            if (s.retrying) return;
            s.retrying = true;
            if (!s.exitFlushRegistered) {
                s.exitFlushRegistered = true;
                std::atexit(&Internals::flushAtExit);
            }
        }
        c.callbackQueue()->async([&c] { retry(c); });
    }

    // On the center's queue, until nothing is kept: each round waits a little for the lock, so the
    // queue's other work goes on between rounds.
    static void retry(UserNotificationCenter& c) {
        std::this_thread::sleep_for(kRetryPause);
        Effects fx;
        bool again = false;
        {
            std::lock_guard<std::mutex> lk(c.state_->m);
            auto& s = *c.state_;
            if (s.pid != ::getpid()) return;
            s.flushKept(fx, kRetryLockWait);
            auto clock = dispatch::currentClock();
            s.deliverDue(*clock, kRetryLockWait, fx);
            arm(c, clock);  // a request committed just now may be the next due
            again = fx.retry;
            s.retrying = again;
            fx.retry = false;
        }
        finish(c, std::move(fx));
        if (again) c.callbackQueue()->async([&c] { retry(c); });
    }

    // At exit: what is still kept gets one more wait for the lock.
    static void flushAtExit() {
        UserNotificationCenter* c = nullptr;
        {
            std::lock_guard<std::mutex> lk(*gCenterMutex);
            c = gCenter;
        }
        if (!c) return;
        std::lock_guard<std::mutex> lk(c->state_->m);
        auto& s = *c->state_;
        if (s.pid != ::getpid() || s.kept.empty()) return;
        Effects fx;
        s.flushKept(fx, fullLockWait());
        if (!s.kept.empty())
            console::print("The notification center could not store " + std::to_string(s.kept.size()) +
                           " change(s) before the process ended: the store stayed locked");
    }
};

std::shared_ptr<dispatch::Queue> UserNotificationCenter::callbackQueue() const {
    std::call_once(state_->queueOnce, [this] { state_->queue = dispatch::Queue::makeSerial(callbackQueueLabel); });
    return state_->queue;
}

// ---- authorization -------------------------------------------------------------------------------

void UserNotificationCenter::requestAuthorization(AuthorizationOptions options, AuthorizationCompletion completion) {
    bool granted;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        ++state_->authorizationRequests;
        state_->lastOptions = options;
        auto& s = *state_;
        const bool wantsProvisional = hasOptions(options, AuthorizationOptions::provisional);
        if (s.status == AuthorizationStatus::notDetermined && wantsProvisional) {
            // Provisional permission is given quietly, without asking the user.
            s.status = AuthorizationStatus::provisional;
            s.granted = options;
        } else if (s.status == AuthorizationStatus::notDetermined ||
                   (s.status == AuthorizationStatus::provisional && !wantsProvisional)) {
            // The permission dialog: the scripted answer is the user's.
            s.status = s.answer ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
            s.granted = s.answer ? options : AuthorizationOptions::none;
        }
        granted = s.status == AuthorizationStatus::authorized || s.status == AuthorizationStatus::provisional;
    }
    if (completion)
        callbackQueue()->async([completion = std::move(completion), granted] { completion(granted, std::nullopt); });
}

void UserNotificationCenter::getNotificationSettings(SettingsCompletion completion) {
    if (!completion) return;
    callbackQueue()->async([this, completion = std::move(completion)] { completion(notificationSettings()); });
}

AuthorizationStatus UserNotificationCenter::authorizationStatus() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->status;
}

NotificationSettings UserNotificationCenter::notificationSettings() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->settings();
}

// ---- categories ----------------------------------------------------------------------------------

void UserNotificationCenter::setNotificationCategories(NotificationCategorySet categories) {
    Internals::Effects fx;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        ++state_->categoryWrites;
        state_->perform(
            [categories = std::move(categories)](detail::NotificationStore& store, std::vector<std::string>*) {
                return store.setCategories(categories);
            },
            nullptr, "the categories", fx);
    }
    Internals::finish(*this, std::move(fx));
}

void UserNotificationCenter::getNotificationCategories(CategoriesCompletion completion) {
    {
        std::lock_guard<std::mutex> lk(state_->m);
        ++state_->categoryReads;
        if (!state_->answersCategories) {
            if (completion) state_->heldCategoryReads.push_back(std::move(completion));
            return;
        }
    }
    if (!completion) return;
    callbackQueue()->async([this, completion = std::move(completion)] { completion(notificationCategories()); });
}

NotificationCategorySet UserNotificationCenter::notificationCategories() const {
    auto& self = const_cast<UserNotificationCenter&>(*this);
    Internals::Effects fx;
    NotificationCategorySet out;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        Internals::tend(self, kRetryLockWait, fx);
        out = state_->store.categories();
    }
    Internals::finish(self, std::move(fx));
    return out;
}

void UserNotificationCenter::setAnswersCategories(bool answers) {
    std::vector<CategoriesCompletion> held;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        state_->answersCategories = answers;
        if (answers) held.swap(state_->heldCategoryReads);
    }
    for (auto& completion : held)
        callbackQueue()->async([this, completion = std::move(completion)] { completion(notificationCategories()); });
}

// ---- requests ------------------------------------------------------------------------------------

void UserNotificationCenter::add(NotificationRequest request, AddCompletion completion) {
    std::optional<NotificationError> error;
    if (request.trigger) {
        const auto& t = *request.trigger;
        if (!std::isfinite(t.timeInterval) || t.timeInterval <= 0) {
            error = NotificationError{NotificationErrorCode::invalidTrigger,
                                      "The time interval of a trigger must be greater than 0"};
        } else if (t.repeats && t.timeInterval < kMinimumRepeatInterval) {
            error = NotificationError{NotificationErrorCode::invalidTrigger,
                                      "The time interval of a repeating trigger must be at least 60 seconds"};
        }
    }
    if (error) {
        if (completion) callbackQueue()->async([completion = std::move(completion), error] { completion(error); });
        return;
    }

    request.content.userInfo =
        request.content.userInfo.is_object() ? std::move(request.content.userInfo) : UserInfo::object();
    Internals::Effects fx;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        auto& s = *state_;
        s.added.push_back(request);
        auto clock = dispatch::currentClock();
        const std::string what = "the request \"" + request.identifier + "\"";
        Internals::tend(*this, kRetryLockWait, fx);
        const double now = clock->now();
        if (!request.trigger) {
            s.perform(
                [request = std::move(request), now](detail::NotificationStore& store,
                                                    std::vector<std::string>* delivered) {
                    const WriteResult result = store.deliver(request, now);
                    if (result == WriteResult::committed) delivered->push_back(request.identifier);
                    return result;
                },
                std::move(completion), what, fx);
        } else {
            const double fireDate = now + request.trigger->timeInterval;
            s.perform(
                [request = std::move(request), fireDate](detail::NotificationStore& store, std::vector<std::string>*) {
                    return store.addPending(request, fireDate);
                },
                std::move(completion), what, fx);
            Internals::arm(*this, clock);
        }
    }
    Internals::finish(*this, std::move(fx));
}

void UserNotificationCenter::getPendingNotificationRequests(PendingCompletion completion) {
    if (!completion) return;
    callbackQueue()->async([this, completion = std::move(completion)] { completion(pendingRequests()); });
}

void UserNotificationCenter::getDeliveredNotifications(DeliveredCompletion completion) {
    if (!completion) return;
    callbackQueue()->async([this, completion = std::move(completion)] { completion(deliveredNotifications()); });
}

namespace {

using StoreWrite = std::function<WriteResult(detail::NotificationStore&, std::vector<std::string>*)>;

StoreWrite removingPending(std::vector<std::string> identifiers) {
    return [identifiers = std::move(identifiers)](detail::NotificationStore& store, std::vector<std::string>*) {
        return store.removePending(identifiers);
    };
}

StoreWrite removingDelivered(std::vector<std::string> identifiers) {
    return [identifiers = std::move(identifiers)](detail::NotificationStore& store, std::vector<std::string>*) {
        return store.removeDelivered(identifiers);
    };
}

}  // namespace

void UserNotificationCenter::removePendingNotificationRequests(const std::vector<std::string>& identifiers) {
    if (identifiers.empty()) return;  // the store reads an empty list as "all"
    Internals::Effects fx;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        state_->perform(removingPending(identifiers), nullptr, "a removal of pending requests", fx);
    }
    Internals::finish(*this, std::move(fx));
}

void UserNotificationCenter::removeAllPendingNotificationRequests() {
    Internals::Effects fx;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        state_->perform(removingPending({}), nullptr, "a removal of pending requests", fx);
    }
    Internals::finish(*this, std::move(fx));
}

void UserNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    if (identifiers.empty()) return;
    Internals::Effects fx;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        state_->perform(removingDelivered(identifiers), nullptr, "a removal of delivered notifications", fx);
    }
    Internals::finish(*this, std::move(fx));
}

void UserNotificationCenter::removeAllDeliveredNotifications() {
    Internals::Effects fx;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        state_->perform(removingDelivered({}), nullptr, "a removal of delivered notifications", fx);
    }
    Internals::finish(*this, std::move(fx));
}

std::vector<NotificationRequest> UserNotificationCenter::pendingRequests() const {
    return Internals::readTended(*this, [](State& s) { return s.store.pending(); });
}

std::vector<Notification> UserNotificationCenter::deliveredNotifications() const {
    return Internals::readTended(*this, [](State& s) { return s.store.delivered(); });
}

// ---- test drivers --------------------------------------------------------------------------------

std::vector<NotificationRequest> UserNotificationCenter::addedRequests() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->added;
}

void UserNotificationCenter::setAuthorizationAnswer(bool granted) {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->answer = granted;
}

void UserNotificationCenter::setAuthorizationStatus(AuthorizationStatus status) {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->status = status;
    state_->granted = status == AuthorizationStatus::authorized || status == AuthorizationStatus::provisional
                          ? AuthorizationOptions::alert | AuthorizationOptions::badge | AuthorizationOptions::sound
                          : AuthorizationOptions::none;
}

int UserNotificationCenter::requestedAuthorizationCount() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->authorizationRequests;
}

std::optional<AuthorizationOptions> UserNotificationCenter::lastRequestedAuthorizationOptions() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->lastOptions;
}

int UserNotificationCenter::categoryReadCount() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->categoryReads;
}

int UserNotificationCenter::categoryWriteCount() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->categoryWrites;
}

void UserNotificationCenter::resetForTesting() {
    std::vector<CategoriesCompletion> dropped;  // released outside the lock
    std::lock_guard<std::mutex> lk(state_->m);
    auto& s = *state_;
    s.status = AuthorizationStatus::notDetermined;
    s.granted = AuthorizationOptions::none;
    s.answer = true;
    s.authorizationRequests = 0;
    s.lastOptions.reset();
    s.answersCategories = true;
    dropped.swap(s.heldCategoryReads);
    s.categoryReads = 0;
    s.categoryWrites = 0;
    s.kept.clear();
    s.store.setLockWait(fullLockWait());
    s.store.clear();  // scheduled wakes find nothing due
    s.added.clear();
    s.responses.clear();
}

// ---- the delegate and the user's responses -------------------------------------------------------

void UserNotificationCenter::setDelegate(const std::shared_ptr<UserNotificationCenterDelegate>& delegate) {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->delegate = delegate;
}

std::shared_ptr<UserNotificationCenterDelegate> UserNotificationCenter::delegate() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->delegate.lock();
}

void UserNotificationCenter::presentToDelegate(const std::string& identifier) const {
    std::weak_ptr<UserNotificationCenterDelegate> delegate;
    std::optional<Notification> delivered;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        if (state_->delegate.expired()) return;
        delegate = state_->delegate;
    }
    // Only an app in the foreground is asked; otherwise the system shows the notification itself.
    if (ui::Application::shared().applicationState() != ui::ApplicationState::active) return;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        for (auto& n : state_->store.delivered())
            if (n.request.identifier == identifier) delivered = std::move(n);
    }
    if (!delivered) return;
    dispatch::Queue::main()->async([delegate, notification = std::move(*delivered)] {
        if (auto d = delegate.lock()) d->willPresent(notification, [](NotificationPresentationOptions) {});
    });
}

bool UserNotificationCenter::respond(const std::string& identifier, const std::string& actionIdentifier) {
    std::optional<NotificationResponse> response;
    std::weak_ptr<UserNotificationCenterDelegate> delegate;
    Internals::Effects fx;
    bool reported = false;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        auto& s = *state_;
        Internals::tend(*this, kRetryLockWait, fx);
        std::optional<Notification> tapped;
        for (auto& n : s.store.delivered())
            if (n.request.identifier == identifier) tapped = std::move(n);
        if (tapped) {
            std::optional<NotificationCategory> category;
            for (const auto& c : s.store.categories())
                if (c.identifier == tapped->request.content.categoryIdentifier) category = c;
            bool known = actionIdentifier == DefaultActionIdentifier;
            if (actionIdentifier == DismissActionIdentifier) {
                known = true;  // a dismissal always removes the notification, reported or not
                reported = category && hasOptions(category->options, NotificationCategoryOptions::customDismissAction);
            } else if (!known) {
                known = category && std::any_of(category->actions.begin(), category->actions.end(),
                                                [&](const auto& a) { return a.identifier == actionIdentifier; });
                reported = known;
            } else {
                reported = true;
            }
            if (known) s.perform(removingDelivered({identifier}), nullptr, "a removal of delivered notifications", fx);
            if (reported) {
                response = NotificationResponse{std::move(*tapped), actionIdentifier};
                s.responses.push_back(*response);
                delegate = s.delegate;
            }
        }
    }
    Internals::finish(*this, std::move(fx));
    if (!reported) return false;
    dispatch::Queue::main()->async([delegate, response = std::move(*response)] {
        if (auto d = delegate.lock()) d->didReceive(response, [] {});
    });
    return true;
}

std::vector<NotificationResponse> UserNotificationCenter::responses() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->responses;
}

}  // namespace norvia::platform::notifications
