// Decoding of the escaped (non-lossy ASCII) texts that notification payloads carry.
#pragma once

#include <string>

namespace norvia {

// Decodes the escapes of non-lossy ASCII text: "\uXXXX" (UTF-16 code units; a surrogate pair
// joins into one character), "\ooo" (three octal digits, at most 255) and "\\" (a backslash).
// The result is UTF-8. Text that is not valid in that form (any non-ASCII byte, a lone surrogate,
// a broken or unknown escape) comes back unchanged.
std::string decodeEmoji(const std::string& text);

}  // namespace norvia
