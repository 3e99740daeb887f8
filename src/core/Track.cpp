// UTM parameters and the host's custom tracking parameters: the UTM values kept under "nv_utm",
// the in-memory tracking map, and its send to the activity endpoint with retries on the main
// queue within the retry budget.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaPlatform/Unicode.h"
#include "NorviaPlatform/UserDefaults.h"
#include "core/NorviaConfigImpl.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#include "core/Track.h"
#include "core/TrackingRecords.h"
#include "util/DictionaryMerge.h"
#include "util/Guarded.h"

namespace norvia {

namespace {

namespace console = platform::console;
using platform::PlistValue;

constexpr const char* kPushOffBanner =
    "**********************************************\n"
    "* Please enable push to use tracking events. *\n"
    "**********************************************";
constexpr const char* kNotInitializedValue = "Norvia not initialized";
constexpr double kRetryDelay = 0.5;
// Send step 3 ends a series once the counter has passed this value.
constexpr int kLastCountedSend = 9;
constexpr int kBudgetExhausted = 10;

// Function-local statics: created on first use, thread-safe, alive for the process.
Guarded<StringMap>& trackingSlot() {
    static auto* slot = new Guarded<StringMap>();
    return *slot;
}
// The host's completion of the latest send, wrapped; may be empty.
Guarded<TrackCompletion>& extraClsrSlot() {
    static auto* slot = new Guarded<TrackCompletion>();
    return *slot;
}
std::atomic<int> gSendTrackCounter{5};

std::string missingKeyText(const std::string& name) { return "Error! Key: " + name + " does not exist"; }

// Text from the host as the SDK keeps it: the suite stores only well-formed UTF-8 without NUL, and
// what is sent must be what is stored (else an accepted map could never be recorded as sent, and a
// UTM value in the records could not be read back). Each ill-formed sequence and each NUL becomes
// U+FFFD, once, before the text is stored, kept or sent.
std::string hostText(const std::string& text) { return platform::toValidUTF8(text, /*replaceNul=*/true); }

std::string utmKey(const std::string& name) { return "utm_" + hostText(name); }

// Changes the string dictionary stored under the key in one read-modify-write transaction of the
// suite, so that concurrent callers (or the app and its extensions) never lose each other's
// entries. A stored value of another type counts as absent. Nothing is written when the result
// cannot be stored (for example text that is not valid UTF-8); the stored value then stays as it
// was. Returns whether the suite took the change.
// The change may run again later on another thread (see StorageManager::update): it captures by
// value.
bool updateStoredMap(StorageKey key, std::function<void(StringMap&)> change) {
    auto storage = NorviaState::storageManager();
    const auto result = storage->change<StringMap>(key, [change = std::move(change)](std::optional<StringMap>& dict) {
        if (!dict) dict.emplace();
        change(*dict);
    });
    storage->sync();
    return result.taken;
}

// The text that printing a value shows: strings as they are, 5 as 5, true as true, 1.5 as 1.5;
// inside lists and dictionaries strings are quoted ("[1, \"a\"]", "[\"k\": true]").
std::string printedText(const nlohmann::json& value, bool nested = false) {
    switch (value.type()) {
        case nlohmann::json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            return nested ? nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : s;
        }
        case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case nlohmann::json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return tracking::decimalText(value.get<double>());
        case nlohmann::json::value_t::null: return "<null>";
        case nlohmann::json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                out += printedText(element, true);
            }
            return out + "]";
        }
        case nlohmann::json::value_t::object: {
            if (value.empty()) return "[:]";
            std::string out = "[";
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += printedText(nlohmann::json(k), true) + ": " + printedText(v, true);
            }
            return out + "]";
        }
        default: return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

std::optional<std::string> trimSpaces(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto begin = text->find_first_not_of(' ');
    if (begin == std::string::npos) return std::string();
    const auto end = text->find_last_not_of(' ');
    return text->substr(begin, end - begin + 1);
}

