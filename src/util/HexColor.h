// Colours from hexadecimal text, as notification and ad payloads give them.
#pragma once

#include <string>

#include "NorviaPlatform/UIColor.h"

namespace norvia {

// Colour from hexadecimal text such as "#FFF", "FF0000" or "80FF0000" (alpha first). Characters
// other than ASCII letters and digits are trimmed from both ends before the length is counted; the
// longest leading run of hexadecimal digits is read as an unsigned 32-bit value (0 when there is
// none, UINT32_MAX when it overflows). 3, 6 and 8 characters give #RGB, #RRGGBB and #AARRGGBB;
// any other length gives opaque black. Never fails.
platform::ui::Color colorFromHexString(const std::string& hexString);

}  // namespace norvia
