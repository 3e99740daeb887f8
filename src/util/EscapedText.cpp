/*
 * Turns escaped ASCII into UTF-8 in one pass from left to right. The decoder copies plain
 * characters, picks a branch by the character after each backslash and appends the resulting code
 * point as UTF-8. It gives up with an absent result at the first thing it cannot accept, and the
 * public function then returns its input, so a partly decoded text never gets out.
 */
#include "util/EscapedText.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

namespace norvia {

namespace {

// Expects a code point up to 0x10FFFF that is not a surrogate and does not check it;
// decodeNonLossyAscii sees to both before calling.
void appendUtf8(std::string& out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// Reads "\uXXXX" at text[pos]; on success stores the code unit and moves pos past the escape.
bool readUnicodeEscape(const std::string& text, std::size_t& pos, uint32_t& unit) {
    // The length test comes first so that neither the two characters nor the four digits are read
    // past the end. On failure pos and unit are left as they were.
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return false;
    // Exactly four hexadecimal digits: from_chars takes no sign or prefix, and must use all four.
    const char* first = text.data() + pos + 2;
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(first, first + 4, value, 16);
    if (error != std::errc{} || end != first + 4) return false;
    unit = value;
    pos += 6;
    return true;
}

bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::optional<std::string> decodeNonLossyAscii(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x80) return std::nullopt;
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            ++pos;
            continue;
        }
        // A backslash at the very end has nothing to escape.
        if (pos + 1 >= text.size()) return std::nullopt;
        const char next = text[pos + 1];
        if (next == '\\') {
            out.push_back('\\');
            pos += 2;
        } else if (next == 'u') {
            uint32_t unit = 0;
            if (!readUnicodeEscape(text, pos, unit)) return std::nullopt;
            // A low surrogate is valid only right after a high one, and that case is consumed
            // below, so one met here stands alone.
            if (isLowSurrogate(unit)) return std::nullopt;
            if (isHighSurrogate(unit)) {
                uint32_t low = 0;
                // The first read has already moved pos past the high surrogate, so the low one
                // must follow immediately.
                if (!readUnicodeEscape(text, pos, low) || !isLowSurrogate(low)) return std::nullopt;
                // Each surrogate carries 10 bits above 0x10000: D83D and DE00 give 0x10000 +
                // 0xF400 + 0x200 = 0x1F600.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            appendUtf8(out, unit);
        } else if (next >= '0' && next <= '7') {
            if (pos + 4 > text.size()) return std::nullopt;
            uint32_t value = 0;
            for (std::size_t i = pos + 1; i < pos + 4; ++i) {
                if (text[i] < '0' || text[i] > '7') return std::nullopt;
                value = value * 8 + static_cast<uint32_t>(text[i] - '0');
            }
            // Three octal digits reach 511, but the value must be a code point up to 255. "\351"
            // is 3 * 64 + 5 * 8 + 1 = 233, written as the UTF-8 bytes C3 A9.
            if (value > 255) return std::nullopt;
            appendUtf8(out, value);
            pos += 4;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

std::string decodeEmoji(const std::string& text) {
    if (auto decoded = decodeNonLossyAscii(text)) return *decoded;
    return text;
}

}  // namespace norvia
