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
// Writes: a write is committed at once when the store's lock can be had, else kept by the store's
// engine and committed in order as soon as the lock frees (journalled, so that it survives this
// process). A completion reports the outcome once it is known.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "platform/foundation/ForkRule.h"
#include "platform/notifications/UserNotificationsStore.h"

namespace norvia::platform::notifications {

namespace {

using detail::kMinimumRepeatInterval;
using groupdb::Outcome;

// How often a process on the real clock looks for requests that other processes added.
constexpr double kScheduleCheckInterval = 1.0;
// How long a read that reports through a completion waits for a store that cannot be read yet (its
// database held in set-up by another process) before it answers with what it has.
constexpr auto kReadWait = std::chrono::seconds(30);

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

    // The earliest wake scheduled on the clock in force, by the wall date it is for.
    std::weak_ptr<const dispatch::Clock> wakeClock;
    double wakeAt = std::numeric_limits<double>::infinity();

    std::weak_ptr<UserNotificationCenterDelegate> delegate;
    std::vector<NotificationResponse> responses;
    // Set in a forked child for the parent's center: the wakes it left on an inherited clock are the
    // parent's, and do nothing here.
    std::atomic<bool> inherited{false};

    // What settled writes lead to, waiting to be done without the center's mutex: completions (to
    // the center's queue) and deliveries to show the delegate.
    struct Settled {
        AddCompletion completion;
        std::optional<NotificationError> error;
        std::vector<std::string> delivered;
    };
    std::mutex outboxMutex;
    std::vector<Settled> outbox;
    std::atomic<bool> hasDelegate{false};  // one was set (it may have gone since)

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
// among them) and must not use the parent's state, so it makes its own on first use.
std::mutex* gCenterMutex = new std::mutex;
UserNotificationCenter* gCenter = nullptr;

}  // namespace

struct UserNotificationCenter::Internals {
    // In a forked child: the parent's center is left as it is, marked, and never used again.
    static void forgetAfterFork() {
        // The parent's may have been held by a thread that is gone here.
        forking::leaveUndestroyed(static_cast<const void*>(gCenterMutex));
        gCenterMutex = new std::mutex;
        if (gCenter) gCenter->state_->inherited = true;
        forking::leaveUndestroyed(static_cast<const void*>(gCenter));
        gCenter = nullptr;
    }

    // What a write leads to: its completion (on the center's queue), and the notifications it
    // delivered shown to the delegate. A write settled within a call of the center (committed at
    // once) is followed up when that call lets go of the mutex; one settled later, on the committer's
    // thread, from the center's queue.
    static detail::NotificationStore::Done settle(UserNotificationCenter& c, AddCompletion completion,
                                                  std::string what) {
        return [&c, completion = std::move(completion), what = std::move(what)](
                   const groupdb::Failure* failure, const std::vector<std::string>& delivered) mutable {
            std::optional<NotificationError> error;
            if (failure) {
                // The store's own errors (a read-only folder, a full disk) are said once by the store.
                if (failure->code == SQLITE_CONSTRAINT)
                    console::print("The notification center could not store " + what + " (" + failure->text + ")");
                error = notStored(what);
            }
            // Deliveries are shown only to a delegate (and nothing starts the center's queue for none).
            const bool present = !delivered.empty() && c.state_->hasDelegate.load();
            if (!completion && !present) return;
            {
                std::lock_guard<std::mutex> lk(c.state_->outboxMutex);
                c.state_->outbox.push_back(State::Settled{std::move(completion), error, delivered});
            }
            if (!Call::inside()) c.callbackQueue()->async([&c] { followUp(c); });
        };
    }

    static void followUp(UserNotificationCenter& c) {
        std::vector<State::Settled> settled;
        {
            std::lock_guard<std::mutex> lk(c.state_->outboxMutex);
            settled.swap(c.state_->outbox);
        }
        for (auto& s : settled) {
            if (s.completion)
                c.callbackQueue()->async(
                    [completion = std::move(s.completion), error = std::move(s.error)] { completion(error); });
            for (const auto& id : s.delivered) c.presentToDelegate(id);
        }
    }

    // A call of the center on this thread: what its writes settled is followed up as it ends, after
    // the mutex (declare it before the lock).
    class Call {
    public:
        explicit Call(const UserNotificationCenter& c) : c_(const_cast<UserNotificationCenter&>(c)) { ++depth(); }
        ~Call() {
            if (--depth() == 0) followUp(c_);
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        static bool inside() { return depth() > 0; }

    private:
        static int& depth() {
            thread_local int d = 0;
            return d;
        }
        UserNotificationCenter& c_;
    };

