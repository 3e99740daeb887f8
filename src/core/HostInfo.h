// What the host app's Info.plist tells the SDK: its identifier and the ads' publisher id. A value
// that is an empty string names nothing, so it counts as missing, as it would be without the key:
// records say "Bundle error" for an app without an identifier, and no ad is asked for without a
// publisher id.
#pragma once

#include <optional>
#include <string>

#include "NorviaPlatform/Bundle.h"

namespace norvia::hostinfo {

// The Info.plist key of the publisher id.
inline constexpr const char* kPublisherIdKey = "NorviaVaaskTrackID";

// The string the bundle's Info.plist holds under key; absent when it holds none or an empty one.
std::optional<std::string> nonEmptyInfoString(const platform::Bundle& bundle, const char* key);

// The bundle's CFBundleIdentifier, as above.
std::optional<std::string> bundleIdentifier(const platform::Bundle& bundle);

// The publisher id of the main bundle, as above.
std::optional<std::string> publisherId();

}  // namespace norvia::hostinfo
