// The network client: the tracking-server POSTs, the open-activity resend counter, the content and
// tracker GETs (campaigns, view trackers, the ad feed, ad trackers) and the configuration fetch.
#include "core/NorviaRequest.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/URL.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaPlatform/Unicode.h"
#include "NorviaPlatform/UserDefaults.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "core/ConfigFetch.h"
#include "core/HostInfo.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "model/Codec.h"
#include "model/ConfigRecords.h"
#include "settings/Settings.h"
#include "util/HttpDate.h"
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
    std::int64_t previous = 0;
    storage->update<std::int64_t>(StorageKey::nv_openCounter, [&previous](std::optional<std::int64_t>& count) {
        previous = count.value_or(0);
        count = 0;
    });
    storage->sync();
    return previous;
}

void increaseOpenCounter() {
    auto storage = NorviaState::storageManager();
    storage->update<std::int64_t>(StorageKey::nv_openCounter,
                                  [](std::optional<std::int64_t>& count) { count = count.value_or(0) + 1; });
    storage->sync();
}

void decreaseOpenCounter() {
    auto storage = NorviaState::storageManager();
    bool lowered = false;
    storage->update<std::int64_t>(StorageKey::nv_openCounter, [&lowered](std::optional<std::int64_t>& count) {
        if (count && *count >= 2) {
            --*count;
            lowered = true;
        }
    });
    if (lowered) storage->sync();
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

// ---- the configuration fetch -------------------------------------------------------------------------
//
// The remote configuration fetch: one JSON file per API key from the configuration CDN, sent with
// "If-Modified-Since". A readable reply is cached as text for the prompt page; a decoded one may
// replace the stored endpoints, may switch the custom permission prompt on, and is turned into a
// configuration through the builder, whose creation persists its switches. A 304 applies the cached
// reply's switch overrides and prompt flag again and nothing else. Whatever happens the completion
// runs exactly once.

namespace {

using platform::HTTPURLResponse;
using platform::URL;

// The caller's completion, run at most once; one that was never run when the last holder lets go
// runs then, with no configuration.
class CompletionOnce {
public:
    explicit CompletionOnce(NorviaRequest::ConfigCompletion completion) : completion_(std::move(completion)) {}
    ~CompletionOnce() {
        if (done_.load(std::memory_order_acquire)) return;
        try {
            run(nullptr);
        } catch (...) {
            // The completion's own failure has nowhere to go from here.
        }
    }
    CompletionOnce(const CompletionOnce&) = delete;
    CompletionOnce& operator=(const CompletionOnce&) = delete;

    void run(std::shared_ptr<NorviaConfig> config) {
        if (done_.exchange(true, std::memory_order_acq_rel)) return;
        auto completion = std::move(completion_);
        completion_ = nullptr;
        if (completion) completion(std::move(config));
    }

private:
    std::atomic<bool> done_{false};
    NorviaRequest::ConfigCompletion completion_;
};

// What a decoded reply decides about the switches: the analytics switch (the builder's default,
// true, unless the reply overrides it), the push switch (absent unless the reply overrides it), and
// whether it asks for the custom permission prompt.
struct RemoteSwitches {
    bool analytics = true;
    std::optional<bool> push;
    bool customPrompt = false;
};

RemoteSwitches remoteSwitches(const Config& config) {
    RemoteSwitches switches;
    if (const auto& push = config.pushConfig) {
        if (push->prompts) {
            switches.customPrompt = std::any_of(push->prompts->begin(), push->prompts->end(),
                                                [](const Prompt& prompt) { return prompt.prompt != "native"; });
        }
        if (push->override.value_or(false)) switches.push = push->enabled.value_or(false);
    }
    if (config.analytics && config.analytics->override.value_or(false))
        switches.analytics = config.analytics->enabled.value_or(false);
    return switches;
}

// Acts on a decoded reply and builds its configuration.
std::shared_ptr<NorviaConfig> applyConfig(const Config& config, const std::string& apiKey, StorageManager& storage) {
    if (config.url) {
        auto storeFirst = [&storage](const std::optional<std::vector<std::string>>& list, StorageKey key) {
            if (list && !list->empty()) storage.set(list->front(), key);
        };
        storeFirst(config.url->user, StorageKey::nv_user_url);
        storeFirst(config.url->crash, StorageKey::nv_crash_url);
        storeFirst(config.url->activity, StorageKey::nv_activity_url);
    }

    const RemoteSwitches switches = remoteSwitches(config);
    // Nothing sets the flag back: a later reply with only native prompts leaves it on.
    if (switches.customPrompt) NorviaState::setShouldPresentCustomPromt(true);
    NorviaBuilder builder(apiKey);
    if (switches.push) {
        if (*switches.push) builder.push();
        else builder.disablePushFromConfig();
    }
    builder.analytics(switches.analytics);
    return builder.build();
}

// A 304 says the file is the one cached from the last readable reply. The host's builder has just
// stored its own switches for this launch, so without this a remote override would hold for one
// launch only: the cached reply's overrides and prompt flag are applied again, as its arrival did.
// The rest of a readable reply's handling (endpoints, a built configuration and with it the
// cancelled reminder) happened when it arrived and is not repeated.
void reapplyCachedReply(StorageManager& storage) {
    const auto cached = storage.getStringFromStorage(StorageKey::nv_autoconf);
    if (!cached) return;
    model::DecodeError decodeError;
    const auto config = model::decode<Config>(*cached, &decodeError);
    if (!config) return;  // nothing readable was cached; the host's switches stay

    const RemoteSwitches switches = remoteSwitches(*config);
    if (switches.customPrompt) NorviaState::setShouldPresentCustomPromt(true);
    storage.set(switches.analytics, StorageKey::nv_analytics);
    storage.sync();
    if (switches.push) {
        storage.set(*switches.push, StorageKey::nv_push);
        storage.sync();
    }
}

void handleReply(const std::string& apiKey, const std::optional<std::string>& data,
                 const std::shared_ptr<HTTPURLResponse>& response, const std::optional<URLError>& error,
                 CompletionOnce& completion) {
    if (error) {
        console::print("Error took place " + error->description());
        completion.run(nullptr);
        return;
    }
    if (response) {
        const int status = response->statusCode();
        console::print("Response HTTP Status code: " + std::to_string(status));
        if (status >= 300) {
            if (status == 304) {
                StorageManager storage;
                reapplyCachedReply(storage);
            }
            completion.run(nullptr);
            return;
        }
    }
    // An empty body is still a reply: it is cached like any other readable text and then fails
    // to decode.
    if (!data) {
        completion.run(nullptr);
        return;
    }

    StorageManager storage;
    if (platform::isValidUTF8(*data)) {
        const std::string cleaned = configfetch::unescapeSlashes(*data);
        console::print(cleaned);
        storage.set(cleaned, StorageKey::nv_autoconf);
        const std::string now = getStringCurrentDate(platform::dispatch::clock().now());
        if (!now.empty()) storage.set(now, StorageKey::nv_last_modified);
    }

    model::DecodeError decodeError;
    auto config = model::decode<Config>(*data, &decodeError);
    if (!config) {
        console::print(decodeError.description());
        completion.run(nullptr);
        return;
    }
    completion.run(applyConfig(*config, apiKey, storage));
}

}  // namespace

void NorviaRequest::getConfig(const std::string& apiKey, ConfigCompletion completion) {
    auto once = std::make_shared<CompletionOnce>(std::move(completion));

    StorageManager storage;
    auto url = configfetch::configFileURL(storage.getStringFromStorage(StorageKey::nv_config_url).value_or(""), apiKey);
    if (!url) {
        once->run(nullptr);  // at once, on the caller's thread
        return;
    }

    URLRequest request(std::move(*url), 60.0);
    request.httpMethod = "GET";
    std::string modifiedSince = storage.getStringFromStorage(StorageKey::nv_last_modified).value_or("");
    if (modifiedSince.empty()) modifiedSince = configfetch::kInitialModifiedSince;
    request.addValue(modifiedSince, "If-Modified-Since");

    URLSession::shared()
        ->dataTask(std::move(request),
                   [apiKey, once](std::optional<std::string> data, std::shared_ptr<HTTPURLResponse> response,
                                  std::optional<URLError> error) {
                       try {
                           handleReply(apiKey, data, response, error, *once);
                       } catch (const std::exception& failure) {
                           // Nothing may escape onto the session's queue; start-up still finishes.
                           console::print(std::string("Error took place ") + failure.what());
                       } catch (...) {
                           console::print("Error took place");
                       }
                       once->run(nullptr);  // does nothing when the reply has already completed
                   })
        ->resume();
}

}  // namespace norvia