    // What read gives of the store once what is due has been delivered (under the mutex).
    template <class Read>
    static auto readTended(const UserNotificationCenter& center, Read read) {
        auto& self = const_cast<UserNotificationCenter&>(center);
        Call call(self);
        forking::LockWithoutGate lk(self.state_->m);
        tend(self);
        return read(*self.state_);
    }

    // Under the mutex: delivers what is due and keeps a wake for the next fire date.
    static void tend(UserNotificationCenter& c) {
        auto clock = dispatch::currentClock();
        c.state_->store.deliverDue(clock->now(), settle(c, nullptr, "the delivery of due requests"));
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
        if (c.state_->inherited) return;
        auto clock = weak.lock();
        if (!clock) return;
        if (clock->isManual()) {
            wake(c, clock, at);
            return;
        }
        // The timer thread only hands it over.
        c.callbackQueue()->async([&c, weak, at] {
            if (auto clock = weak.lock()) wake(c, clock, at);
        });
    }

    static void wake(UserNotificationCenter& c, const std::shared_ptr<const dispatch::Clock>& clock, double at) {
        Call call(c);
        forking::LockWithoutGate lk(c.state_->m);
        auto& s = *c.state_;
        if (s.wakeClock.lock() == clock && s.wakeAt == at) s.wakeAt = std::numeric_limits<double>::infinity();
        if (clock != dispatch::currentClock()) return;  // the next call arms the clock in force
        // A store that no call of this process has opened since the app group changed is left to the
        // next call, which opens it and delivers what is due.
        if (s.store.isConnectedHere())
            s.store.deliverDue(clock->now(), settle(c, nullptr, "the delivery of due requests"));
        arm(c, clock);
    }

