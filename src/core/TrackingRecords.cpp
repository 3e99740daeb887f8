/*
 * Builds the records sent for device registration and for activity events from the environment,
 * the device, the bundles, the storage and NorviaState. A caller first reads the session block
 * from storage and passes it to a builder; the specialised builders start from a common one and
 * then set the fields that differ. The builders dereference NorviaState::storageManager(), so it
 * has to yield a storage by then; sendTrackWorker checks initialized() before it gets here. No
 * state is kept here, so a record is a snapshot of the moment it was built.
 */
#include "core/TrackingRecords.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIDevice.h"
#include "core/Analytics.h"
#include "core/DeviceModel.h"
#include "core/HostInfo.h"
#include "core/NorviaState.h"
#include "core/Storage.h"

namespace norvia::tracking {

namespace {

std::optional<std::string> shortVersion(const std::shared_ptr<platform::Bundle>& bundle) {
    if (!bundle) return std::nullopt;
    return bundle->stringForInfoKey("CFBundleShortVersionString");
}

std::string hostAppIdentifier() {
    return hostinfo::bundleIdentifier(*platform::Bundle::main()).value_or("Bundle error");
}

// Keeps what precedes the first separator, lowercased, if it is two or three ASCII letters:
// "de_DE.UTF-8" gives "de", while "C.UTF-8" is cut to "C" and gives no value.
std::optional<std::string> languageFrom(const char* value) {
    std::string text(value);
    const auto end = text.find_first_of("_.@-");
    std::string code = text.substr(0, end);
    if (code.size() < 2 || code.size() > 3) return std::nullopt;  // "C", "POSIX", ""
    for (char& c : code) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        else if (c < 'a' || c > 'z') return std::nullopt;
    }
    return code;
}

}  // namespace

// ---- sources -------------------------------------------------------------------------------------

std::int64_t wholeSecondsNow() { return static_cast<std::int64_t>(std::trunc(platform::dispatch::clock().now())); }

std::optional<std::string> currentLanguageCode() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // The first variable that is set and not empty decides, even when it names no language:
        // LC_ALL=C with LANG=de_DE gives no value.
        if (value && *value) return languageFrom(value);
    }
    return std::nullopt;
}

long secondsFromGMT(double unixSeconds) {
    ::tzset();  // picks up a changed TZ
    // Floor, unlike a plain cast, also rounds times before 1970 down: -0.5 becomes -1, not 0.
    const std::time_t t = static_cast<std::time_t>(std::floor(unixSeconds));
    std::tm local{};
    if (!::localtime_r(&t, &local)) return 0;
    return local.tm_gmtoff;
}

// The result is unsigned, so a negative offset gives no value instead of wrapping to a huge
// number. Part hours are dropped: +5:30 is 19800 seconds and gives 5.
std::optional<std::uint64_t> timeZoneHours(double unixSeconds) {
    const long offset = secondsFromGMT(unixSeconds);
    if (offset < 0) return std::nullopt;
    return static_cast<std::uint64_t>(offset / 3600);
}

