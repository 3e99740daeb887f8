// UTM parameters and the host's custom tracking parameters, and their send to the activity endpoint
// with its retries on the main queue.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/URLSession.h"
#include "NorviaVaask/TrackCompletion.h"

namespace norvia {

// Static-only. It keeps the tracking table, the retry budget and the host's latest completion
// itself (each safe from any thread); the configuration, the storage and the UTM values it reads
// are the core's (core/NorviaState.h).
class NorviaTrack {
public:
    NorviaTrack() = delete;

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
    // Does nothing and never completes.
    static void sendCustomTestTrack(const std::map<std::string, std::string>& parameters, TrackCompletion completion);

    // Runs the send steps; returns the retry counter as the steps left it (before any reply).
    static int sendTrackWorker();
    static void sendTrackRetry(std::optional<int> code, std::optional<platform::URLError> error);

    // The custom tracking parameters of this process.
    static std::map<std::string, std::string> trackingDict();
    static void setTrackingDict(std::map<std::string, std::string> dict);
    static void updateTrackingDict(const std::function<void(std::map<std::string, std::string>&)>& fn);

    // Retry budget of the send (starts at 5).
    static std::atomic<int>& sendTrackCounter();

    // An empty table, no completion, the retry budget at 5, as at load time. For tests, which link
    // the SDK's objects; the library does not export it.
    static void resetForTesting();
};

}  // namespace norvia
