// Text checks shared by the platform and the SDK.
#pragma once

#include <string_view>

namespace norvia::platform {

// True when the bytes are well-formed UTF-8: no stray continuation bytes, no over-long forms, no
// surrogates, nothing beyond U+10FFFF, no sequence cut off at the end.
bool isValidUTF8(std::string_view bytes);

}  // namespace norvia::platform
