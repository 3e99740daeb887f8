// The remote configuration fetch (NorviaRequest::getConfig) and the pieces of it that the tests
// reach directly: the configuration file's URL and the cached reply text.
#include "core/ConfigFetch.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/URL.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaPlatform/Unicode.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "model/Codec.h"
#include "model/ConfigRecords.h"
#include "util/HttpDate.h"

namespace norvia {

using platform::URL;

std::string configfetch::unescapeSlashes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inString) {
            if (c == '"') inString = true;
            out.push_back(c);
            continue;
        }
        if (c == '\\' && i + 1 < text.size()) {
            // An escape: both characters belong to it, so the character after it never opens or
            // closes a string or starts another escape.
            const char escaped = text[++i];
            if (escaped != '/') out.push_back(c);
            out.push_back(escaped);
            continue;
        }
        if (c == '"') inString = false;
        out.push_back(c);
    }
    return out;
}

std::optional<URL> configfetch::configFileURL(const std::string& baseText, const std::string& apiKey) {
    auto base = URL::make(baseText);
    if (!base) return std::nullopt;
    // The new segment goes between the base's path and its query or fragment.
    const std::string& text = base->absoluteString();
    const std::size_t authority = text.find("://");
    const std::size_t pathStart = authority == std::string::npos ? 0 : authority + 3;
    const std::size_t cut = std::min(text.find_first_of("?#", pathStart), text.size());
    std::string head = text.substr(0, cut);
    while (head.size() > pathStart && head.back() == '/') head.pop_back();
    return URL::make(head + "/" + platform::percentEncodeQueryValue(apiKey) + ".json" + text.substr(cut));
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

namespace console = platform::console;
using platform::HTTPURLResponse;
using platform::URLError;
using platform::URLRequest;
using platform::URLSession;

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
