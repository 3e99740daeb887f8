// User notifications: the notification center (authorization, settings, categories, pending and
// delivered requests, time-interval triggers that fire on the dispatch clock), notification
// content, requests, responses, actions, categories, attachments, and the content extension's
// context.
//
// Every call is thread-safe. Completions run on the center's own serial queue (callbackQueue()),
// never under a lock of the center; a completion may be null.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/Export.h"

namespace norvia::platform::dispatch {
class Queue;
class Clock;
}  // namespace norvia::platform::dispatch

namespace norvia::platform::notifications {

namespace detail {
struct AttachmentRecords;
}

// The payload dictionary of a notification: always a JSON object.
using UserInfo = nlohmann::ordered_json;

// ---- option sets ---------------------------------------------------------------------------------

enum class AuthorizationOptions : unsigned {
    none = 0,
    badge = 1u << 0,
    sound = 1u << 1,
    alert = 1u << 2,
    carPlay = 1u << 3,
    criticalAlert = 1u << 4,
    providesAppNotificationSettings = 1u << 5,
    provisional = 1u << 6,
};

enum class NotificationActionOptions : unsigned {
    none = 0,
    authenticationRequired = 1u << 0,
    destructive = 1u << 1,
    foreground = 1u << 2,
};

enum class NotificationCategoryOptions : unsigned {
    none = 0,
    customDismissAction = 1u << 0,
    allowInCarPlay = 1u << 1,
    hiddenPreviewsShowTitle = 1u << 2,
    hiddenPreviewsShowSubtitle = 1u << 3,
};

template <class E>
struct IsOptionSet : std::false_type {};
template <>
struct IsOptionSet<AuthorizationOptions> : std::true_type {};
template <>
struct IsOptionSet<NotificationActionOptions> : std::true_type {};
template <>
struct IsOptionSet<NotificationCategoryOptions> : std::true_type {};

// How a notification delivered while the app is in the foreground is shown.
enum class NotificationPresentationOptions : unsigned {
    none = 0,
    badge = 1u << 0,
    sound = 1u << 1,
    alert = 1u << 2,
};
template <>
struct IsOptionSet<NotificationPresentationOptions> : std::true_type {};

template <class E>
requires IsOptionSet<E>::value constexpr E operator|(E a, E b) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) | static_cast<U>(b));
}
template <class E>
requires IsOptionSet<E>::value constexpr E operator&(E a, E b) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) & static_cast<U>(b));
}
template <class E>
requires IsOptionSet<E>::value constexpr E& operator|=(E& a, E b) { return a = a | b; }
// True when every flag of `flags` is in `set`.
template <class E>
requires IsOptionSet<E>::value constexpr bool hasOptions(E set, E flags) { return (set & flags) == flags; }
template <class E>
requires IsOptionSet<E>::value constexpr unsigned rawValue(E set) { return static_cast<unsigned>(set); }

// ---- authorization and settings ----------------------------------------------------------------

enum class AuthorizationStatus { notDetermined = 0, denied = 1, authorized = 2, provisional = 3 };
enum class NotificationSetting { notSupported = 0, disabled = 1, enabled = 2 };
enum class AlertStyle { none = 0, banner = 1, alert = 2 };

struct NotificationSettings {
    AuthorizationStatus authorizationStatus = AuthorizationStatus::notDetermined;
    NotificationSetting soundSetting = NotificationSetting::disabled;
    NotificationSetting badgeSetting = NotificationSetting::disabled;
    NotificationSetting alertSetting = NotificationSetting::disabled;
    NotificationSetting notificationCenterSetting = NotificationSetting::disabled;
    NotificationSetting lockScreenSetting = NotificationSetting::disabled;
    AlertStyle alertStyle = AlertStyle::none;
    bool operator==(const NotificationSettings&) const = default;
};

// ---- errors --------------------------------------------------------------------------------------

enum class NotificationErrorCode {
    notificationsNotAllowed = 1,
    attachmentInvalidURL = 100,
    attachmentUnrecognizedType = 101,
    attachmentInvalidFileSize = 102,
    invalidTrigger = 1400,
    // The center's store could not keep the request (its folder or database cannot be written).
    notificationNotStored = 1700,
};

struct NotificationError {
    NotificationErrorCode code;
    std::string localizedDescription;
    std::string domain = "NorviaPlatform.UserNotifications";
};

