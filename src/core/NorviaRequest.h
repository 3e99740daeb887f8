// NorviaRequest: the SDK's HTTP client. It keeps no state of its own: every call builds its request
// from the stored endpoint URLs (or the URL it is given), and the tracking-server calls open a URL
// session of their own for each call. The process shares one instance, NorviaState::norviaRequest().
//
// Completions run on the URL session's callback queue; a caller that touches the interface moves to
// the main queue itself. No call reads the reply's status for its caller (except where noted): any
// HTTP status reaches the completion as a reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/URLSession.h"
#include "model/AdFeedRecords.h"
#include "model/CampaignRecords.h"
#include "model/TrackingRecords.h"

namespace norvia {

class NorviaConfig;

// The sizes sent with an ad feed request, in whole points.
struct SizesForAdd {
    int screenWidth = 0;
    int screenHeight = 0;
    int adWidth = 0;
    int adHeight = 0;

    bool operator==(const SizesForAdd&) const = default;
};

// Why an ad feed request gave no ad: a transport error, or a reply that did not decode.
struct AdRequestError {
    std::optional<platform::URLError> urlError;  // present for a transport error
    std::string description;                     // the transport error's or the decoding error's text

    bool operator==(const AdRequestError&) const = default;
};

class NorviaRequest {
public:
    using Reply = std::shared_ptr<platform::HTTPURLResponse>;
    using Error = std::optional<platform::URLError>;

    // Reply or error (one of the two).
    using ActivityCompletion = std::function<void(Reply reply, Error error)>;
    // (true, reply, no error) when a reply arrived, else (false, no reply, error).
    using PushDataCompletion = std::function<void(bool replied, Reply reply, Error error)>;
    using CampaignCompletion = std::function<void(std::optional<PCampaignObject> campaign)>;
    using SessionUpdateCompletion = std::function<void(Reply reply, Error error)>;
    // The configuration built from the reply; null when none could be built.
    using ConfigCompletion = std::function<void(std::shared_ptr<NorviaConfig> config)>;
    using AdCompletion = std::function<void(std::optional<TavoObject> object, std::optional<AdRequestError> error)>;
    // (true, no error) for a counted tracker, (false, error) for a transport error.
    using TrackerCompletion = std::function<void(bool counted, Error error)>;

    NorviaRequest() = default;

    // The time-outs of the tracking-server POSTs: the request's own (60 s) and the request time-out of the session
    // each call makes (10 s). Both count silence, not the whole request, so the smaller one ends a stalled POST.
    // Tests shorten them; a value that is not positive restores its default.
    struct Timeouts {
        double request = 60.0;
        double session = 10.0;

        bool operator==(const Timeouts&) const = default;
    };
    static void setTimeoutsForTesting(Timeouts timeouts);
    static Timeouts timeouts();

    // Posts a device registration to the user endpoint ("nv_user_url"). Prints the body's JSON
    // text. Without a usable endpoint nothing is sent and the completion is not called.
    void sendNorviaPushData(const PushBody& body, PushDataCompletion completion);

    // Lowers the stored open counter by one when it holds 2 or more (never to 0 from 1). The
    // argument is not used.
    void decreaseCounter(std::int64_t counter);

    // Posts the install activity to the activity endpoint ("nv_activity_url"); prints the body's
    // JSON text followed by " ON INSTALL", and a transport error's description.
    void sendNorviaActivityInstall(const ActivityBody& body, ActivityCompletion completion);

    // Posts a general activity; prints the body's JSON text, the reply's body text and a transport
    // error's description.
    void sendNorviaActivity(const ActivityBody& body, ActivityCompletion completion);

    // Posts an open activity once, and once more for each earlier open whose request failed with a
    // transport error (the stored "nv_openCounter", reset before the batch and raised again by each
    // failure of it). The completion runs once per request sent. A 201 reply prints "Open sent
    // successfully" (and lowers a counter of 2 or more by one); a transport error prints "Request
    // ERROR". Without a usable endpoint nothing is sent, the counter stays and no completion runs.
    void sendNorviaActivityOpen(const ActivityBody& body, ActivityCompletion completion);

    // Fetches the campaign of a campaign push ("&ver=2.0.0" appended to `e`).
    void campaignGet(const std::string& e, CampaignCompletion completion);

    // Posts the dictionary as a JSON object to the activity endpoint, like the activity calls. Not
    // used by the SDK.
    void sendSessionUpdate(const std::map<std::string, std::string>& data, SessionUpdateCompletion completion);

    // Fires a view tracker (fire and forget).
    void viewTrack(const std::string& url);

    // Fetches the remote configuration for the API key; the completion runs exactly once. Defined
    // with the rest of the fetch in core/ConfigFetch.cpp.
    void getConfig(const std::string& apiKey, ConfigCompletion completion);

    // Requests one ad from the ad feed.
    void loadAd(const SizesForAdd& sizes, const std::string& adId, AdCompletion completion);

    // Fires an ad tracker: every "${l2}" of the URL replaced by the suffix. Nothing happens when
    // either is absent, or when the replaced URL would be too long (see replacingTrackerSuffixTag).
    void sendTracker(const std::optional<std::string>& tracker, const std::optional<std::string>& trackerSuffix,
                     TrackerCompletion completion);
};

// The longest ad URL (tracker or landing page) used once its "${l2}" tags are replaced.
inline constexpr std::size_t kMaxAdURLLength = 64 * 1024;

// The ad's URL with every "${l2}" replaced by the ad's suffix (trackers and landing pages); text
// inserted is never searched again. Absent, with a console line, when the result would be longer
// than kMaxAdURLLength (nothing is built then).
std::optional<std::string> replacingTrackerSuffixTag(const std::string& text, const std::string& suffix);

}  // namespace norvia
