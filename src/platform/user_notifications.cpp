// The notification center: authorization, settings, categories, pending and delivered requests.
//
// Pending and delivered requests and the categories live in the shared store (see
// user_notifications_store.h); the process's own state (authorization, held reads, counters) lives
// beside it. Both are used under one mutex and change at once when a call is made; reads that
// report through a completion take their snapshot on the center's serial queue, so they see every
// change made before them. Time-interval triggers are scheduled on the dispatch clock: the clock's
// fire call moves the request to the delivered list itself (one short transaction under the
// mutex), so a manual clock's advance() has delivered everything due by the time it returns.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UserNotifications.h"
#include "platform/user_notifications_store.h"

namespace norvia::platform::notifications {

namespace {
constexpr double kMinimumRepeatInterval = 60.0;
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
    std::lock_guard<std::mutex> lk(state_->m);
    ++state_->categoryWrites;
    state_->store.setCategories(categories);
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
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->store.categories();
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
    bool deliveredNow = false;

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

    if (!error) {
        request.content.userInfo =
            request.content.userInfo.is_object() ? std::move(request.content.userInfo) : UserInfo::object();
        std::lock_guard<std::mutex> lk(state_->m);
        auto& s = *state_;
        s.added.push_back(request);
        if (!request.trigger) {
            deliveredNow = s.store.deliver(request, dispatch::clock().now());
        } else {
            std::shared_ptr<const dispatch::Clock> clock = dispatch::currentClock();
            // The token tells this schedule apart from a later one of the same identifier, made
            // here or in another process.
            const std::string token = makeUUIDString();
            const double interval = request.trigger->timeInterval;
            // Scheduled under the lock, with the pending row: whoever sees the request pending and
            // then moves the clock sees it fire.
            if (s.store.addPending(request, token, clock->now() + interval)) {
                std::weak_ptr<const dispatch::Clock> weakClock = clock;
                clock->schedule(interval, [this, id = request.identifier, token, weakClock] {
                    onTriggerFired(id, token, weakClock);
                });
            }
        }
    }

    if (deliveredNow) presentToDelegate(request.identifier);
    if (completion) callbackQueue()->async([completion = std::move(completion), error] { completion(error); });
}

void UserNotificationCenter::onTriggerFired(const std::string& identifier, const std::string& token,
                                            const std::weak_ptr<const dispatch::Clock>& weakClock) {
    if (state_->pid != ::getpid()) return;
    auto clock = weakClock.lock();
    {
        std::lock_guard<std::mutex> lk(state_->m);
        const double date = clock ? clock->now() : dispatch::clock().now();
        double interval = 0;
        if (!state_->store.fire(identifier, token, date, &interval)) return;  // removed or replaced since
        // A repeating request stays pending and fires again one interval later.
        if (clock && interval > 0)
            clock->schedule(interval,
                            [this, identifier, token, weakClock] { onTriggerFired(identifier, token, weakClock); });
    }
    presentToDelegate(identifier);
}

void UserNotificationCenter::getPendingNotificationRequests(PendingCompletion completion) {
    if (!completion) return;
    callbackQueue()->async([this, completion = std::move(completion)] { completion(pendingRequests()); });
}

void UserNotificationCenter::getDeliveredNotifications(DeliveredCompletion completion) {
    if (!completion) return;
    callbackQueue()->async([this, completion = std::move(completion)] { completion(deliveredNotifications()); });
}

void UserNotificationCenter::removePendingNotificationRequests(const std::vector<std::string>& identifiers) {
    if (identifiers.empty()) return;  // the store reads an empty list as "all"
    std::lock_guard<std::mutex> lk(state_->m);
    state_->store.removePending(identifiers);
}

void UserNotificationCenter::removeAllPendingNotificationRequests() {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->store.removePending({});
}

void UserNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    if (identifiers.empty()) return;
    std::lock_guard<std::mutex> lk(state_->m);
    state_->store.removeDelivered(identifiers);
}

void UserNotificationCenter::removeAllDeliveredNotifications() {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->store.removeDelivered({});
}

std::vector<NotificationRequest> UserNotificationCenter::pendingRequests() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->store.pending();
}

std::vector<Notification> UserNotificationCenter::deliveredNotifications() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->store.delivered();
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

void UserNotificationCenter::reset() {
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
    s.store.clear();  // scheduled fires find no request with their token and do nothing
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
    {
        std::lock_guard<std::mutex> lk(state_->m);
        auto& s = *state_;
        std::optional<Notification> tapped;
        for (auto& n : s.store.delivered())
            if (n.request.identifier == identifier) tapped = std::move(n);
        if (!tapped) return false;

        std::optional<NotificationCategory> category;
        for (const auto& c : s.store.categories())
            if (c.identifier == tapped->request.content.categoryIdentifier) category = c;
        bool reported = actionIdentifier == DefaultActionIdentifier;
        if (actionIdentifier == DismissActionIdentifier) {
            reported = category && hasOptions(category->options, NotificationCategoryOptions::customDismissAction);
        } else if (!reported) {
            const bool known = category && std::any_of(category->actions.begin(), category->actions.end(),
                                                       [&](const auto& a) { return a.identifier == actionIdentifier; });
            if (!known) return false;
            reported = true;
        }
        s.store.removeDelivered({identifier});
        if (!reported) return false;
        response = NotificationResponse{std::move(*tapped), actionIdentifier};
        s.responses.push_back(*response);
        delegate = s.delegate;
    }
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
