// Analytics activities: the install and open events of start-up, screen views, general events
// with a caller's code, the host's custom events, and the default endpoints they go to. Each builds
// an activity record for now and hands it to the shared network client; completions run on the URL
// session's callback queue.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/Unicode.h"
#include "NorviaPlatform/UserDefaults.h"
#include "core/Analytics.h"
#include "core/NorviaConfigImpl.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "core/TrackingRecords.h"
#include "settings/Settings.h"
#include "util/Guarded.h"

namespace norvia {

namespace {

namespace console = platform::console;
using platform::PlistValue;

// Function-local statics: created on first use, thread-safe, alive for the process.
Guarded<std::string>& currentPageSlot() {
    static auto* slot = new Guarded<std::string>();
    return *slot;
}
Guarded<std::string>& referrerPageSlot() {
    static auto* slot = new Guarded<std::string>();
    return *slot;
}

constexpr int kInstallCode = 200;
constexpr int kOpenCode = 205;
constexpr int kAccepted = 201;

// A configuration is in force and its stored analytics switch is on.
bool analyticsOn() {
    auto config = NorviaState::config();
    return config && storeManagerOf(*config) && storeManagerOf(*config)->getBool(StorageKey::nv_analytics);
}

CS currentSessionInfo() { return tracking::sessionInfoFromStorage(*NorviaState::storageManager()); }

std::string replyDescription(const platform::HTTPURLResponse& reply) {
    return "<HTTPURLResponse: " + reply.url().absoluteString() +
           "> { Status Code: " + std::to_string(reply.statusCode()) + " }";
}

// The error's description, or the fallback text when there is none.
std::string errorText(const std::optional<platform::URLError>& error, const char* fallback) {
    return error ? error->description() : std::string(fallback);
}

// One more page view, as one read-modify-write of the suite (no synchronize).
void countPageView() {
    NorviaState::storageManager()->update<std::int64_t>(
        StorageKey::nv_visitedPCount, [](std::optional<std::int64_t>& count) { count = count.value_or(0) + 1; });
}

// The custom event's value as the text of its "e" entry: a string as it is, any other value as
// its compact JSON text; well-formed UTF-8 either way (each ill-formed sequence and each NUL of a
// string becomes U+FFFD), as all host text the SDK sends.
std::string customValueText(const nlohmann::json& value) {
    if (value.is_string()) return platform::toValidUTF8(value.get_ref<const std::string&>(), true);
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        console::print(e.what());
        return std::string();
    }
}

}  // namespace

void NorviaAnalytics::norviaSendActivity(int code, const std::map<std::string, std::string>& utm) {
    if (!analyticsOn()) return;
    const ActivityBody body = tracking::makeActivityBody(code, utm, currentSessionInfo());
    if (code == kInstallCode) {
        NorviaState::norviaRequest()->sendNorviaActivityInstall(
            body, [utm](NorviaRequest::Reply reply, NorviaRequest::Error) {
                if (!reply) return;  // transport error: the client has printed it
                if (reply->statusCode() != kAccepted) {
                    console::print("error Install code");
                    return;
                }
                auto storage = NorviaState::storageManager();
                storage->set(true, StorageKey::nv_reg);
                storage->sync();
                console::print("INSTALL SENT " + replyDescription(*reply));
                norviaSendActivity(kOpenCode, utm);
            });
        return;
    }
    NorviaState::norviaRequest()->sendNorviaActivityOpen(
        body, [](NorviaRequest::Reply reply, NorviaRequest::Error error) {
            if (reply && reply->statusCode() == kAccepted) return;
            console::print(errorText(error, "error from activity open"));
        });
}

void NorviaAnalytics::norviaSendGeneralActivity(int code) {
    if (!analyticsOn()) return;
    const ActivityBody body = tracking::makeActivityBody(code, NorviaState::utm(), currentSessionInfo());
    NorviaState::norviaRequest()->sendNorviaActivity(body, [](NorviaRequest::Reply, NorviaRequest::Error) {});
}

void NorviaAnalytics::installOpenActivity(const std::map<std::string, std::string>& utm) {
    if (NorviaState::storageManager()->getBool(StorageKey::nv_reg)) {
        norviaSendActivity(kOpenCode, utm);
        console::print("ENTER OPEN ACTIVITY");
    } else {
        console::print("ENTER INSTALL ACTIVITY");
        norviaSendActivity(kInstallCode, utm);
    }
}

void NorviaAnalytics::norviaSendActivitySwizzle(int code, const std::string& page) {
    if (!NorviaState::initialized()) {
        console::print(NorviaState::kNotInitializedBanner);
        return;
    }
    if (!analyticsOn()) return;
    countPageView();
    // The event names the screen that appeared, so the page is current before the record is made.
    setCurrentPage(page);
    const ActivityBody body = tracking::makeActivityBody(code, NorviaState::utm(), currentSessionInfo());
    console::print(body.encode() + " ON EVENT");
    NorviaState::norviaRequest()->sendNorviaActivityOpen(
        body, [page](NorviaRequest::Reply reply, NorviaRequest::Error error) {
            setReferrerPage(page);
            if (reply && reply->statusCode() == kAccepted) return;
            console::print(errorText(error, "error from activity"));
        });
}

void NorviaAnalytics::setDefaultDomains() {
    const std::string tracking = setting(Setting::TrackingHost);
    const std::string cdn = setting(Setting::ConfigHost);
    const std::string activity = tracking + "/v2/activity?type=mobile";
    auto storage = NorviaState::storageManager();
    storage->set(activity, StorageKey::nv_activity_url);
    storage->set(tracking + "/v2/users?type=mobile", StorageKey::nv_user_url);
    storage->set(activity, StorageKey::nv_crash_url);
    storage->set(cdn + "/tag", StorageKey::nv_config_url);
}

void NorviaAnalytics::sendCustomEvent(const std::string& key, const nlohmann::json& value) {
    const auto session = tracking::storedSessionInfo(*NorviaState::storageManager());
    if (!session) return;  // no start-up has ever run on this installation
    ActivityBody body = tracking::makeActivityBody(kOpenCode, NorviaState::utm(), *session);
    body.e = std::map<std::string, std::string>{{platform::toValidUTF8(key, true), customValueText(value)}};
    NorviaState::norviaRequest()->sendNorviaActivityOpen(
        body, [](NorviaRequest::Reply reply, NorviaRequest::Error error) {
            if (reply && reply->statusCode() == kAccepted) {
                console::print(replyDescription(*reply));
                return;
            }
            console::print(errorText(error, "error from custom event"));
        });
}

// ---- the screen names ----------------------------------------------------------------------------

std::string NorviaAnalytics::currentPage() { return currentPageSlot().get(); }
void NorviaAnalytics::setCurrentPage(std::string page) { currentPageSlot().set(std::move(page)); }
std::string NorviaAnalytics::referrerPage() { return referrerPageSlot().get(); }
void NorviaAnalytics::setReferrerPage(std::string page) { referrerPageSlot().set(std::move(page)); }

void NorviaAnalytics::resetForTesting() {
    currentPageSlot().set({});
    referrerPageSlot().set({});
}

}  // namespace norvia
