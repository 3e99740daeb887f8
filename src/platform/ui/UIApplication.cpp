/*
 * Holds an application's lifecycle state, background tasks, URL opening and push registration in
 * memory, all behind the one mutex in Impl. Lifecycle methods change the state under the lock and
 * post the matching notification after releasing it. Predicates, URL handlers, expiration handlers
 * and push handlers also run unlocked, because the mutex is not recursive and they may call back
 * into the application. The outcomes of opening a URL and of registering for push are delivered
 * through the main queue.
 */
#include "NorviaPlatform/UIApplication.h"

#include <cctype>
#include <mutex>
#include <optional>
#include <utility>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/NotificationCenter.h"

namespace norvia::platform::ui {

namespace {

struct BackgroundTask {
    BackgroundTaskIdentifier id;
    std::string name;
    std::function<void()> expirationHandler;  // emptied once it has run
};

// RFC 3986 scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by ':'.
bool hasValidScheme(const std::string& url) {
    size_t colon = url.find(':');
    // A colon in first place means an empty scheme, so "://host" is refused like a string with no
    // colon at all.
    if (colon == std::string::npos || colon == 0) return false;
    // The cast matters: passing a negative char, as a UTF-8 byte can be, to the ctype functions is
    // undefined.
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    // The first character was checked above, so this covers index 1 up to the colon: "my_app:x"
    // fails at the '_' at index 2, while "a+b:x" passes.
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    // What follows the colon is not looked at, so "tel:" alone passes.
    return true;
}

}  // namespace

struct Application::Impl {
    mutable std::mutex m;
    ApplicationState state = ApplicationState::inactive;
    std::vector<BackgroundTask> tasks;
    // Ids start at 1 and are not handed out again, even after resetForTesting(), which leaves this
    // counter alone; an id kept from before a reset therefore cannot end a later task.
    BackgroundTaskIdentifier nextTaskId = 1;
    long badge = 0;
    std::function<bool(const std::string&)> canOpenPredicate;
    std::function<bool(const std::string&)> urlHandler;
    std::vector<std::string> opened;
    int registerCount = 0;
    int unregisterCount = 0;
    bool registered = false;
    DeviceTokenHandler didRegister;
    RegistrationFailureHandler didFail;
    std::vector<std::uint8_t> scriptedToken = defaultDeviceToken();
    // While set, this wins over scriptedToken and registrations fail with this text.
    std::optional<std::string> scriptedFailure;
    // Raised by resetForTesting(), so that deliveries queued before a reset do not reach a later test.
    std::uint64_t generation = 0;
    // A strong reference: the window stays alive until it is replaced or the application is reset.
    std::shared_ptr<Window> keyWindow;
};

Application& Application::shared() {
    static Application* app = new Application();  // lives for the process
    return *app;
}

Application::Application() : impl_(std::make_unique<Impl>()) {}

ApplicationState Application::applicationState() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->state;
}

namespace {
void postLifecycle(const char* name, const Application* app) { NotificationCenter::defaultCenter().post(name, app); }
}  // namespace

// Coming from the background this passes through inactive, so observers get the
// will-enter-foreground notification before the did-become-active one.
void Application::becomeActive() {
    ApplicationState from;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        from = impl_->state;
    }
    if (from == ApplicationState::active) return;
    // enterForeground() takes the lock itself, so it has to be called between the two locked
    // blocks.
    if (from == ApplicationState::background) enterForeground();
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        // Checked again because the lock was free meanwhile: an observer of the foreground
        // notification or another thread may have moved the state on.
        if (impl_->state != ApplicationState::inactive) return;
        impl_->state = ApplicationState::active;
    }
    postLifecycle(ApplicationDidBecomeActiveNotification, this);
}

// Does nothing unless active. The state is already inactive when observers hear of it, although
// the notification's name says "will".
void Application::resignActive() {
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        if (impl_->state != ApplicationState::active) return;
        impl_->state = ApplicationState::inactive;
    }
    postLifecycle(ApplicationWillResignActiveNotification, this);
}

