// The network client: the tracking-server POSTs, the open-activity resend counter, and the content
// and tracker GETs (campaigns, view trackers, the ad feed, ad trackers). The configuration fetch is
// in core/ConfigFetch.cpp.
#include "core/NorviaRequest.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/URL.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaPlatform/Unicode.h"
#include "NorviaPlatform/UserDefaults.h"
#include "core/HostInfo.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "model/Codec.h"
#include "settings/Settings.h"
#include "util/Replacing.h"

namespace norvia {

namespace {

namespace console = platform::console;
using platform::URLError;
using platform::URLRequest;
using platform::URLSession;

// Changed only by tests, read by every call from any thread.
std::atomic<double> gRequestTimeout{NorviaRequest::Timeouts{}.request};
std::atomic<double> gSessionRequestTimeout{NorviaRequest::Timeouts{}.session};
constexpr const char* kOpenCounterKey = "nv_openCounter";

// A corrupted counter must not turn one open activity into an unbounded burst of requests: the
// resends of one batch stop at this many.
constexpr std::int64_t kMaxOpenResends = 100;

std::string printableText(const std::string& data) {
    return platform::isValidUTF8(data) ? data : "Data could not be printed";
}

// The POST to the endpoint stored under the key, read through a new handle of the suite; absent
// when no usable URL is stored.
std::optional<URLRequest> makePost(StorageKey endpoint) {
    const std::string text = StorageManager().getStringFromStorage(endpoint).value_or("");
    auto url = platform::URL::make(text);
    if (!url) return std::nullopt;
    URLRequest request(std::move(*url), gRequestTimeout.load());
    request.httpMethod = "POST";
    request.addValue("application/json", "Content-Type");
    return request;
}

std::shared_ptr<URLSession> makeSession() {
    auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
    configuration.timeoutIntervalForRequest = gSessionRequestTimeout.load();
    return URLSession::make(configuration);
}

// Encodes the record into the request body; prints the failure (prefix + description) and leaves
// the body empty when it cannot be encoded. Returns the encoded text.
template <class R>
std::optional<std::string> setBody(URLRequest& request, const R& record, const std::string& failurePrefix) {
    std::string error;
    auto text = record.tryEncode(&error);
    if (!text) {
        console::print(failurePrefix + error);
        return std::nullopt;
    }
    request.httpBody = *text;
    return text;
}

void startSingle(URLRequest request, platform::DataTaskCompletion handler) {
    auto session = makeSession();
    session->dataTask(std::move(request), std::move(handler))->resume();
    session->finishTasksAndInvalidate();
}

// ---- the open counter -------------------------------------------------------------------------------
// Every change is one read-modify-write transaction of the suite, so handlers of different calls
// (and other processes) never lose each other's updates.

// Reads the counter and stores 0 in one step; returns what was stored (absent counts as 0).
std::int64_t takeOpenCounter() {
    auto storage = NorviaState::storageManager();
    const auto change = storage->change<std::int64_t>(StorageKey::nv_openCounter,
                                                      [](std::optional<std::int64_t>& count) { count = 0; });
    storage->sync();
    return change.before.value_or(0);
}

void increaseOpenCounter() {
    auto storage = NorviaState::storageManager();
    storage->update<std::int64_t>(StorageKey::nv_openCounter,
                                  [](std::optional<std::int64_t>& count) { count = count.value_or(0) + 1; });
    storage->sync();
}

void decreaseOpenCounter() {
    auto storage = NorviaState::storageManager();
    const auto change =
        storage->change<std::int64_t>(StorageKey::nv_openCounter, [](std::optional<std::int64_t>& count) {
            if (count && *count >= 2) --*count;
        });
    if (change.taken && change.before != change.after) storage->sync();
}

// ---- content and tracker GETs -----------------------------------------------------------------------

constexpr double kRequestTimeout = 60.0;
constexpr double kCampaignTimeout = 10.0;
constexpr double kAdSessionRequestTimeout = 10.0;

constexpr const char* kCampaignVersionSuffix = "&ver=2.0.0";
constexpr std::string_view kTrackerSuffixTag = "${l2}";

std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// The ad feed address: base, "/v1/display/", the publisher id, then the query in its fixed order.
// The ad id goes in as the caller gave it.
std::string adFeedURLText(const std::string& publisherId, const SizesForAdd& sizes, const std::string& adId) {
    const std::string screen = sizeText(sizes.screenWidth, sizes.screenHeight);
    const std::string ad = sizeText(sizes.adWidth, sizes.adHeight);
    return setting(Setting::AdFeedBase) + "/v1/display/" + publisherId + "?page=" + setting(Setting::PageId) +
           "&sr=" + screen + "&sa=" + screen + "&po=3&rt=1649422465953.4434&cb=ax26w6of7s&ar=fpagc&as=" + adId +
           "&awh=" + ad + "&ad=" + ad + "&out=json";
}

// A GET with the JSON content type, on a session of its own with the shorter request time-out.
// The session is let go once its one task has finished.
void startAdRequest(platform::URL url, platform::DataTaskCompletion handler) {
    URLRequest request(std::move(url), kRequestTimeout);
    request.httpMethod = "GET";
    request.setValue("application/json", "Content-Type");
    auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
    configuration.timeoutIntervalForRequest = kAdSessionRequestTimeout;
    auto session = URLSession::make(configuration);
    session->dataTask(std::move(request), std::move(handler))->resume();
    session->finishTasksAndInvalidate();
}

}  // namespace

// ---- time-outs ----------------------------------------------------------------------------------------

void NorviaRequest::setTimeoutsForTesting(Timeouts timeouts) {
    const Timeouts defaults;
    gRequestTimeout.store(timeouts.request > 0 ? timeouts.request : defaults.request);  // NaN too
    gSessionRequestTimeout.store(timeouts.session > 0 ? timeouts.session : defaults.session);
}

NorviaRequest::Timeouts NorviaRequest::timeouts() { return {gRequestTimeout.load(), gSessionRequestTimeout.load()}; }

// ---- device registration ------------------------------------------------------------------------------

void NorviaRequest::sendNorviaPushData(const PushBody& body, PushDataCompletion completion) {
    auto request = makePost(StorageKey::nv_user_url);
    if (!request) return;
    if (auto text = setBody(*request, body, "sendNorviaPushData ")) console::print(printableText(*text));
    startSingle(std::move(*request),
                [completion = std::move(completion)](std::optional<std::string>, Reply reply, Error error) {
                    if (!completion) return;
                    if (reply) completion(true, std::move(reply), std::nullopt);
                    else if (error) completion(false, nullptr, std::move(error));
                });
}

// ---- the open counter ---------------------------------------------------------------------------------

void NorviaRequest::decreaseCounter(std::int64_t counter) {
    (void)counter;  // the stored value decides
    decreaseOpenCounter();
}

// ---- activities ---------------------------------------------------------------------------------------

void NorviaRequest::sendNorviaActivityInstall(const ActivityBody& body, ActivityCompletion completion) {
    auto request = makePost(StorageKey::nv_activity_url);
    if (!request) return;
    if (auto text = setBody(*request, body, "sendNorviaActivityInstall error: "))
        console::print(printableText(*text) + " ON INSTALL");
    startSingle(std::move(*request),
                [completion = std::move(completion)](std::optional<std::string>, Reply reply, Error error) {
                    if (reply) {
                        if (completion) completion(std::move(reply), std::nullopt);
                    } else if (error) {
                        const std::string description = error->localizedDescription;
                        if (completion) completion(nullptr, std::move(error));
                        console::print(description);
                    }
                });
}

void NorviaRequest::sendNorviaActivity(const ActivityBody& body, ActivityCompletion completion) {
    auto request = makePost(StorageKey::nv_activity_url);
    if (!request) return;
    if (auto text = setBody(*request, body, "sendNorviaActivityLocationEvent ")) console::print(printableText(*text));
    startSingle(std::move(*request),
                [completion = std::move(completion)](std::optional<std::string> data, Reply reply, Error error) {
                    if (reply && completion) completion(reply, std::nullopt);
                    if (data) console::print(printableText(*data));
                    if (error) {
                        const std::string description = error->localizedDescription;
                        if (completion) completion(nullptr, std::move(error));
                        console::print(description);
                    }
                });
}

void NorviaRequest::sendNorviaActivityOpen(const ActivityBody& body, ActivityCompletion completion) {
    auto request = makePost(StorageKey::nv_activity_url);
    if (!request) return;  // the counter stays as it was
    setBody(*request, body, "sendNorviaActivityOpen ");
    const std::int64_t resends = std::clamp<std::int64_t>(takeOpenCounter(), 0, kMaxOpenResends);

    // One completion shared by every request of the batch.
    auto shared = std::make_shared<ActivityCompletion>(std::move(completion));
    auto handler = [shared](std::optional<std::string>, Reply reply, Error error) {
        if (reply) {
            if (reply->statusCode() == 201) {
                decreaseOpenCounter();
                console::print("Open sent successfully");
            }
            if (*shared) (*shared)(std::move(reply), std::nullopt);
        } else if (error) {
            increaseOpenCounter();
            if (*shared) (*shared)(nullptr, std::move(error));
            console::print("Request ERROR");
        }
    };
    auto session = makeSession();
    for (std::int64_t i = 0; i <= resends; ++i) session->dataTask(*request, handler)->resume();
    session->finishTasksAndInvalidate();
}

void NorviaRequest::sendSessionUpdate(const std::map<std::string, std::string>& data,
                                      SessionUpdateCompletion completion) {
    auto request = makePost(StorageKey::nv_activity_url);
    if (!request) return;
    request->httpBody = model::encode(data);
    startSingle(std::move(*request),
                [completion = std::move(completion)](std::optional<std::string>, Reply reply, Error error) {
                    if (!completion) return;
                    if (reply) completion(std::move(reply), std::nullopt);
                    else if (error) completion(nullptr, std::move(error));
                });
}

// ---- content and tracker GETs: the campaign fetch of campaign pushes, the view tracker of push
// payloads, the ad feed request and the ad tracker ---------------------------------------------------

std::optional<std::string> replacingTrackerSuffixTag(const std::string& text, const std::string& suffix) {
    // The length is known before anything is built: a few MB of tags and suffix would ask for
    // hundreds of GB.
    auto replaced = replacingOccurrences(text, kTrackerSuffixTag, suffix, kMaxAdURLLength);
    if (!replaced)
        console::print("Ad URL longer than " + std::to_string(kMaxAdURLLength) +
                       " bytes with its \"${l2}\" replaced: not used");
    return replaced;
}

void NorviaRequest::campaignGet(const std::string& e, CampaignCompletion completion) {
    auto url = platform::URL::make(e + kCampaignVersionSuffix);
    if (!url) return;
    URLRequest request(std::move(*url), kRequestTimeout);
    request.timeoutInterval = kCampaignTimeout;
    URLSession::shared()
        ->dataTask(std::move(request),
                   [completion = std::move(completion)](std::optional<std::string> data, Reply, Error error) {
                       // The status plays no part: a body that decodes is the campaign.
                       if (data) {
                           auto campaign = model::decode<PCampaignObject>(*data);
                           if (campaign && completion) completion(std::move(campaign));
                       } else if (error) {
                           console::print(error->localizedDescription);
                           if (completion) completion(std::nullopt);
                       }
                   })
        ->resume();
}

void NorviaRequest::viewTrack(const std::string& url) {
    auto target = platform::URL::make(url);
    if (!target) return;
    URLSession::shared()
        ->dataTask(*target,
                   [](std::optional<std::string>, Reply, Error error) {
                       if (error) console::print(error->description());
                   })
        ->resume();
}

void NorviaRequest::loadAd(const SizesForAdd& sizes, const std::string& adId, AdCompletion completion) {
    auto publisherId = hostinfo::publisherId();
    if (!publisherId) return;
    auto url = platform::URL::make(adFeedURLText(*publisherId, sizes, adId));
    if (!url) return;
    startAdRequest(std::move(*url),
                   [completion = std::move(completion)](std::optional<std::string> data, Reply reply, Error error) {
                       if (reply) {
                           if (reply->statusCode() != 200) return;
                           std::string decodingError;
                           auto object = TavoObject::decode(data.value_or(std::string()), &decodingError);
                           if (object) {
                               if (completion) completion(std::move(object), std::nullopt);
                               return;
                           }
                           console::print(decodingError);
                           if (completion)
                               completion(std::nullopt, AdRequestError{std::nullopt, std::move(decodingError)});
                       } else if (error) {
                           const std::string description = error->localizedDescription;
                           if (completion) completion(std::nullopt, AdRequestError{std::move(error), description});
                           console::print(description);
                       }
                   });
}

void NorviaRequest::sendTracker(const std::optional<std::string>& tracker,
                                const std::optional<std::string>& trackerSuffix, TrackerCompletion completion) {
    if (!tracker || !trackerSuffix) return;
    const auto text = replacingTrackerSuffixTag(*tracker, *trackerSuffix);
    if (!text) return;
    auto url = platform::URL::make(*text);
    if (!url) return;
    startAdRequest(std::move(*url),
                   [completion = std::move(completion)](std::optional<std::string>, Reply reply, Error error) {
                       if (reply) {
                           if (reply->statusCode() == 204 && completion) completion(true, std::nullopt);
                       } else if (error) {
                           const std::string description = error->localizedDescription;
                           if (completion) completion(false, std::move(error));
                           console::print(description);
                       }
                   });
}

}  // namespace norvia