    // On the center's queue: what read gives once the store can be read (waiting, a while, for a
    // store that cannot be read yet rather than answering "nothing").
    template <class Read>
    static auto readWhenReadable(UserNotificationCenter& c, Read read) {
        const auto deadline = std::chrono::steady_clock::now() + kReadWait;
        for (;;) {
            auto got = readTended(c, read);
            if (got || std::chrono::steady_clock::now() >= deadline) return got;
            {
                // An error other than a held lock (said on the console) is not waited out.
                forking::LockWithoutGate lk(c.state_->m);
                if (auto f = c.state_->store.openFailure(); f && !f->busy()) return got;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

UserNotificationCenter& UserNotificationCenter::current() {
    [[maybe_unused]] static const bool forkRuleInstalled = (forking::inChild(&Internals::forgetAfterFork), true);
    std::lock_guard<std::mutex> lk(*gCenterMutex);
    // Lives for the process: scheduled deliveries and queued completions refer to it.
    if (!gCenter) gCenter = new UserNotificationCenter();
    return *gCenter;
}

UserNotificationCenter::UserNotificationCenter() : state_(std::make_unique<State>()) {}

std::shared_ptr<dispatch::Queue> UserNotificationCenter::callbackQueue() const {
    std::call_once(state_->queueOnce, [this] { state_->queue = dispatch::Queue::makeSerial(callbackQueueLabel); });
    return state_->queue;
}

// ---- authorization -------------------------------------------------------------------------------

void UserNotificationCenter::requestAuthorization(AuthorizationOptions options, AuthorizationCompletion completion) {
    bool granted;
    {
        forking::LockWithoutGate lk(state_->m);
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
    forking::LockWithoutGate lk(state_->m);
    return state_->status;
}

NotificationSettings UserNotificationCenter::notificationSettings() const {
    forking::LockWithoutGate lk(state_->m);
    return state_->settings();
}

// ---- categories ----------------------------------------------------------------------------------

void UserNotificationCenter::setNotificationCategories(NotificationCategorySet categories) {
    Internals::Call call(*this);
    forking::LockWithoutGate lk(state_->m);
    ++state_->categoryWrites;
    state_->store.setCategories(categories, Internals::settle(*this, nullptr, "the categories"), false);
}

void UserNotificationCenter::getNotificationCategories(CategoriesCompletion completion) {
    {
        forking::LockWithoutGate lk(state_->m);
        ++state_->categoryReads;
        if (!state_->answersCategories) {
            if (completion) state_->heldCategoryReads.push_back(std::move(completion));
            return;
        }
    }
    if (!completion) return;
    callbackQueue()->async([this, completion = std::move(completion)] {
        completion(Internals::readWhenReadable(*this, [](State& s) {
                       return s.store.categories();
                   }).value_or(NotificationCategorySet{}));
    });
}

NotificationCategorySet UserNotificationCenter::notificationCategories() const {
    return Internals::readTended(*this, [](State& s) { return s.store.categories(); })
        .value_or(NotificationCategorySet{});
}

void UserNotificationCenter::setAnswersCategories(bool answers) {
    std::vector<CategoriesCompletion> held;
    {
        forking::LockWithoutGate lk(state_->m);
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
    Internals::Call call(*this);
    forking::LockWithoutGate lk(state_->m);
    auto& s = *state_;
    s.added.push_back(request);
    auto clock = dispatch::currentClock();
    const std::string what = "the request \"" + request.identifier + "\"";
    Internals::tend(*this);
    const double now = clock->now();
    // A completion that waits for the outcome gets an error at once; a change without one is kept
    // and tried again.
    const bool failOnError = completion != nullptr;
    auto done = Internals::settle(*this, std::move(completion), what);
    if (!request.trigger) {
        s.store.deliver(request, now, std::move(done), failOnError);
    } else {
        s.store.addPending(request, now + request.trigger->timeInterval, std::move(done), failOnError);
        Internals::arm(*this, clock);
    }
}

void UserNotificationCenter::getPendingNotificationRequests(PendingCompletion completion) {
    if (!completion) return;
    callbackQueue()->async([this, completion = std::move(completion)] {
        completion(Internals::readWhenReadable(*this, [](State& s) {
                       return s.store.pending();
                   }).value_or(std::vector<NotificationRequest>{}));
    });
}

void UserNotificationCenter::getDeliveredNotifications(DeliveredCompletion completion) {
    if (!completion) return;
    callbackQueue()->async([this, completion = std::move(completion)] {
        completion(Internals::readWhenReadable(*this, [](State& s) {
                       return s.store.delivered();
                   }).value_or(std::vector<Notification>{}));
    });
}

void UserNotificationCenter::removePendingNotificationRequests(const std::vector<std::string>& identifiers) {
    if (identifiers.empty()) return;  // the store reads an empty list as "all"
    Internals::Call call(*this);
    forking::LockWithoutGate lk(state_->m);
    state_->store.removePending(identifiers, Internals::settle(*this, nullptr, "a removal of pending requests"));
}

void UserNotificationCenter::removeAllPendingNotificationRequests() {
    Internals::Call call(*this);
    forking::LockWithoutGate lk(state_->m);
    state_->store.removePending({}, Internals::settle(*this, nullptr, "a removal of pending requests"));
}

void UserNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    if (identifiers.empty()) return;
    Internals::Call call(*this);
    forking::LockWithoutGate lk(state_->m);
    state_->store.removeDelivered(identifiers,
                                  Internals::settle(*this, nullptr, "a removal of delivered notifications"));
}

void UserNotificationCenter::removeAllDeliveredNotifications() {
    Internals::Call call(*this);
    forking::LockWithoutGate lk(state_->m);
    state_->store.removeDelivered({}, Internals::settle(*this, nullptr, "a removal of delivered notifications"));
}

std::vector<NotificationRequest> UserNotificationCenter::pendingRequests() const {
    return Internals::readTended(*this, [](State& s) { return s.store.pending(); })
        .value_or(std::vector<NotificationRequest>{});
}

std::vector<Notification> UserNotificationCenter::deliveredNotifications() const {
    return Internals::readTended(*this, [](State& s) { return s.store.delivered(); })
        .value_or(std::vector<Notification>{});
}

std::optional<UserNotificationCenter::StoredRequests> UserNotificationCenter::storedRequests() const {
    return Internals::readTended(*this, [](State& s) -> std::optional<StoredRequests> {
        auto pending = s.store.pending();
        if (!pending) return std::nullopt;
        auto delivered = s.store.delivered();
        if (!delivered) return std::nullopt;
        return StoredRequests{std::move(*pending), std::move(*delivered)};
    });
}

bool UserNotificationCenter::hasUnstoredChanges() const {
    forking::LockWithoutGate lk(state_->m);
    return state_->store.keptCount() > 0;
}

void UserNotificationCenter::whenStored(std::function<void()> fn) {
    Internals::Call call(*this);
    forking::LockWithoutGate lk(state_->m);
    state_->store.afterKept(std::move(fn));
}

// ---- test drivers --------------------------------------------------------------------------------

std::vector<NotificationRequest> UserNotificationCenter::addedRequests() const {
    forking::LockWithoutGate lk(state_->m);
    return state_->added;
}

void UserNotificationCenter::setAuthorizationAnswer(bool granted) {
    forking::LockWithoutGate lk(state_->m);
    state_->answer = granted;
}

void UserNotificationCenter::setAuthorizationStatus(AuthorizationStatus status) {
    forking::LockWithoutGate lk(state_->m);
    state_->status = status;
    state_->granted = status == AuthorizationStatus::authorized || status == AuthorizationStatus::provisional
                          ? AuthorizationOptions::alert | AuthorizationOptions::badge | AuthorizationOptions::sound
                          : AuthorizationOptions::none;
}

int UserNotificationCenter::requestedAuthorizationCount() const {
    forking::LockWithoutGate lk(state_->m);
    return state_->authorizationRequests;
}

std::optional<AuthorizationOptions> UserNotificationCenter::lastRequestedAuthorizationOptions() const {
    forking::LockWithoutGate lk(state_->m);
    return state_->lastOptions;
}

int UserNotificationCenter::categoryReadCount() const {
    forking::LockWithoutGate lk(state_->m);
    return state_->categoryReads;
}

int UserNotificationCenter::categoryWriteCount() const {
    forking::LockWithoutGate lk(state_->m);
    return state_->categoryWrites;
}

void UserNotificationCenter::resetForTesting() {
    std::vector<CategoriesCompletion> dropped;  // released outside the lock
    forking::LockWithoutGate lk(state_->m);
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
    s.store.clear();  // scheduled wakes find nothing due
    s.added.clear();
    s.responses.clear();
}

// ---- the delegate and the user's responses -------------------------------------------------------

void UserNotificationCenter::setDelegate(const std::shared_ptr<UserNotificationCenterDelegate>& delegate) {
    forking::LockWithoutGate lk(state_->m);
    state_->delegate = delegate;
    state_->hasDelegate = delegate != nullptr;
}

std::shared_ptr<UserNotificationCenterDelegate> UserNotificationCenter::delegate() const {
    forking::LockWithoutGate lk(state_->m);
    return state_->delegate.lock();
}

void UserNotificationCenter::presentToDelegate(const std::string& identifier) const {
    std::weak_ptr<UserNotificationCenterDelegate> delegate;
    std::optional<Notification> delivered;
    {
        forking::LockWithoutGate lk(state_->m);
        if (state_->delegate.expired()) return;
        delegate = state_->delegate;
    }
    // Only an app in the foreground is asked; otherwise the system shows the notification itself.
    if (ui::Application::shared().applicationState() != ui::ApplicationState::active) return;
    {
        forking::LockWithoutGate lk(state_->m);
        for (auto& n : state_->store.delivered().value_or(std::vector<Notification>{}))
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
    bool reported = false;
    {
        Internals::Call call(*this);
        forking::LockWithoutGate lk(state_->m);
        auto& s = *state_;
        Internals::tend(*this);
        std::optional<Notification> tapped;
        for (auto& n : s.store.delivered().value_or(std::vector<Notification>{}))
            if (n.request.identifier == identifier) tapped = std::move(n);
        if (tapped) {
            std::optional<NotificationCategory> category;
            for (const auto& c : s.store.categories().value_or(NotificationCategorySet{}))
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
            if (known)
                s.store.removeDelivered({identifier},
                                        Internals::settle(*this, nullptr, "a removal of delivered notifications"));
            if (reported) {
                response = NotificationResponse{std::move(*tapped), actionIdentifier};
                s.responses.push_back(*response);
                delegate = s.delegate;
            }
        }
    }
    if (!reported) return false;
    dispatch::Queue::main()->async([delegate, response = std::move(*response)] {
        if (auto d = delegate.lock()) d->didReceive(response, [] {});
    });
    return true;
}

std::vector<NotificationResponse> UserNotificationCenter::responses() const {
    forking::LockWithoutGate lk(state_->m);
    return state_->responses;
}

}  // namespace norvia::platform::notifications