void reportToHost(std::optional<int> code, std::optional<std::string> message,
                  std::optional<platform::URLError> error) {
    // A copy of the latest completion: no lock is held while the host's code runs.
    if (auto completion = extraClsrSlot().get()) completion(code, std::move(message), std::move(error));
}

// Send step 3: a counter past the budget is set back to 0 and ends the series.
bool budgetExhausted() {
    auto& counter = gSendTrackCounter;
    int value = counter.load();
    while (value > kLastCountedSend) {
        if (counter.compare_exchange_weak(value, 0)) return true;
    }
    return false;
}

}  // namespace

// ---- UTM parameters ----------------------------------------------------------------------------------

void NorviaTrack::setUtm(const std::string& name, const std::string& text) {
    const std::string key = utmKey(name);
    const std::string value = hostText(text);
    updateStoredMap(StorageKey::nv_utm, [key, value](StringMap& dict) { dict[key] = value; });
    // Records built later in this process carry the value as well.
    NorviaState::updateUtm([&](std::map<std::string, std::string>& utm) { utm[key] = value; });
}

std::string NorviaTrack::getUtm(const std::string& name) {
    if (!NorviaState::initialized()) {
        console::print(NorviaState::kNotInitializedBanner);
        return kNotInitializedValue;
    }
    const auto dict =
        NorviaState::storageManager()->getArayOfStringDictsFromStorage(StorageKey::nv_utm).value_or(StringMap{});
    const auto it = dict.find(utmKey(name));
    return it != dict.end() ? it->second : missingKeyText(hostText(name));
}

void NorviaTrack::removeUtm(const std::string& name) {
    if (!NorviaState::initialized()) {
        console::print(NorviaState::kNotInitializedBanner);
        return;
    }
    const std::string key = utmKey(name);
    // Stored back also when nothing was removed.
    updateStoredMap(StorageKey::nv_utm, [key](StringMap& dict) { dict.erase(key); });
    NorviaState::updateUtm([&](std::map<std::string, std::string>& utm) { utm.erase(key); });
}

// ---- custom tracking parameters ----------------------------------------------------------------------

void NorviaTrack::track(const std::map<std::string, nlohmann::json>& parameters) {
    const auto configuration = NorviaState::config();
    if (!configuration || !storeManagerOf(*configuration)->getBool(StorageKey::nv_analytics)) return;
    StringMap texts;
    for (const auto& [key, value] : parameters) texts[hostText(key)] = hostText(printedText(value));
    trackingSlot().update([&texts](std::map<std::string, std::string>& dict) { mergeWith(dict, texts); });
}

std::map<std::string, std::string> NorviaTrack::getTrack() {
    if (!NorviaState::initialized()) {
        console::print(NorviaState::kNotInitializedBanner);
        return {};
    }
    return trackingSlot().get();
}

std::string NorviaTrack::getTrackFor(const std::string& rawKey) {
    if (!NorviaState::initialized()) {
        console::print(NorviaState::kNotInitializedBanner);
        return "";
    }
    const std::string key = hostText(rawKey);
    const auto dict = trackingSlot().get();
    const auto it = dict.find(key);
    return it != dict.end() ? it->second : missingKeyText(key);
}

void NorviaTrack::removeTrack() {
    if (!NorviaState::initialized()) {
        console::print(NorviaState::kNotInitializedBanner);
        return;
    }
    auto storage = NorviaState::storageManager();
    storage->set(StringMap{}, StorageKey::nv_ex_pa_dict);
    storage->sync();
    // What is reported as removed is gone from this process as well.
    trackingSlot().set({});
}

void NorviaTrack::removeTrackFor(const std::string& rawKey) {
    if (!NorviaState::initialized()) {
        console::print(NorviaState::kNotInitializedBanner);
        return;
    }
    const std::string key = hostText(rawKey);
    // The stored copy of the last accepted map gets an empty value, so the next send goes out with
    // the map that no longer holds the key.
    updateStoredMap(StorageKey::nv_ex_pa_dict, [key](StringMap& dict) { dict[key] = ""; });
    trackingSlot().update([&key](std::map<std::string, std::string>& dict) { dict.erase(key); });
    console::print("Value for key: " + key + " successfully removed");
}

