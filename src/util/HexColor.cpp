/*
 * Trims the text, then takes two separate readings of what is left: its numeric value and its
 * character count. The count alone picks the layout by which the value is split into channels, and
 * each channel is divided by 255 to reach the 0 to 1 range. Text with non-hexadecimal characters
 * inside still yields a colour, from the digits before them.
 */
#include "util/HexColor.h"

#include <cstdint>
#include <limits>

namespace norvia {

namespace {

bool isAsciiAlphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Characters of UTF-8 text, counted as code points.
std::size_t characterCount(const std::string& text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// The longest leading run of hexadecimal digits as an unsigned 32-bit value; saturates at
// UINT32_MAX the way the platform's hexadecimal scanner does, and stays 0 when nothing is read.
uint32_t scanHex(const std::string& text) {
    uint64_t value = 0;
    bool overflow = false;
    for (char c : text) {
        int digit = hexDigitValue(c);
        if (digit < 0) break;
        // Once the value has passed 32 bits it is no longer multiplied, so a long run of digits
        // cannot wrap the 64-bit value back into range.
        if (!overflow) {
            value = value * 16 + static_cast<uint64_t>(digit);
            if (value > std::numeric_limits<uint32_t>::max()) overflow = true;
        }
    }
    return overflow ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(value);
}

}  // namespace

platform::ui::Color colorFromHexString(const std::string& hexString) {
    std::size_t begin = 0, end = hexString.size();
    while (begin < end && !isAsciiAlphanumeric(static_cast<unsigned char>(hexString[begin]))) ++begin;
    while (end > begin && !isAsciiAlphanumeric(static_cast<unsigned char>(hexString[end - 1]))) --end;
    const std::string hex = hexString.substr(begin, end - begin);
    const uint32_t value = scanHex(hex);

    uint32_t a = 255, r = 0, g = 0, b = 0;
    // "12G" counts 3 characters but scans as 0x12, so it is read as 0x012: red 0, green 17, blue
    // 34.
    switch (characterCount(hex)) {
        case 3:
            // Multiplying by 17 doubles a hexadecimal digit: 8 gives 136 (0x88) and F gives 255.
            // Red needs no mask, as three characters hold at most 0xFFF.
            r = (value >> 8) * 17;
            g = ((value >> 4) & 15) * 17;
            b = (value & 15) * 17;
            break;
        case 6:
            r = value >> 16;
            g = (value >> 8) & 255;
            b = value & 255;
            break;
        case 8:
            a = value >> 24;
            r = (value >> 16) & 255;
            g = (value >> 8) & 255;
            b = value & 255;
            break;
        default: break;
    }
    return platform::ui::Color(r / 255.0, g / 255.0, b / 255.0, a / 255.0);
}

}  // namespace norvia