// From active this posts two notifications, resigning first; from inactive only the background
// one; when already in the background, none.
void Application::enterBackground() {
    resignActive();
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        if (impl_->state != ApplicationState::inactive) return;
        impl_->state = ApplicationState::background;
    }
    postLifecycle(ApplicationDidEnterBackgroundNotification, this);
}

// Ends in inactive, not active: becomeActive() does the remaining step.
void Application::enterForeground() {
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        if (impl_->state != ApplicationState::background) return;
        impl_->state = ApplicationState::inactive;
    }
    postLifecycle(ApplicationWillEnterForegroundNotification, this);
}

// Only announces the end: state and background tasks stay as they are, and each call posts again.
void Application::terminate() { postLifecycle(ApplicationWillTerminateNotification, this); }

// Only records the task. No time limit starts here; the handler runs when expireBackgroundTasks()
// is called, if the task has not been ended by then.
BackgroundTaskIdentifier Application::beginBackgroundTask(const std::string& name,
                                                          std::function<void()> expirationHandler) {
    std::lock_guard<std::mutex> lk(impl_->m);
    BackgroundTaskIdentifier id = impl_->nextTaskId++;
    impl_->tasks.push_back(BackgroundTask{id, name, std::move(expirationHandler)});
    return id;
}

BackgroundTaskIdentifier Application::beginBackgroundTask(std::function<void()> expirationHandler) {
    return beginBackgroundTask("", std::move(expirationHandler));
}

// An unknown or already ended identifier is ignored.
void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
    std::function<void()> dropped;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lk(impl_->m);
    for (auto it = impl_->tasks.begin(); it != impl_->tasks.end(); ++it) {
        if (it->id == identifier) {
            // Moving the handler out keeps erase() from destroying its captures under the lock,
            // where a destructor calling back into the application would deadlock.
            dropped = std::move(it->expirationHandler);
            impl_->tasks.erase(it);
            return;
        }
    }
}

// Names come in the order the tasks began. A task whose handler has run is still listed until it
// is ended.
std::vector<std::string> Application::activeBackgroundTasks() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::vector<std::string> names;
    for (const auto& t : impl_->tasks) names.push_back(t.name);
    return names;
}

// Each handler is taken out of its task as it is collected, so a second call does not run it
// again. The task itself remains until endBackgroundTask(), which a handler may call because the
// lock is free by then.
void Application::expireBackgroundTasks() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        for (auto& t : impl_->tasks)
            if (t.expirationHandler) handlers.push_back(std::exchange(t.expirationHandler, nullptr));
    }
    for (auto& h : handlers) h();
}

long Application::applicationIconBadgeNumber() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->badge;
}

void Application::setApplicationIconBadgeNumber(long value) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->badge = value;
}

bool Application::canOpenURL(const std::string& url) const {
    std::function<bool(const std::string&)> predicate;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        // Copied, so that the predicate in use survives being replaced by another thread during
        // the call.
        predicate = impl_->canOpenPredicate;
    }
    // A predicate replaces the scheme check altogether; it can accept a URL without a valid
    // scheme.
    return predicate ? predicate(url) : hasValidScheme(url);
}

void Application::open(const std::string& url, std::function<void(bool)> completion) {
    std::function<bool(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        handler = impl_->urlHandler;
    }
    // With a handler set, its answer alone decides and the predicate is not asked. Without one,
    // canOpenURL() does, and it locks for itself.
    bool ok = handler ? handler(url) : canOpenURL(url);
    // Refused URLs are not recorded, but their completion is still queued, with false.
    if (ok) {
        std::lock_guard<std::mutex> lk(impl_->m);
        impl_->opened.push_back(url);
    }
    if (completion) dispatch::Queue::main()->async([completion = std::move(completion), ok] { completion(ok); });
}

void Application::setCanOpenURLPredicate(std::function<bool(const std::string&)> predicate) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Swapping leaves the old predicate in the parameter, which is destroyed after the lock guard,
    // so its captures are released unlocked.
    std::swap(impl_->canOpenPredicate, predicate);
}

