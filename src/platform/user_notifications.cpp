// The notification center: authorization, settings, categories, pending and delivered requests.
//
// State lives behind one mutex and changes at once when a call is made; reads that report through
// a completion take their snapshot on the center's serial queue, so they see every change made
// before them. Time-interval triggers are scheduled on the dispatch clock: the clock's fire call
// moves the request to the delivered list itself (a quick step under the mutex), so a manual clock's
// advance() has delivered everything due by the time it returns.
#include <algorithm>
#include <cmath>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UserNotifications.h"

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

    struct Pending {
        NotificationRequest request;
        unsigned long long token;
        std::weak_ptr<const dispatch::Clock> clock;
    };
    std::vector<Pending> pending;
    std::vector<Notification> delivered;
    std::vector<NotificationRequest> added;
    unsigned long long nextToken = 1;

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
        s.lockScreenSetting = status == AuthorizationStatus::authorized && hasOptions(granted, AuthorizationOptions::alert)
                                  ? NotificationSetting::enabled
                                  : NotificationSetting::disabled;
        s.alertStyle = s.alertSetting == NotificationSetting::enabled && status == AuthorizationStatus::authorized
                           ? AlertStyle::banner
                           : AlertStyle::none;
        return s;
    }

    void deliverLocked(const NotificationRequest& request, double date) {
        std::erase_if(delivered, [&](const Notification& n) { return n.request.identifier == request.identifier; });
        delivered.push_back(Notification{request, date});
    }
};

UserNotificationCenter& UserNotificationCenter::current() {
    // Lives for the process: scheduled deliveries and queued completions refer to it.
    static UserNotificationCenter* center = new UserNotificationCenter();
    return *center;
}

UserNotificationCenter::UserNotificationCenter()
    : queue_(dispatch::Queue::makeSerial(callbackQueueLabel)), state_(std::make_unique<State>()) {}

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
        queue_->async([completion = std::move(completion), granted] { completion(granted, std::nullopt); });
}

void UserNotificationCenter::getNotificationSettings(SettingsCompletion completion) {
    if (!completion) return;
    queue_->async([this, completion = std::move(completion)] { completion(notificationSettings()); });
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
    state_->categories = std::move(categories);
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
    queue_->async([this, completion = std::move(completion)] { completion(notificationCategories()); });
}

NotificationCategorySet UserNotificationCenter::notificationCategories() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->categories;
}

void UserNotificationCenter::setAnswersCategories(bool answers) {
    std::vector<CategoriesCompletion> held;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        state_->answersCategories = answers;
        if (answers) held.swap(state_->heldCategoryReads);
    }
    for (auto& completion : held)
        queue_->async([this, completion = std::move(completion)] { completion(notificationCategories()); });
}

// ---- requests ------------------------------------------------------------------------------------

void UserNotificationCenter::add(NotificationRequest request, AddCompletion completion) {
    std::optional<NotificationError> error;
    std::shared_ptr<const dispatch::Clock> clock;
    unsigned long long token = 0;
    double interval = 0;
    std::string scheduledId;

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
        request.content.userInfo = request.content.userInfo.is_object() ? std::move(request.content.userInfo)
                                                                        : UserInfo::object();
        std::lock_guard<std::mutex> lk(state_->m);
        auto& s = *state_;
        s.added.push_back(request);
        std::erase_if(s.pending, [&](const State::Pending& p) { return p.request.identifier == request.identifier; });
        if (!request.trigger) {
            s.deliverLocked(request, dispatch::clock().now());
        } else {
            clock = dispatch::currentClock();
            token = s.nextToken++;
            interval = request.trigger->timeInterval;
            scheduledId = request.identifier;
            s.pending.push_back(State::Pending{std::move(request), token, clock});
        }
    }

    if (clock) clock->schedule(interval, [this, id = std::move(scheduledId), token] { onTriggerFired(id, token); });

    if (completion) queue_->async([completion = std::move(completion), error] { completion(error); });
}

void UserNotificationCenter::onTriggerFired(const std::string& identifier, unsigned long long token) {
    std::shared_ptr<const dispatch::Clock> clock;
    double interval = 0;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        auto& s = *state_;
        auto it = std::find_if(s.pending.begin(), s.pending.end(), [&](const State::Pending& p) {
            return p.token == token && p.request.identifier == identifier;
        });
        if (it == s.pending.end()) return;  // removed or replaced since it was scheduled
        clock = it->clock.lock();
        const double date = clock ? clock->now() : dispatch::clock().now();
        s.deliverLocked(it->request, date);
        if (it->request.trigger && it->request.trigger->repeats && clock) {
            interval = it->request.trigger->timeInterval;
        } else {
            s.pending.erase(it);
            clock.reset();
        }
    }
    // A repeating request stays pending and fires again one interval later.
    if (clock) clock->schedule(interval, [this, identifier, token] { onTriggerFired(identifier, token); });
}

void UserNotificationCenter::getPendingNotificationRequests(PendingCompletion completion) {
    if (!completion) return;
    queue_->async([this, completion = std::move(completion)] { completion(pendingRequests()); });
}

void UserNotificationCenter::getDeliveredNotifications(DeliveredCompletion completion) {
    if (!completion) return;
    queue_->async([this, completion = std::move(completion)] { completion(deliveredNotifications()); });
}

void UserNotificationCenter::removePendingNotificationRequests(const std::vector<std::string>& identifiers) {
    std::lock_guard<std::mutex> lk(state_->m);
    std::erase_if(state_->pending, [&](const State::Pending& p) {
        return std::find(identifiers.begin(), identifiers.end(), p.request.identifier) != identifiers.end();
    });
}

void UserNotificationCenter::removeAllPendingNotificationRequests() {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->pending.clear();
}

void UserNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
    std::lock_guard<std::mutex> lk(state_->m);
    std::erase_if(state_->delivered, [&](const Notification& n) {
        return std::find(identifiers.begin(), identifiers.end(), n.request.identifier) != identifiers.end();
    });
}

void UserNotificationCenter::removeAllDeliveredNotifications() {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->delivered.clear();
}

std::vector<NotificationRequest> UserNotificationCenter::pendingRequests() const {
    std::lock_guard<std::mutex> lk(state_->m);
    std::vector<NotificationRequest> out;
    out.reserve(state_->pending.size());
    for (const auto& p : state_->pending) out.push_back(p.request);
    return out;
}

std::vector<Notification> UserNotificationCenter::deliveredNotifications() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->delivered;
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
    s.categories.clear();
    s.answersCategories = true;
    dropped.swap(s.heldCategoryReads);
    s.categoryReads = 0;
    s.categoryWrites = 0;
    s.pending.clear();  // scheduled fires find no request with their token and do nothing
    s.delivered.clear();
    s.added.clear();
}

}  // namespace norvia::platform::notifications
