// The host's facade: each call forwards to the subsystem that does the work. What crosses
// subsystems (the reminder's replacement, start-up) is wired here, above them.
#include "NorviaVaask/NorviaVaaskFacade.h"

#include "core/Analytics.h"
#include "core/NorviaState.h"
#include "core/ScheduledReminder.h"
#include "core/Storage.h"
#include "core/Track.h"
#include "facade/Startup.h"
#include "push/Badge.h"
#include "push/ContentExtension.h"
#include "push/NotificationBuilder.h"
#include "push/PermissionPrompt.h"
#include "push/PushTaps.h"
#include "push/TokenRegistration.h"

namespace norvia {

// ---- start-up ----------------------------------------------------------------------------------

void NorviaVaask::initialize(std::shared_ptr<NorviaConfig> config) { NorviaStartup::initialize(std::move(config)); }

// With "nv_reg" stored as false, the next initialize() stores the default endpoints again. The
// installation's id and the session counters are left as they are.
void NorviaVaask::clearInstallationData() { NorviaStartup::clearInstallationData(); }

// Replaces the reminder using the interval kept in storage. Without a stored interval it returns
// before the cancel, so a reminder that is already scheduled is left alone.
void NorviaVaask::updateScheduler() {
    auto interval = NorviaState::storageManager()->getScheduledTime();
    if (!interval) return;
    // Cancelling comes first: the call names no particular reminder, so run second it could take
    // away the one just made.
    ScheduledReminder::cancelScheduledNotifications();
    ScheduledReminder::createScheduledNotification(*interval);
}

// Cancels without scheduling a replacement, unlike updateScheduler().
void NorviaVaask::cancelScheduledNotifications() { ScheduledReminder::cancelScheduledNotifications(); }

void NorviaVaask::registerGeoLocations(const std::vector<nlohmann::json>& locations) { (void)locations; }
void NorviaVaask::sendLocationEnter(const std::any& region) { (void)region; }
void NorviaVaask::sendLocationLeft(const std::any& region) { (void)region; }

// ---- analytics ---------------------------------------------------------------------------------

void NorviaVaask::sendCustomEvent(const std::string& key, const nlohmann::json& value) {
    NorviaAnalytics::sendCustomEvent(key, value);
}

// ---- UTM and custom tracking parameters --------------------------------------------------------

void NorviaVaask::setUtm(const std::string& name, const std::string& value) { NorviaTrack::setUtm(name, value); }
// The result is a plain string, so the signature has no separate value for a name that was not
// set. Start-up shares these names with the host: finishStartUp() sets "ht" to the API key through
// the same NorviaTrack::setUtm().
std::string NorviaVaask::getUtm(const std::string& name) { return NorviaTrack::getUtm(name); }
void NorviaVaask::removeUtm(const std::string& name) { NorviaTrack::removeUtm(name); }

void NorviaVaask::track(const std::map<std::string, nlohmann::json>& parameters) { NorviaTrack::track(parameters); }
// Returned by value: changing the map changes the caller's copy, not the tracked parameters.
std::map<std::string, std::string> NorviaVaask::getTrack() { return NorviaTrack::getTrack(); }
// As with getUtm(), the return type cannot tell a missing key apart from an empty value.
std::string NorviaVaask::getTrackFor(const std::string& key) { return NorviaTrack::getTrackFor(key); }
void NorviaVaask::removeTrack() { NorviaTrack::removeTrack(); }
void NorviaVaask::removeTrackFor(const std::string& key) { NorviaTrack::removeTrackFor(key); }
// The completion is taken by value and moved on, so the facade keeps nothing of it; when and on
// which thread it runs is up to NorviaTrack.
void NorviaVaask::sendTrack(TrackCompletion completion) { NorviaTrack::sendTrack(std::move(completion)); }
// Takes plain string values, where track() accepts JSON.
void NorviaVaask::sendCustomTestTrack(const std::map<std::string, std::string>& parameters,
                                      TrackCompletion completion) {
    NorviaTrack::sendCustomTestTrack(parameters, std::move(completion));
}

// ---- notification service extension ------------------------------------------------------------

std::optional<std::string> NorviaVaask::didReceiveNotification(
    const platform::notifications::NotificationRequest& request,
    std::shared_ptr<platform::notifications::MutableNotificationContent> best, NotificationContentHandler completion) {
    // The request is only borrowed for the call, while the content and the completion are handed
    // on. The content is shared: a caller that kept its own pointer sees the changes made to it.
    return NorviaPush::didReceiveNotification(request, std::move(best), std::move(completion));
}

// Works from the user info alone, not from the whole request that didReceiveNotification() gets,
// but takes the same kind of content and completion.
void NorviaVaask::notificationBuilderWillTerminate(
    const nlohmann::json& userInfo, std::shared_ptr<platform::notifications::MutableNotificationContent> best,
    NotificationContentHandler completion) {
    NorviaPush::notificationBuilderWillTerminate(userInfo, std::move(best), std::move(completion));
}

// ---- notification permission -------------------------------------------------------------------

void NorviaVaask::askForNotificationPermissionWith(std::shared_ptr<platform::ui::ViewController> controller) {
    // Passes on this call's share of the controller; a host that holds its own pointer keeps it.
    NorviaPermission::askForNotificationPermissionWith(std::move(controller));
}

// ---- taps on notifications ---------------------------------------------------------------------

void NorviaVaask::pushTrackOpen(bool open, const platform::notifications::NotificationResponse& response,
                                std::function<void(std::optional<std::string> url)> completion) {
    // The URL given to the completion is optional, so the host has to handle a tap that brings
    // none.
    PushTaps::pushTrackOpen(open, response, std::move(completion));
}

// ---- device token, badge, reminder and administrative pushes --------------------------------------

void NorviaVaask::registerToken(const std::vector<std::uint8_t>& deviceToken) {
    // The token's raw bytes go on unchanged; this layer does not turn them into text or check
    // their length.
    NorviaTokenRegistration::registerToken(deviceToken);
}

// The pointer passed on refers to the caller's own content object, not to a copy of it.
void NorviaVaask::addNotificationCount(std::shared_ptr<platform::notifications::MutableNotificationContent> content) {
    NorviaBadge::addNotificationCount(content);
}
void NorviaVaask::decreseNotificationCount(
    std::shared_ptr<platform::notifications::MutableNotificationContent> content) {
    NorviaBadge::decreseNotificationCount(content);
}
// No range check here: zero and negative values reach NorviaBadge as given.
void NorviaVaask::setAppBadge(std::int64_t value) { NorviaBadge::setAppBadge(value); }

void NorviaVaask::setNotification(const std::string& text) { NorviaBadge::setNotification(text); }

void NorviaVaask::didReciveAdministrativeNotificationWith(const platform::notifications::UserInfo& userInfo,
                                                          AdministrativeNotificationCompletion completion) {
    NorviaAdministrativePush::didReciveAdministrativeNotificationWith(userInfo, completion);
}

void NorviaVaask::sendiBeaconProximity(const platform::location::Beacon& beacon) {
    NorviaAdministrativePush::sendiBeaconProximity(beacon);
}

// ---- the host's delegate -----------------------------------------------------------------------

std::shared_ptr<NorviaVaaskDelegate> NorviaVaask::norviaDelegate() { return NorviaState::norviaDelegate(); }
// The facade has no state of its own: the delegate is kept by NorviaState, and norviaDelegate()
// reads it back from there, so a later call here changes what that getter returns.
void NorviaVaask::setNorviaDelegate(const std::shared_ptr<NorviaVaaskDelegate>& delegate) {
    NorviaState::setNorviaDelegate(delegate);
}

// ---- notification content extension ------------------------------------------------------------

std::optional<NotificationObject> NorviaVaask::getNotificationContent(
    const platform::notifications::NotificationRequest& request) {
    // An absent result is part of the contract, so callers check it before reading any field.
    return ContentExtension::getNotificationContent(request);
}

// Takes the delivered notification rather than its request, and returns a size in every case:
// there is no absent value as in getNotificationContent().
platform::ui::Size NorviaVaask::getPreferedContentSize(const platform::notifications::Notification& notification) {
    return ContentExtension::getPreferedContentSize(notification);
}

}  // namespace norvia