// Shortest text that reads back as the same double, with at least one decimal in the fixed form: 5
// gives "5.0", 0.25 gives "0.25". printedText in Track.cpp uses it for the host's floating-point
// parameters.
std::string decimalText(double value) {
    char buf[64];
    const double magnitude = std::fabs(value);
    // Very large or small magnitudes may take exponent form, so 1e16 gives "1e+16". This also
    // bounds the fixed form below: 1e300 would need 301 digits there and overrun the 64-character
    // buffer. Zero is let through and gives "0.0".
    if (!std::isfinite(value) || magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4)) {
        auto r = std::to_chars(buf, buf + sizeof buf, value);
        return std::string(buf, r.ptr);
    }
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string text(buf, r.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

// Height comes first: a screen 375 wide and 812 high gives "812.0x375.0".
std::string screenText() {
    const auto bounds = platform::ui::Screen::main().bounds();
    return decimalText(bounds.height) + "x" + decimalText(bounds.width);
}

// ---- session block -------------------------------------------------------------------------------

CS sessionInfoFromStorage(const StorageManager& storage) {
    // Missing entries become 0 or empty text, so a send can go out before a session was stored.
    // The values are positional and must follow the field order of CS.
    return CS{storage.getIntFromStorage(StorageKey::nv_session_num).value_or(0),
              storage.getStringFromStorage(StorageKey::nv_session_id).value_or(""),
              storage.getIntFromStorage(StorageKey::nv_visitedPCount).value_or(0),
              storage.getStringFromStorage(StorageKey::nv_uniq_session_id).value_or("")};
}

std::optional<CS> storedSessionInfo(const StorageManager& storage) {
    auto ns = storage.getIntFromStorage(StorageKey::nv_session_num);
    auto sid = storage.getStringFromStorage(StorageKey::nv_session_id);
    auto scn = storage.getIntFromStorage(StorageKey::nv_visitedPCount);
    auto cid = storage.getStringFromStorage(StorageKey::nv_uniq_session_id);
    // All or nothing, unlike sessionInfoFromStorage: one missing entry means no session, so a
    // caller can tell an absent session from one holding zeros.
    if (!ns || !sid || !scn || !cid) return std::nullopt;
    return CS{*ns, std::move(*sid), *scn, std::move(*cid)};
}

// ---- device registration -------------------------------------------------------------------------

PushBody makePushBody(const std::string& sdk, const StringMap& u, const CS& cs) {
    // Leaves the token unset; makePushBodyForToken adds it.
    PushBody body;
    body.bundle = NorviaState::bundle();
    body.u = u;
    body.appVersion = shortVersion(platform::Bundle::main());
    body.sdkVersion = shortVersion(body.bundle);
    body.os = "iOS";
    body.version = platform::ui::Device::current().systemVersion();
    body.mfg = "Apple";
    body.model = Device().getDeviceModel();
    body.sdk = sdk;
    body.lang = currentLanguageCode();
    body.rid = NorviaState::storageManager()->getStringFromStorage(StorageKey::nv_user_id);
    body.timestamp = wholeSecondsNow();
    body.code = 201;
    body.app = hostAppIdentifier();
    body.cs = cs;
    return body;
}

PushBody makePushBodyForToken(const std::string& token, const StringMap& u, const CS& cs) {
    PushBody body = makePushBody(kPushSdkLabel, u, cs);
    body.token = token;
    return body;
}

// ---- activity events -----------------------------------------------------------------------------

ActivityBody makeActivityBody(const CS& sessionInfo) {
    auto storage = NorviaState::storageManager();
    // One clock reading serves both the timestamp and the time zone offset, so the two describe
    // the same instant even across a daylight saving change.
    const double now = platform::dispatch::clock().now();
    ActivityBody body;
    body.u = NorviaState::utm();
    body.sdkVersion = shortVersion(NorviaState::bundle());
    body.version = platform::ui::Device::current().systemVersion();
    body.model = Device().getDeviceModel();
    body.lang = currentLanguageCode();
    body.rid = storage->getStringFromStorage(StorageKey::nv_user_id);
    body.timestamp = static_cast<std::int64_t>(std::trunc(now));
    body.app = hostAppIdentifier();
    body.dr = NorviaAnalytics::referrerPage();
    body.dl = NorviaAnalytics::currentPage();
    body.vt = storage->getStringFromStorage(StorageKey::nv_uniq_session_first_time);
    body.tmz = timeZoneHours(now);
    body.cs = sessionInfo;
    body.ua.z = 1;
    body.ua.t = "iOS";
    body.ua.de = currentLanguageCode();
    body.ua.dt = NorviaAnalytics::currentPage();
    body.ua.sr = screenText();
    body.ua.vp = screenText();
    body.ua.v = shortVersion(platform::Bundle::main());
    return body;
}

ActivityBody makeActivityBody(std::int64_t code, const StringMap& u, const CS& sessionInfo) {
    (void)u;  // the record keeps the facade's UTM map
    ActivityBody body = makeActivityBody(sessionInfo);
    body.code = code;
    return body;
}

// The map passed in travels as the record's e field. sendTrackWorker stores that same map once the
// server accepts it and compares against it before the next send, so altering entries here would
// make the stored copy differ from what was sent.
ActivityBody makeTrackingActivityBody(std::int64_t code, const StringMap& e, const CS& sessionInfo) {
    (void)code;  // a tracking send carries no event code
    ActivityBody body = makeActivityBody(sessionInfo);
    body.e = e;
    return body;
}

}  // namespace norvia::tracking
