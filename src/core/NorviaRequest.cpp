// The tracking-server POSTs of the network client, the open-activity resend counter, and the shared
// instance. (The configuration fetch and the campaign, ad feed and tracker requests live in their
// own files.)
#include "core/NorviaRequest.h"

#include "NorviaPlatform/Unicode.h"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/URL.h"
#include "NorviaPlatform/UserDefaults.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "model/Codec.h"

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

}  // namespace

// ---- the shared instance ------------------------------------------------------------------------------

std::shared_ptr<NorviaRequest> NorviaState::norviaRequest() {
    static const auto* shared = new std::shared_ptr<NorviaRequest>(std::make_shared<NorviaRequest>());
    return *shared;
}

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

}  // namespace norvia
