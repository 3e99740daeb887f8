// Pieces of the remote configuration fetch (NorviaRequest::getConfig, defined beside them in
// core/ConfigFetch.cpp) that the SDK's tests reach directly. The configuration's wire records are
// the model's (model/ConfigRecords.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "NorviaPlatform/URL.h"

namespace norvia::configfetch {

// "If-Modified-Since" before the first readable reply.
inline constexpr const char* kInitialModifiedSince = "Fri, 12 Jan 2024 09:42:01 GMT";

// The configuration file of the API key under the base URL: base + "/" + key + ".json", with one
// "/" whatever the base ends with, and the base's query and fragment kept after the new path. The
// key is percent-encoded as one path segment (everything but A-Z a-z 0-9 - . _ ~), so a key holding
// "/", "?", "#", "%" or ".." names a file directly under the base and nothing else. Absent when the
// base is not a URL.
std::optional<platform::URL> configFileURL(const std::string& baseText, const std::string& apiKey);

// The reply text as it is cached for the prompt page: every escaped slash ("\/") inside a JSON
// string becomes a plain "/"; every other escape ("\"", "\\", "\n", "\u00e9", ...) and everything
// outside strings stays byte for byte. Valid JSON stays valid JSON with the same value.
std::string unescapeSlashes(std::string_view text);

}  // namespace norvia::configfetch
