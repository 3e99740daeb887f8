// The nesting check shared by the platform and the SDK for JSON values held in memory.
#pragma once

#include <cstddef>

#include <nlohmann/json_fwd.hpp>

#include "NorviaPlatform/Export.h"

namespace norvia::platform {

// How deep a notification's user info may nest, the user info itself at depth 1. The one bound from
// payload to store: a push payload deeper than this is refused when it arrives, a request whose user
// info is deeper is not stored, and a stored record is read within it (with the record's own levels
// above the user info). The SDK's JSON decoders keep the same cap, so what is delivered can be read.
inline constexpr std::size_t kMaxUserInfoDepth = 64;

// True when no array or object in the value lies deeper than maxDepth (the value itself, when it
// is one, at depth 1; scalars add none). Counted without recursion: a value built in memory can be
// nested far deeper than any stack allows a recursive walk.
NORVIA_PLATFORM_API bool jsonDepthWithin(const nlohmann::json& value, std::size_t maxDepth);
NORVIA_PLATFORM_API bool jsonDepthWithin(const nlohmann::ordered_json& value, std::size_t maxDepth);

}  // namespace norvia::platform
