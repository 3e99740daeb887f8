// Building the tracking-server request bodies for the current moment: what the bundles, the
// device, the locale, the time zone, the screen, the facade's statics and the stored session values
// say right now.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "model/TrackingRecords.h"

namespace norvia {

class StorageManager;

namespace tracking {

using StringMap = std::map<std::string, std::string>;

// The label of device registrations made for a device token.
inline constexpr const char* kPushSdkLabel = "Norvia push sdk";

// ---- device registration -------------------------------------------------------------------------

// A registration for now: the host app's identifier and version, the SDK's version (from the
// SDK's own bundle, which the record keeps in `bundle`), "iOS", the system version, "Apple", the
// device model, the sdk label, the language, the stored user id, the time in whole seconds, code
// 201, the UTM map `u` and the session block.
PushBody makePushBody(const std::string& sdk, const StringMap& u, const CS& cs);

// makePushBody with the label "Norvia push sdk", and the token set.
PushBody makePushBodyForToken(const std::string& token, const StringMap& u, const CS& cs);

// ---- activity events -----------------------------------------------------------------------------

// A full activity record for now, without code: the facade's UTM map, the SDK's version, the
// system version, the device model, the language, the stored user id ("nv_user_id", not written),
// the time in whole seconds, the host app's identifier, the previous and current screen names (the
// previous one is not written), the first-start time, the time zone in whole hours east of GMT
// (absent west of GMT), the session block and the client block.
ActivityBody makeActivityBody(const CS& sessionInfo);

// makeActivityBody(sessionInfo) with the event code set. The UTM argument is not used: the record
// keeps the facade's UTM map.
ActivityBody makeActivityBody(std::int64_t code, const StringMap& u, const CS& sessionInfo);

// makeActivityBody(sessionInfo) with the custom tracking map `e` set. The code argument is not
// used: the record carries no event code.
ActivityBody makeTrackingActivityBody(std::int64_t code, const StringMap& e, const CS& sessionInfo);

// ---- session block -------------------------------------------------------------------------------

// The four stored session values ("nv_session_num", "nv_session_id", "nv_visitedPCount",
// "nv_uniq_session_id"); a missing one reads as 0 or "".
CS sessionInfoFromStorage(const StorageManager& storage);
// The four stored session values, or absent when any of them is missing (no start-up has run on
// this installation).
std::optional<CS> storedSessionInfo(const StorageManager& storage);

// ---- sources -------------------------------------------------------------------------------------

// The language code of the current locale: the part before '_', '.', '@' or '-' of the first set
// value of LC_ALL, LC_MESSAGES and LANG, when it is two or three letters (lower-cased). Absent for
// the "C" and "POSIX" locales and when nothing is set.
std::optional<std::string> currentLanguageCode();

// The current time zone's offset from GMT, in seconds, at the given time (seconds since 1970).
long secondsFromGMT(double unixSeconds);

// The "tmz" value for the given time: whole hours east of GMT, absent for a negative offset.
std::optional<std::uint64_t> timeZoneHours(double unixSeconds);

// The screen text: the main screen's height, "x", its width, each as the shortest decimal text of
// the value with a trailing ".0" for whole numbers ("844.0x390.0").
std::string screenText();

// The shortest decimal text of a value, whole numbers with ".0" ("390.0", "0.5", "1e+16").
std::string decimalText(double value);

// The current time in whole seconds since 1970 on the dispatch clock, fraction cut off.
std::int64_t wholeSecondsNow();

}  // namespace tracking
}  // namespace norvia
