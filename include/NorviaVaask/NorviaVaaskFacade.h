// NorviaVaask: the SDK's static facade, the host's entry points. Every call is safe from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "NorviaPlatform/Location.h"
#include "NorviaPlatform/UIGeometry.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UserNotifications.h"
#include "NorviaVaask/Export.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "NorviaVaask/NorviaVaaskDelegate.h"
#include "NorviaVaask/RecordsHost.h"
#include "NorviaVaask/RecordsRegion.h"
#include "NorviaVaask/TrackCompletion.h"

namespace norvia {

// The service extension's content handler: takes the content to show.
using NotificationContentHandler =
    std::function<void(std::shared_ptr<platform::notifications::MutableNotificationContent>)>;

// What an administrative push hands over: the geofences or the beacons (one of the two is absent).
using AdministrativeNotificationCompletion =
    std::function<void(std::optional<Geofences> geofences, std::optional<Beacons> beacons)>;

class NORVIA_API NorviaVaask {
public:
    NorviaVaask() = delete;

    // ---- start-up -------------------------------------------------------------------------------

    // Starts the SDK with the host's configuration: advances the session counters, hooks screen
    // views (once per process), installs the configuration, stores the default endpoints on an
    // installation the tracking server has not registered yet, and fetches the remote
    // configuration. Returns at once; start-up finishes when the fetch completes. An empty API
    // key prints the missing-key banner and ends start-up there. A null configuration is ignored.
    static void initialize(std::shared_ptr<NorviaConfig> config);

    // Unregisters from remote notifications and forgets the registration ("nv_reg" = false), so
    // the next start stores the default endpoints and sends the install activity again.
    static void clearInstallationData();

    // Replaces the reminder when an interval is stored under "nv_sch_int".
    static void updateScheduler();

    // Removes the scheduled reminder (delivered and pending) and its stored identifier.
    static void cancelScheduledNotifications();

    // Location calls kept for hosts that call them; they do nothing.
    static void registerGeoLocations(const std::vector<nlohmann::json>& locations);
    static void sendLocationEnter(const std::any& region);
    static void sendLocationLeft(const std::any& region);

    // ---- analytics ------------------------------------------------------------------------------

    // Sends a custom event (code 205) with the UTM values, as long as an earlier start stored the
    // session values; the key and value travel in the record's "e" map.
    static void sendCustomEvent(const std::string& key, const nlohmann::json& value);

    // ---- UTM and custom tracking parameters -----------------------------------------------------

    // Stores value under "utm_" + name, at once (also before start-up).
    static void setUtm(const std::string& name, const std::string& value);
    // The stored value of "utm_" + name, or "Error! Key: " + name + " does not exist".
    static std::string getUtm(const std::string& name);
    static void removeUtm(const std::string& name);

    // Adds the parameters (each value as its printed text) when analytics is on.
    static void track(const std::map<std::string, nlohmann::json>& parameters);
    static std::map<std::string, std::string> getTrack();
    static std::string getTrackFor(const std::string& key);
    static void removeTrack();
    static void removeTrackFor(const std::string& key);
    // Sends the tracking parameters when they changed since the last accepted send; retries a
    // transport failure every 0.5 s within the retry budget.
    static void sendTrack(TrackCompletion completion);
    // Kept for hosts that call it; does nothing and never completes.
    static void sendCustomTestTrack(const std::map<std::string, std::string>& parameters, TrackCompletion completion);

    // ---- notification service extension ----------------------------------------------------------

    // Forward the extension's receive call: builds the notification in `best` (sound, action
    // buttons, image, title, body, trackers; a campaign push fetches its campaign first) and calls
    // the handler once it is finished. Always returns absent. When building stops early (a payload
    // that is not the SDK's, a failed fetch or download) the handler is not called: the expiry
    // call below then delivers the best attempt.
    static std::optional<std::string> didReceiveNotification(
        const platform::notifications::NotificationRequest& request,
        std::shared_ptr<platform::notifications::MutableNotificationContent> best,
        NotificationContentHandler completion);
    // Forward the extension's time-expiry call with the same content: hands it to the handler as it
    // stands when the stored push switch is on. The handler runs at most once per notification
    // across both calls; once the expiry has come, a late finish changes nothing.
    static void notificationBuilderWillTerminate(
        const nlohmann::json& userInfo, std::shared_ptr<platform::notifications::MutableNotificationContent> best,
        NotificationContentHandler completion);

