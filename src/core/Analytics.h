// Analytics activities: the install and open events of start-up, screen views, general events with
// a caller's code, the host's custom events, and the default endpoints they are sent to.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace norvia {

// Static-only. It keeps the screen names itself (each safe from any thread); the configuration,
// the storage and the UTM values it reads are the core's (core/NorviaState.h).
class NorviaAnalytics {
public:
    NorviaAnalytics() = delete;

    // Install (200) or another activity with the given UTM values, when a configuration is in
    // force and analytics is on.
    static void norviaSendActivity(int code, const std::map<std::string, std::string>& utm);
    // An activity with a caller's code (501 for a refused permission) through the general request.
    static void norviaSendGeneralActivity(int code);
    // The install activity until one has been accepted, else the open activity.
    static void installOpenActivity(const std::map<std::string, std::string>& utm);
    // A page-view activity for the screen that appeared.
    static void norviaSendActivitySwizzle(int code, const std::string& page);
    // Stores the default endpoint URLs (activity, user, crash, configuration), their hosts taken
    // from the settings.
    static void setDefaultDomains();
    // The host's custom event (code 205), as long as an earlier start stored the session values.
    static void sendCustomEvent(const std::string& key, const nlohmann::json& value);

    // Names of the screen shown now and of the one before, as the activity records carry them.
    static std::string currentPage();
    static void setCurrentPage(std::string page);
    static std::string referrerPage();
    static void setReferrerPage(std::string page);

    // Empty screen names, as at load time. For tests, which link the SDK's objects; the library does
    // not export it.
    static void resetForTesting();
};

}  // namespace norvia
