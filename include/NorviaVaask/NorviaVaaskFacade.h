// NorviaVaask: the SDK's static facade. Its static calls are the host's entry points; its statics
// are the SDK's process-wide state, each behind an accessor that is safe from any thread.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "NorviaVaask/NorviaVaaskDelegate.h"
#include "NorviaVaask/Storage.h"

namespace norvia {

// Types of later subsystems that the facade keeps; the facade only holds them.
class SessionHelper;
class NorviaRequest;
class NorviaBeaconManager;
struct NotificationObject;

// Completion of the custom tracking send: HTTP status (absent without a reply), "Success" or
// "Failed" (or "" for the final report of a retry series), and the transport error.
using TrackCompletion = std::function<void(std::optional<int> code, std::optional<std::string> message,
                                           std::optional<platform::URLError> error)>;

class NorviaVaask {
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

    // ---- the host's delegate (held weakly) ------------------------------------------------------

    static std::shared_ptr<NorviaVaaskDelegate> norviaDelegate();
    static void setNorviaDelegate(const std::shared_ptr<NorviaVaaskDelegate>& delegate);

    // ---- process-wide state (used by the SDK's subsystems) --------------------------------------
    // Getters return copies; setters replace. An update() function runs its argument under the
    // value's lock, so the argument must be SDK code that calls nothing outside the SDK.

    // The configuration in force; null before initialize().
    static std::shared_ptr<NorviaConfig> config();
    static void setConfig(std::shared_ptr<NorviaConfig> config);

    // True once start-up has completed; never false again.
    static bool initialized();

    // Retry budget of the custom tracking send (starts at 5).
    static std::atomic<int>& sendTrackCounter();

    // Per-beacon throttle times.
    static std::map<std::string, double> beaconSpamDict();
    static void setBeaconSpamDict(std::map<std::string, double> dict);
    static void updateBeaconSpamDict(const std::function<void(std::map<std::string, double>&)>& fn);

    // The shared handle of the suite, created on first use.
    static std::shared_ptr<StorageManager> storageManager();

    // The SDK's own bundle (found by its identifier), null when it cannot be found.
    static std::shared_ptr<platform::Bundle> bundle();

    // The host's completion of the latest custom tracking send, wrapped; may be empty.
    static TrackCompletion extraClsr();
    static void setExtraClsr(TrackCompletion completion);

    // Category identifier of multi-message notifications: "nv_contentExt".
    static const std::string& contentExtNotif();

    // The UTM dictionary, loaded from "nv_utm" on first use; the UTM calls keep it in step with
    // what they store.
    static std::map<std::string, std::string> utm();
    static void updateUtm(const std::function<void(std::map<std::string, std::string>&)>& fn);

    // Custom tracking parameters of this process.
    static std::map<std::string, std::string> trackingDict();
    static void setTrackingDict(std::map<std::string, std::string> dict);
    static void updateTrackingDict(const std::function<void(std::map<std::string, std::string>&)>& fn);

    // The last notification record parsed in this process; may be null.
    static std::shared_ptr<NotificationObject> notificationObject();
    static void setNotificationObject(std::shared_ptr<NotificationObject> object);

    // Names of the screen shown now and of the one before.
    static std::string currentPage();
    static void setCurrentPage(std::string page);
    static std::string referrerPage();
    static void setReferrerPage(std::string page);

    // The remote configuration asks for the custom permission prompt.
    static bool shouldPresentCustomPromt();
    static void setShouldPresentCustomPromt(bool value);

    // The shared network client, created on first use; defined with the network client.
    static std::shared_ptr<NorviaRequest> norviaRequest();

    // The beacon monitor, present while push and beacons are on.
    static std::shared_ptr<NorviaBeaconManager> norviaBecon();
    static void setNorviaBecon(std::shared_ptr<NorviaBeaconManager> manager);

    // The app-lifecycle session helper of the latest completed start-up; may be null.
    static std::shared_ptr<SessionHelper> sessionHelper();

    // The two console banners.
    static constexpr const char* kMissingApiKeyBanner = "\n***************\n Missing ApiKey! \n***************\n";
    static constexpr const char* kNotInitializedBanner =
        "     ****************************\n     * Please initialize Norvia *\n     ****************************";

    // ---- internal: analytics activities (used by start-up, screen views and push) ----------------

    // Install (200) or another activity with the given UTM values, when a configuration is in
    // force and analytics is on.
    static void norviaSendActivity(int code, const std::map<std::string, std::string>& utm);
    // An activity with a caller's code (501 for a refused permission) through the general request.
    static void norviaSendGeneralActivity(int code);
    // The install activity until one has been accepted, else the open activity.
    static void installOpenActivity(const std::map<std::string, std::string>& utm);
    // A page-view activity for the screen that appeared.
    static void norviaSendActivitySwizzle(int code, const std::string& page);
    // Stores the default endpoint URLs (activity, user, crash, configuration).
    static void setDefaultDomains();

    // ---- internal: the custom tracking send and its retry ------------------------------------------
    // Runs the send steps; returns the retry counter as the steps left it (before any reply).
    static int sendTrackWorker();
    static void sendTrackRetry(std::optional<int> code, std::optional<platform::URLError> error);

    // ---- internal: start-up ---------------------------------------------------------------------------
    static void startRemoteConfiguration(const std::shared_ptr<NorviaConfig>& hostConfig);
    static void finishStartUp(const std::shared_ptr<NorviaConfig>& hostConfig,
                              const std::shared_ptr<NorviaConfig>& fetched);
    static void setSessionHelper(std::shared_ptr<SessionHelper> helper);

private:
    static void setInitialized(bool value);

    // Start-up steps.
    static void updateSession();
    static void hookScreenViews();
};

}  // namespace norvia
