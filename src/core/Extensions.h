// Small helpers shared across the SDK: colours from hexadecimal text, decoding of escaped
// notification texts, HTTP dates, image attachments and dictionary merging. None keeps state.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/UIColor.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UserNotifications.h"

namespace norvia {

// Colour from hexadecimal text such as "#FFF", "FF0000" or "80FF0000" (alpha first). Characters
// other than ASCII letters and digits are trimmed from both ends before the length is counted; the
// longest leading run of hexadecimal digits is read as an unsigned 32-bit value (0 when there is
// none, UINT32_MAX when it overflows). 3, 6 and 8 characters give #RGB, #RRGGBB and #AARRGGBB;
// any other length gives opaque black. Never fails.
platform::ui::Color colorFromHexString(const std::string& hexString);

// Decodes the escapes of non-lossy ASCII text: "\uXXXX" (UTF-16 code units; a surrogate pair
// joins into one character), "\ooo" (three octal digits, at most 255) and "\\" (a backslash).
// The result is UTF-8. Text that is not valid in that form (any non-ASCII byte, a lone surrogate,
// a broken or unknown escape) comes back unchanged.
std::string decodeEmoji(const std::string& text);

// HTTP date of the moment, "E, dd MMM yyyy HH:mm:ss zzz" in GMT with English names, e.g.
// "Fri, 12 Jan 2024 09:42:01 GMT", whatever the process's locale and time zone. Empty when the
// moment is not representable (not finite, or out of the calendar's range).
std::string getStringCurrentDate(double secondsSince1970);

// Writes the image as PNG to <temporary directory>/<new unique folder>/<identifier>.png (the folder
// private to the user) and makes an attachment with identifier + ".png" as its identifier. Absent
// when the image has no PNG form, when the identifier cannot be a file name (it holds "/" or a NUL,
// or is "." or ".."), or on a file or attachment error, which prints "error " + its description.
std::shared_ptr<platform::notifications::NotificationAttachment> createAttachment(
    const std::string& identifier, const platform::ui::Image& image,
    const std::optional<platform::notifications::AttachmentOptions>& options);

// Sets each of dict's entries on the receiver, overwriting keys present in both; the receiver's
// other keys stay.
void mergeWith(std::map<std::string, std::string>& receiver, const std::map<std::string, std::string>& dict);
void mergeWith(std::map<std::string, std::vector<std::string>>& receiver,
               const std::map<std::string, std::vector<std::string>>& dict);

}  // namespace norvia