void Application::setURLHandler(std::function<bool(const std::string&)> handler) {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::swap(impl_->urlHandler, handler);
}

std::vector<std::string> Application::openedURLs() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->opened;
}

void Application::clearOpenedURLs() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->opened.clear();
}

void Application::registerForRemoteNotifications() {
    std::vector<std::uint8_t> token;
    std::optional<std::string> failure;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        ++impl_->registerCount;
        // Set at once, whatever outcome is scripted; only unregistering or a reset clears it.
        impl_->registered = true;
        token = impl_->scriptedToken;
        failure = impl_->scriptedFailure;
        generation = impl_->generation;
    }
    // The outcome is the one scripted at registration; the handlers are the ones set at delivery.
    // The application lives for the process, so the raw pointer stays valid.
    Impl* impl = impl_.get();
    dispatch::Queue::main()->async([impl, token = std::move(token), failure = std::move(failure), generation] {
        DeviceTokenHandler didRegister;
        RegistrationFailureHandler didFail;
        {
            std::lock_guard<std::mutex> lk(impl->m);
            // For example, a delivery queued at generation 0 finds 1 after a reset and stops here
            // without calling any handler.
            if (impl->generation != generation) return;
            didRegister = impl->didRegister;
            didFail = impl->didFail;
        }
        // A failure without a failure handler is dropped; the token handler is not called in its
        // place.
        if (failure) {
            if (didFail) didFail(*failure);
        } else if (didRegister) {
            didRegister(token);
        }
    });
}

void Application::setRemoteNotificationHandlers(DeviceTokenHandler didRegister, RegistrationFailureHandler didFail) {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::swap(impl_->didRegister, didRegister);  // the previous ones are released after unlocking
    std::swap(impl_->didFail, didFail);
}

// Clears a scripted failure too, so the next registration succeeds. Deliveries already queued keep
// the outcome they copied.
void Application::scriptDeviceToken(std::vector<std::uint8_t> deviceToken) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->scriptedToken = std::move(deviceToken);
    impl_->scriptedFailure.reset();
}

void Application::scriptRegistrationFailure(std::string errorDescription) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->scriptedFailure = std::move(errorDescription);
}

std::vector<std::uint8_t> Application::defaultDeviceToken() {
    std::vector<std::uint8_t> token(32);
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i);
    return token;
}

// Does not touch the generation, so a delivery that is already queued still reaches the handlers.
void Application::unregisterForRemoteNotifications() {
    std::lock_guard<std::mutex> lk(impl_->m);
    ++impl_->unregisterCount;
    impl_->registered = false;
}

bool Application::isRegisteredForRemoteNotifications() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->registered;
}

int Application::registerForRemoteNotificationsCount() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->registerCount;
}

int Application::unregisterForRemoteNotificationsCount() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->unregisterCount;
}

std::shared_ptr<Window> Application::keyWindow() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->keyWindow;
}

void Application::setKeyWindow(std::shared_ptr<Window> window) {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::swap(impl_->keyWindow, window);  // the previous one is released after unlocking
}

void Application::resetForTesting() {
    // Declared before the lock guard: the old tasks, handlers and window are swapped into it and
    // destroyed only after unlocking.
    Impl fresh;
    std::lock_guard<std::mutex> lk(impl_->m);
    // Back to inactive without posting any notification.
    std::swap(impl_->state, fresh.state);
    std::swap(impl_->tasks, fresh.tasks);
    impl_->badge = 0;
    std::swap(impl_->canOpenPredicate, fresh.canOpenPredicate);
    std::swap(impl_->urlHandler, fresh.urlHandler);
    impl_->opened.clear();
    impl_->registerCount = 0;
    impl_->unregisterCount = 0;
    impl_->registered = false;
    std::swap(impl_->didRegister, fresh.didRegister);
    std::swap(impl_->didFail, fresh.didFail);
    impl_->scriptedToken = defaultDeviceToken();
    impl_->scriptedFailure.reset();
    ++impl_->generation;
    std::swap(impl_->keyWindow, fresh.keyWindow);
}

}  // namespace norvia::platform::ui