// ---- sounds and attachments ----------------------------------------------------------------------

class NORVIA_PLATFORM_API NotificationSound {
public:
    static NotificationSound defaultSound();
    // A sound file of the app by its file name ("chime.wav").
    static NotificationSound named(std::string name);
    bool isDefault() const { return isDefault_; }
    const std::string& name() const { return name_; }  // empty for the default sound
    bool operator==(const NotificationSound&) const = default;

private:
    NotificationSound(bool isDefault, std::string name) : isDefault_(isDefault), name_(std::move(name)) {}
    bool isDefault_;
    std::string name_;
};

struct AttachmentOptions {
    std::optional<std::string> typeHint;  // a MIME type such as "image/png"; the file's own signature decides
    std::optional<bool> thumbnailHidden;
    std::optional<double> thumbnailTime;
    bool operator==(const AttachmentOptions&) const = default;
};

// A file shown with a notification. Only images are accepted (PNG, JPEG or GIF, decided by the
// file's signature, at most maximumFileSize bytes). The file is referenced until the notification
// is delivered: the center then moves it into its own store, and the delivered notification's
// attachment refers to the file there (same identifier, type and options). A file inside a bundle
// (the app's own resource) is copied instead, and so is the file of a repeating request, which is
// delivered again.
class NORVIA_PLATFORM_API NotificationAttachment {
public:
    static constexpr long long maximumFileSize = 10LL * 1024 * 1024;

    // nullptr with *error set (when error is not null) when the path is not absolute, the file does
    // not exist or is not a regular file, is empty, too large, or not an image. An empty identifier
    // is replaced by a new UUID text.
    static std::shared_ptr<NotificationAttachment> make(const std::string& identifier, const std::string& filePath,
                                                        const std::optional<AttachmentOptions>& options,
                                                        std::string* error);

    const std::string& identifier() const { return identifier_; }
    const std::string& path() const { return path_; }      // absolute file path
    std::string url() const { return "file://" + path_; }  // file URL text of path()
    const std::string& type() const { return type_; }      // "image/png", "image/jpeg" or "image/gif"
    const std::optional<AttachmentOptions>& options() const { return options_; }
    bool operator==(const NotificationAttachment& o) const {
        return identifier_ == o.identifier_ && path_ == o.path_ && type_ == o.type_ && options_ == o.options_;
    }

private:
    friend struct detail::AttachmentRecords;
    NotificationAttachment(std::string identifier, std::string path, std::string type,
                           std::optional<AttachmentOptions> options)
        : identifier_(std::move(identifier)),
          path_(std::move(path)),
          type_(std::move(type)),
          options_(std::move(options)) {}
    std::string identifier_;
    std::string path_;
    std::string type_;
    std::optional<AttachmentOptions> options_;
};

using AttachmentList = std::vector<std::shared_ptr<NotificationAttachment>>;

// ---- content -------------------------------------------------------------------------------------

// The content of a notification as a plain value.
struct NORVIA_PLATFORM_API NotificationContent {
    std::string title;
    std::string subtitle;
    std::string body;
    std::optional<int> badge;
    std::optional<NotificationSound> sound;  // absent: silent
    UserInfo userInfo = UserInfo::object();
    std::string categoryIdentifier;
    std::string threadIdentifier;
    AttachmentList attachments;
    std::string launchImageName;

    bool operator==(const NotificationContent& o) const;
};

// Content being built: one object shared between the code that builds it and the code that hands
// it over (a notification service extension's best attempt). Every accessor takes the object's
// lock, so readers and writers on different threads are safe; content() takes a consistent copy.
class NORVIA_PLATFORM_API MutableNotificationContent {
public:
    MutableNotificationContent() = default;
    explicit MutableNotificationContent(NotificationContent content);
    MutableNotificationContent(const MutableNotificationContent& other);
    MutableNotificationContent& operator=(const MutableNotificationContent& other);

    NotificationContent content() const;
    void setContent(NotificationContent content);