void NorviaTrack::sendCustomTestTrack(const std::map<std::string, std::string>& parameters,
                                      TrackCompletion completion) {
    (void)parameters;
    (void)completion;
}

// ---- the send --------------------------------------------------------------------------------------------

void NorviaTrack::sendTrack(TrackCompletion completion) {
    // Replaces the completion of an earlier call, also one whose retries are still pending.
    if (completion) {
        extraClsrSlot().set([completion = std::move(completion)](std::optional<int> code,
                                                                 std::optional<std::string> message,
                                                                 std::optional<platform::URLError> error) {
            completion(code, trimSpaces(message), std::move(error));
        });
    } else {
        extraClsrSlot().set(nullptr);
    }
    sendTrackWorker();
}

int NorviaTrack::sendTrackWorker() {
    if (!NorviaState::initialized()) {
        console::print(NorviaState::kNotInitializedBanner);
        return gSendTrackCounter.load();
    }
    auto storage = NorviaState::storageManager();
    if (!storage->getBool(StorageKey::nv_push)) {
        console::print(kPushOffBanner);
        return gSendTrackCounter.load();
    }
    if (budgetExhausted()) return gSendTrackCounter.load();
    StringMap dict = trackingSlot().get();
    if (dict.empty()) return gSendTrackCounter.load();
    if (auto lastAccepted = storage->getArayOfStringDictsFromStorage(StorageKey::nv_ex_pa_dict);
        lastAccepted && *lastAccepted == dict)
        return gSendTrackCounter.load();

    const CS sessionInfo = tracking::sessionInfoFromStorage(*storage);
    const ActivityBody body = tracking::makeTrackingActivityBody(0, dict, sessionInfo);
    const int counterBeforeSend = gSendTrackCounter.load();

    // Runs on the URL session's callback queue.
    NorviaState::norviaRequest()->sendNorviaActivity(
        body, [sent = std::move(dict)](NorviaRequest::Reply reply, NorviaRequest::Error error) {
            std::optional<int> code;
            if (reply) {
                code = reply->statusCode();
                if (*code == 201) {
                    // The map that went out is the one the server accepted (the host may have added
                    // parameters since; those still count as unsent). It is stored before the host
                    // hears of the success, so a send the host starts from its completion already
                    // finds it.
                    auto accepted = NorviaState::storageManager();
                    accepted->set(sent, StorageKey::nv_ex_pa_dict);
                    accepted->sync();
                    reportToHost(code, "Success", error);
                } else {
                    reportToHost(code, "Failed", error);
                }
            } else {
                reportToHost(std::nullopt, "Failed", error);
            }
            if (!error) return;
            gSendTrackCounter.fetch_add(1);
            platform::dispatch::Queue::main()->asyncAfter(kRetryDelay, [code, error] { sendTrackRetry(code, error); });
        });
    // The counter as this call left it: the reply of the send just started may raise it at any
    // moment on the session's queue, and that must not count as the end of the series.
    return counterBeforeSend;
}

void NorviaTrack::sendTrackRetry(std::optional<int> code, std::optional<platform::URLError> error) {
    if (sendTrackWorker() == kBudgetExhausted) reportToHost(code, "", error);
}

// ---- the table and the budget ---------------------------------------------------------------------

std::map<std::string, std::string> NorviaTrack::trackingDict() { return trackingSlot().get(); }
void NorviaTrack::setTrackingDict(std::map<std::string, std::string> dict) { trackingSlot().set(std::move(dict)); }
void NorviaTrack::updateTrackingDict(const std::function<void(std::map<std::string, std::string>&)>& fn) {
    trackingSlot().update(fn);
}

std::atomic<int>& NorviaTrack::sendTrackCounter() { return gSendTrackCounter; }

void NorviaTrack::resetForTesting() {
    extraClsrSlot().set({});
    trackingSlot().set({});
    gSendTrackCounter.store(5);
}

}  // namespace norvia
