// Settings of the build: the maker's hosts, the fixed ad pages and the page identifier. They live in
// the SDK's own bundle (NorviaVaask.bundle/Info.plist, written by CMake); a host or a test points
// the SDK at another bundle to change them. This is the one place that reads them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "NorviaPlatform/Bundle.h"
#include "settings/SettingsTable.h"

namespace norvia {

enum class Setting {
#define NORVIA_SETTING_CASE(name, key, fallback, isBase) name,
    NORVIA_SETTINGS_TABLE(NORVIA_SETTING_CASE)
#undef NORVIA_SETTING_CASE
};

namespace settings {

// Identifier of the SDK's own bundle.
inline constexpr const char* kSdkBundleIdentifier = NORVIA_SETTINGS_SDK_BUNDLE_ID;

// The SDK's own bundle, looked up by its identifier once per process; null when it cannot be found.
std::shared_ptr<platform::Bundle> sdkBundle();

// The Info.plist key of a setting.
const char* infoKey(Setting setting);

// The build's default of a setting.
const char* defaultValue(Setting setting);

// Whether value is a base URL a host setting may hold: http or https, a host (a name, or an IPv6
// address in brackets), perhaps a port 1-65535 and a path; no user info, query or fragment. The
// same rule as CMake's (cmake/BaseUrl.cmake).
bool isBaseUrl(std::string_view value);

}  // namespace settings

// The setting's value in the SDK bundle's Info.plist, or its default when the bundle cannot be
// found or holds no string under the key (for a setting that is not a host: no non-empty string).
// A host setting comes without a trailing '/'; one that is not a base URL (isBaseUrl), the empty
// string included, is reported once on the console by its key and reads as "", so that nothing is
// requested from it.
std::string setting(Setting setting);

}  // namespace norvia