    std::string title() const;
    void setTitle(std::string v);
    std::string subtitle() const;
    void setSubtitle(std::string v);
    std::string body() const;
    void setBody(std::string v);
    std::optional<int> badge() const;
    void setBadge(std::optional<int> v);
    std::optional<NotificationSound> sound() const;
    void setSound(std::optional<NotificationSound> v);
    UserInfo userInfo() const;
    void setUserInfo(UserInfo v);  // a value that is not a JSON object becomes the empty object
    std::string categoryIdentifier() const;
    void setCategoryIdentifier(std::string v);
    std::string threadIdentifier() const;
    void setThreadIdentifier(std::string v);
    AttachmentList attachments() const;
    void setAttachments(AttachmentList v);
    std::string launchImageName() const;
    void setLaunchImageName(std::string v);

private:
    mutable std::mutex m_;
    NotificationContent c_;
};

// ---- requests, notifications, responses ----------------------------------------------------------

// Fires timeInterval seconds (on the dispatch clock) after the request is added; a repeating
// trigger fires again every timeInterval and needs at least 60 seconds. Intervals missed while no
// process of the app group was running are delivered once, and the cadence goes on from the first
// fire date.
struct TimeIntervalNotificationTrigger {
    double timeInterval = 0;
    bool repeats = false;
    TimeIntervalNotificationTrigger(double interval, bool repeating) : timeInterval(interval), repeats(repeating) {}
    bool operator==(const TimeIntervalNotificationTrigger&) const = default;
};

struct NORVIA_PLATFORM_API NotificationRequest {
    std::string identifier;
    NotificationContent content;
    std::optional<TimeIntervalNotificationTrigger> trigger;  // absent: delivered at once

    NotificationRequest(std::string id, NotificationContent c,
                        std::optional<TimeIntervalNotificationTrigger> t = std::nullopt)
        : identifier(std::move(id)), content(std::move(c)), trigger(std::move(t)) {}
    NotificationRequest(std::string id, const MutableNotificationContent& c,
                        std::optional<TimeIntervalNotificationTrigger> t = std::nullopt)
        : identifier(std::move(id)), content(c.content()), trigger(std::move(t)) {}
    bool operator==(const NotificationRequest&) const = default;
};

struct Notification {
    NotificationRequest request;
    double date = 0;  // seconds since 1970 on the dispatch clock when it was delivered
    bool operator==(const Notification&) const = default;
};

inline constexpr const char* DefaultActionIdentifier = "com.apple.UNNotificationDefaultActionIdentifier";
inline constexpr const char* DismissActionIdentifier = "com.apple.UNNotificationDismissActionIdentifier";

struct NORVIA_PLATFORM_API NotificationResponse {
    static constexpr const char* DefaultActionIdentifier = notifications::DefaultActionIdentifier;
    static constexpr const char* DismissActionIdentifier = notifications::DismissActionIdentifier;

    Notification notification;
    std::string actionIdentifier;
    bool operator==(const NotificationResponse&) const = default;
};

// ---- actions and categories ----------------------------------------------------------------------

struct NotificationAction {
    std::string identifier;
    std::string title;
    NotificationActionOptions options = NotificationActionOptions::none;
    auto operator<=>(const NotificationAction&) const = default;
};

struct NORVIA_PLATFORM_API NotificationCategory {
    std::string identifier;
    std::vector<NotificationAction> actions;
    std::vector<std::string> intentIdentifiers;
    NotificationCategoryOptions options = NotificationCategoryOptions::none;
    auto operator<=>(const NotificationCategory&) const = default;
};

// A set of categories: equal categories (same identifier, actions, intents and options) appear once.
using NotificationCategorySet = std::set<NotificationCategory>;

// ---- the center's delegate -----------------------------------------------------------------------

// The app's delegate of the notification center, held weakly by the center. Both calls arrive on
// the main queue; each completion may be called on any thread, at most once.
class NORVIA_PLATFORM_API UserNotificationCenterDelegate {
public:
    virtual ~UserNotificationCenterDelegate() = default;
    // A notification of this process was delivered while the app is active: the completion says how
    // to show it (by default: not at all).
    virtual void willPresent(const Notification& notification,
                             std::function<void(NotificationPresentationOptions)> completion) {
        (void)notification;
        if (completion) completion(NotificationPresentationOptions::none);
    }
    // The user tapped a delivered notification, one of its action buttons, or dismissed it.
    virtual void didReceive(const NotificationResponse& response, std::function<void()> completion) {
        (void)response;
        if (completion) completion();
    }
};

// ---- the notification center ---------------------------------------------------------------------

