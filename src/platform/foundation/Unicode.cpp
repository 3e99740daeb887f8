#include "NorviaPlatform/Unicode.h"

#include <cstddef>

namespace norvia::platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool inRange(char c, unsigned lo, unsigned hi) {
    const auto b = static_cast<unsigned char>(c);
    return b >= lo && b <= hi;
}

// The sequence at s[i]: returns its length when it is well-formed; otherwise returns 0 and sets
// `bad` to the length of its maximal ill-formed subpart (the lead byte and the continuation bytes
// that could still have belonged to it, at least 1). The second byte's range depends on the lead
// byte, which rules out over-long forms, surrogates and code points past U+10FFFF.
std::size_t sequenceAt(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const bool fits = i + k < s.size() && (k == 1 ? inRange(s[i + k], lo, hi) : inRange(s[i + k], 0x80, 0xBF));
        if (!fits) {
            bad = k;
            return 0;
        }
    }
    return length;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        const std::size_t length = sequenceAt(s, i, bad);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string toValidUTF8(std::string_view s, bool replaceNul) {
    if (isValidUTF8(s) && (!replaceNul || s.find('\0') == std::string_view::npos)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        const std::size_t length = sequenceAt(s, i, bad);
        if (length == 0) {
            out += kReplacement;
            i += bad;
        } else if (replaceNul && s[i] == '\0') {
            out += kReplacement;
            ++i;
        } else {
            out.append(s, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace norvia::platform