    // ---- notification permission ------------------------------------------------------------------

    // Asks for notification permission while the user has not decided yet: shows the prompt page
    // over the controller (over full screen, not animated) when the remote configuration asks for
    // the custom prompt, else registers for remote notifications at once (the system then hands
    // the host a device token for registerToken). Once the user has decided it does nothing. The
    // controller is held weakly until the main queue presents over it.
    static void askForNotificationPermissionWith(std::shared_ptr<platform::ui::ViewController> controller);

    // ---- taps on notifications -----------------------------------------------------------------

    // Forward every notification response (a tap on a notification or one of its buttons, a
    // dismissal), on the thread it arrived on. With the stored push switch on: fires the
    // notification's conversion trackers; when a URL was stored for the tapped button, opens it
    // (open true: web URLs by the application, any other scheme through the delegate's handleURL)
    // or hands its text to the completion (open false). When the notification stored URLs but none
    // for this button, the completion receives nothing; otherwise it is not called. A tap on the
    // body or on a button "yes" then re-notifies the last campaign one second later.
    static void pushTrackOpen(bool open, const platform::notifications::NotificationResponse& response,
                              std::function<void(std::optional<std::string> url)> completion);

    // ---- device token, badge, reminder and administrative pushes --------------------------------

    // Forward the device token the system delivered, unchanged. With the stored push switch on,
    // asks for alert, badge and sound authorization (every call) and, once granted, registers a
    // token that differs from the last accepted one: notificationTokenChanged(token) first, then
    // norviaInited(true) for an HTTP 201 and norviaInited(false) for any other outcome; a token
    // already accepted gives norviaInited(true) at once. A refusal sends activity 501 when
    // analytics is on and tells the delegate nothing. Before the SDK has ever started here (no
    // session values) nothing is sent and norviaInited(false) is reported. The delegate calls run
    // on the notification center's and the URL session's callback queues, not the main queue.
    static void registerToken(const std::vector<std::uint8_t>& deviceToken);

    // The badge counter ("nv_badge"), with the push switch on: + 1 (1 when none is stored), - 1
    // when one is stored (it may go below 0), or set. The counter is applied to the content when
    // one is given, else to the app icon (setAppBadge always the app icon). Call from the main
    // thread.
    static void addNotificationCount(
        std::shared_ptr<platform::notifications::MutableNotificationContent> content = nullptr);
    static void decreseNotificationCount(
        std::shared_ptr<platform::notifications::MutableNotificationContent> content = nullptr);
    static void setAppBadge(std::int64_t value);

    // The reminder's title (default "Hey, we are missing you!"); takes effect with the next
    // updateScheduler().
    static void setNotification(const std::string& text);

    // Forward a silent push: with the push switch on, when its "aps" -> "alert" object carries a
    // "gl" list, the completion receives the geofences (and no beacons); else when it carries a
    // "bl" list, the beacons (and no geofences). Any other payload never calls the completion.
    static void didReciveAdministrativeNotificationWith(const platform::notifications::UserInfo& userInfo,
                                                        AdministrativeNotificationCompletion completion);

    // Kept for hosts that call it; does nothing.
    static void sendiBeaconProximity(const platform::location::Beacon& beacon);

    // ---- notification content extension ----------------------------------------------------------

    // The delivered notification's messages as records, one per message (a plain push gives one);
    // absent when its user info is neither a push nor a campaign.
    static std::optional<NotificationObject> getNotificationContent(
        const platform::notifications::NotificationRequest& request);
    // The size the content extension's view would like: the screen's width by 120 points when the
    // first message's layout is 3, else by 0.8 times the width.
    static platform::ui::Size getPreferedContentSize(const platform::notifications::Notification& notification);

    // ---- the host's delegate (held weakly) ------------------------------------------------------

    static std::shared_ptr<NorviaVaaskDelegate> norviaDelegate();
    static void setNorviaDelegate(const std::shared_ptr<NorviaVaaskDelegate>& delegate);
};

}  // namespace norvia