// One center for the app and its extension processes. Pending and delivered requests (with their
// fire and delivery dates) and the registered categories are kept in SQLite in the containing
// app's app group, <container root>/group.<app's bundle identifier>/Library/UserNotifications/
// (in an extension, whose bundle lies in <App>.app/PlugIns/, the app is the bundle two folders up),
// so a category registered or a notification delivered or removed in one process is seen by the
// others. Delivered attachment files are moved into "Attachments" there. Without a main bundle
// identifier there is no app group and the center is this process's alone (in memory). The store
// follows the container root and main bundle when they change.
//
// A request with a time-interval trigger is delivered exactly once, by whichever process of the app
// group is alive when it falls due (on that process's dispatch clock) or next uses the center: every
// call first delivers what is due, and a process on the real clock looks for requests added
// elsewhere at least once a second. So a request added by an extension that exits before it fires
// is still delivered by the app. Each delivery is claimed in the store's transaction, and a
// repeating request gets its next fire date in the same one.
//
// A change that meets another process's lock for the whole busy time-out (UserDefaults::
// busyTimeout()) is kept by this process, in order, and committed as soon as the lock frees (at the
// latest when the process exits); reads show only what is committed. A completion reports the
// outcome once it is known: no error only when the change is stored, notificationNotStored when
// the store cannot take it. A damaged database file is set aside (renamed beside it, with a
// console line) and a new one started; a damaged row reads as absent.
//
// The authorization state and the drivers' records are the process's own. A forked child gets a
// center of its own from current() (with its own queue and connection to the same store).
class NORVIA_PLATFORM_API UserNotificationCenter {
public:
    using AuthorizationCompletion = std::function<void(bool granted, std::optional<NotificationError> error)>;
    using SettingsCompletion = std::function<void(NotificationSettings settings)>;
    using CategoriesCompletion = std::function<void(NotificationCategorySet categories)>;
    using AddCompletion = std::function<void(std::optional<NotificationError> error)>;
    using PendingCompletion = std::function<void(std::vector<NotificationRequest> requests)>;
    using DeliveredCompletion = std::function<void(std::vector<Notification> notifications)>;

    // The process's center (lives for the process).
    static UserNotificationCenter& current();

    // The serial queue every completion runs on (made on first use, so a process that only reads
    // and writes the center synchronously starts no thread for it).
    std::shared_ptr<dispatch::Queue> callbackQueue() const;
    static constexpr const char* callbackQueueLabel = "com.norvia.platform.usernotifications";

    // Asks for permission. While the status is not determined the scripted answer decides (granted
    // by default) and becomes the status (authorized or denied; provisional when the options hold
    // provisional). Once decided, the completion reports the decision and nothing changes.
    void requestAuthorization(AuthorizationOptions options, AuthorizationCompletion completion);
    void getNotificationSettings(SettingsCompletion completion);

    // Replaces the registered categories.
    void setNotificationCategories(NotificationCategorySet categories);
    void getNotificationCategories(CategoriesCompletion completion);

    // Schedules the request (a pending request with the same identifier is replaced); without a
    // trigger it is delivered at once. A trigger with a time interval that is not a positive number,
    // or a repeating one under 60 s, is refused with an invalidTrigger error and nothing is
    // scheduled. The completion comes once the request is stored (later, when another process held
    // the store's lock), or with notificationNotStored when it cannot be.
    void add(NotificationRequest request, AddCompletion completion = nullptr);
    void getPendingNotificationRequests(PendingCompletion completion);
    void getDeliveredNotifications(DeliveredCompletion completion);  // oldest delivery first
    void removePendingNotificationRequests(const std::vector<std::string>& identifiers);
    void removeAllPendingNotificationRequests();
    void removeDeliveredNotifications(const std::vector<std::string>& identifiers);
    void removeAllDeliveredNotifications();

    // Synchronous reads of the current state.
    AuthorizationStatus authorizationStatus() const;
    NotificationSettings notificationSettings() const;
    std::vector<NotificationRequest> pendingRequests() const;  // in the order added
    std::vector<Notification> deliveredNotifications() const;  // oldest delivery first
    NotificationCategorySet notificationCategories() const;

    // The app's delegate (held weakly; null: none). Responses and foreground presentations go to the
    // delegate set when they happen.
    void setDelegate(const std::shared_ptr<UserNotificationCenterDelegate>& delegate);
    std::shared_ptr<UserNotificationCenterDelegate> delegate() const;

