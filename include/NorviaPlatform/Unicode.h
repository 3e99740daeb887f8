// Text checks shared by the platform and the SDK.
#pragma once

#include <string>
#include <string_view>

#include "NorviaPlatform/Export.h"

namespace norvia::platform {

// True when the bytes are well-formed UTF-8: no stray continuation bytes, no over-long forms, no
// surrogates, nothing beyond U+10FFFF, no sequence cut off at the end.
NORVIA_PLATFORM_API bool isValidUTF8(std::string_view bytes);

// The bytes as well-formed UTF-8: each ill-formed sequence (each maximal subpart, the replacement
// practice of the Unicode standard: "\xE2\x82" is one, "\xFF\xFF" two) becomes U+FFFD, and with
// replaceNul each NUL byte as well. Well-formed text comes back unchanged.
NORVIA_PLATFORM_API std::string toValidUTF8(std::string_view bytes, bool replaceNul = false);

}  // namespace norvia::platform