    // ---- drivers of the user's responses (for hosts) ----
    // The user taps the delivered notification `identifier`: its body (DefaultActionIdentifier), one
    // of the buttons of its category (the action's identifier), or dismisses it
    // (DismissActionIdentifier, reported only when its category asks for customDismissAction). The
    // notification leaves the delivered list and the response goes to the delegate on the main
    // queue. Returns false, and changes nothing, when no such notification is delivered or its
    // category has no such action; a dismissal that is not reported removes the notification and
    // returns false.
    bool respond(const std::string& identifier, const std::string& actionIdentifier = DefaultActionIdentifier);
    // Every response made by respond(), in order (also those no delegate received).
    std::vector<NotificationResponse> responses() const;

    // ---- drivers of the user's decisions (for hosts) ----
    // The user's answer to the next permission dialog (default: grant).
    void setAuthorizationAnswer(bool granted);
    // Sets the status as if the user had decided in the system settings.
    void setAuthorizationStatus(AuthorizationStatus status);
#ifdef NORVIA_TEST_DRIVERS
    // Every request accepted by add(), in order (also those delivered or removed since).
    std::vector<NotificationRequest> addedRequests() const;
    // false: category reads get no answer until set back to true, when the held reads are
    // answered (late) with the categories registered then.
    void setAnswersCategories(bool answers);
    int requestedAuthorizationCount() const;
    std::optional<AuthorizationOptions> lastRequestedAuthorizationOptions() const;
    int categoryReadCount() const;   // getNotificationCategories calls
    int categoryWriteCount() const;  // setNotificationCategories calls
    // Back to a fresh center: status not determined, answer grant, categories answered, nothing
    // registered, pending or delivered (in the shared store too, attachment copies included);
    // scheduled deliveries and held reads are dropped. For tests.
    void resetForTesting();
#endif  // NORVIA_TEST_DRIVERS

    UserNotificationCenter(const UserNotificationCenter&) = delete;
    UserNotificationCenter& operator=(const UserNotificationCenter&) = delete;

private:
    UserNotificationCenter();
    struct NORVIA_PLATFORM_LOCAL State;
    struct NORVIA_PLATFORM_LOCAL Internals;
    // Asks the delegate on the main queue how to show the notification just delivered here, when
    // the app is active.
    void presentToDelegate(const std::string& identifier) const;
    std::unique_ptr<State> state_;
};

// ---- content extension ---------------------------------------------------------------------------

// The context of a notification content extension: what the extension asks of the system is
// recorded so that hosts and tests can read it.
class NORVIA_PLATFORM_API NotificationExtensionContext {
public:
    NotificationExtensionContext() = default;

    // Asks the system to open the URL in the containing app; the completion (may be null) runs on
    // the main queue with the outcome (true unless setOpenResult(false)).
    void open(const std::string& url, std::function<void(bool success)> completion = nullptr);
    std::vector<std::string> openedURLs() const;
    void setOpenResult(bool success);

    void performNotificationDefaultAction();
    int defaultActionCount() const;
    void dismissNotificationContentExtension();
    int dismissCount() const;

    std::vector<NotificationAction> notificationActions() const;
    void setNotificationActions(std::vector<NotificationAction> actions);

private:
    mutable std::mutex m_;
    std::vector<std::string> opened_;
    bool openResult_ = true;
    int defaultActions_ = 0;
    int dismissals_ = 0;
    std::vector<NotificationAction> actions_;
};

enum class ContentExtensionResponseOption { doNotDismiss = 0, dismiss = 1, dismissAndForwardAction = 2 };

// Adopted by the view controller of a content extension (together with ui::ViewController).
class NORVIA_PLATFORM_API NotificationContentExtension {
public:
    virtual ~NotificationContentExtension() = default;
    virtual void didReceive(const Notification& notification) = 0;
    // An action of the notification was chosen; by default the action is forwarded to the app.
    virtual void didReceiveResponse(const NotificationResponse& response,
                                    std::function<void(ContentExtensionResponseOption)> completion);

    std::shared_ptr<NotificationExtensionContext> extensionContext() const;
    void setExtensionContext(std::shared_ptr<NotificationExtensionContext> context);

private:
    mutable std::mutex m_;
    std::shared_ptr<NotificationExtensionContext> context_;
};

}  // namespace norvia::platform::notifications
