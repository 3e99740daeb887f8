// Base64 conversions of the crash upload, with the string forms in a few text encodings.
#include <cstdint>

#include "util/Base64.h"

#include "NorviaPlatform/Unicode.h"

namespace norvia::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet by ranges: 'A' gives 0, 'a' 26, '0' 52, '+' 62 and '/' 63. Everything else
// gives -1, '=' included, so dataWithBase64String has to deal with padding and white space before
// it calls this.
int alphabetValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Vertical tab is not in the set, so dataWithBase64String rejects a text that contains one.
bool isSkippedSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Decodes one UTF-8 sequence at text[i]; returns false on a malformed, overlong or surrogate sequence.
bool nextCodePoint(const std::string& text, size_t& i, uint32_t& cp) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    size_t len = 0;
    if (b0 < 0x80) {
        cp = b0;
        len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        cp = b0 & 0x1F;
        len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
        cp = b0 & 0x0F;
        len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
        cp = b0 & 0x07;
        len = 4;
    } else {
        return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop below reads its
    // continuation bytes.
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len; a smaller one is an overlong
    // form. The bytes C0 AF give 0x2F, which is below kMin[2] = 0x80, so they are refused. The
    // caller's i moves only once this check has passed.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
    return true;
}

// The bytes of the (UTF-8) text in the encoding; absent when a character has no representation.
std::optional<std::string> bytesInEncoding(const std::string& text, StringEncoding encoding) {
    switch (encoding) {
        case StringEncoding::UTF8:
            if (!platform::isValidUTF8(text)) return std::nullopt;
            return text;
        case StringEncoding::ASCII:
            for (unsigned char c : text)
                if (c >= 0x80) return std::nullopt;
            return text;
        case StringEncoding::ISOLatin1: {
            std::string out;
            uint32_t cp = 0;
            for (size_t i = 0; i < text.size();) {
                // ISO Latin-1 stores a code point up to 0xFF as the byte of the same value, so the
                // UTF-8 bytes C3 A9 (0xE9) become the single byte E9. The decoding must come first
                // in the condition, since cp is valid only when it succeeds.
                if (!nextCodePoint(text, i, cp) || cp > 0xFF) return std::nullopt;
                out.push_back(static_cast<char>(cp));
            }
            return out;
        }
    }
    return std::nullopt;
}

// The (UTF-8) text that the bytes form in the encoding; absent when they are not text in it.
std::optional<std::string> textFromBytes(const std::string& bytes, StringEncoding encoding) {
    switch (encoding) {
        case StringEncoding::UTF8:
        // In these two encodings the bytes are already the UTF-8 text, so the check of the
        // encoding direction serves for decoding too.
        case StringEncoding::ASCII: return bytesInEncoding(bytes, encoding);
        case StringEncoding::ISOLatin1: {
            std::string out;
            for (unsigned char c : bytes) {
                if (c < 0x80) {
                    out.push_back(static_cast<char>(c));
                } else {
                    // Code points 0x80 to 0xFF take two UTF-8 bytes: E9 becomes C0 | 3 = C3, then
                    // 80 | 29 = A9 (hexadecimal). Every byte has a character here, so this
                    // encoding never yields an absent result.
                    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
                    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                }
            }
            return out;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> base64StringWithData(const std::string& bytes) {
    const size_t n = bytes.size();
    if (n == 0) return std::nullopt;
    std::string out;
    // Four characters for each group of three bytes, a started group included: 4 bytes give 4 * (6
    // / 3) = 8.
    out.reserve(4 * ((n + 2) / 3));
    const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    size_t i = 0;
    // Splits 24 bits into four 6-bit indexes. The bytes 4D 61 6E ("Man") give 19, 22, 5 and 46,
    // which is "TWFu".
    for (; i + 3 <= n; i += 3) {
        const unsigned b0 = at(i), b1 = at(i + 1), b2 = at(i + 2);
        out.push_back(kAlphabet[b0 >> 2]);
        out.push_back(kAlphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        out.push_back(kAlphabet[((b1 & 15) << 2) | (b2 >> 6)]);
        out.push_back(kAlphabet[b2 & 63]);
    }
    // One or two bytes may be left over. Their last index is filled with zero bits on the right
    // and '=' brings the group to four characters: "M" gives "TQ==" and "Ma" gives "TWE=". With
    // nothing left over, no padding is written.
    if (n - i == 1) {
        const unsigned b0 = at(i);
        out.push_back(kAlphabet[b0 >> 2]);
        out.push_back(kAlphabet[(b0 & 3) << 4]);
        out += "==";
    } else if (n - i == 2) {
        const unsigned b0 = at(i), b1 = at(i + 1);
        out.push_back(kAlphabet[b0 >> 2]);
        out.push_back(kAlphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        out.push_back(kAlphabet[(b1 & 15) << 2]);
        out.push_back('=');
    }
    return out;
}

// Rebuilds the bytes from 6-bit values, where i counts the accepted characters and j the completed
// bytes. Because i ignores padding and white space, a line break inside a group does not disturb
// the position i % 4.
std::optional<std::string> dataWithBase64String(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80) return std::nullopt;
    const size_t length = text.size();
    // Four characters carry three bytes, so the text's length is more than enough room; the resize
    // at the end cuts the string to the bytes completed.
    std::string out(length, '\0');
    size_t i = 0;  // accepted alphabet characters
    size_t j = 0;  // output index
    for (size_t k = 0; k < length; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
        if (c == '=') {
            // In a run of '=' only the last one is tested. It fails the text when the group holds
            // a single character, whose 6 bits cannot fill a byte, as in "T=" or "T==". Otherwise
            // padding is skipped and the loop goes on.
            const bool nextIsPad = k + 1 < length && text[k + 1] == '=';
            if (!nextIsPad && i % 4 == 1) return std::nullopt;
            continue;
        }
        if (isSkippedSpace(c)) continue;
        const int v = alphabetValue(c);
        if (v < 0) return std::nullopt;
        const auto put = [&](size_t index, unsigned char value, bool orIn) {
            if (index >= out.size()) return;  // a character past the last full byte adds nothing
            out[index] = static_cast<char>(orIn ? (static_cast<unsigned char>(out[index]) | value) : value);
        };
        // A byte is begun by assignment and finished by OR with the next character's high bits,
        // and j advances only when it is finished. For "TWFu", T (19) stores 4C, W (22) ORs in 1
        // to make 4D and begins 60, F (5) makes 61 and begins 40, and u (46) makes 6E.
        switch (i % 4) {
            case 0: put(j, static_cast<unsigned char>(v << 2), false); break;
            case 1:
                put(j, static_cast<unsigned char>(v >> 4), true);
                ++j;
                put(j, static_cast<unsigned char>((v & 15) << 4), false);
                break;
            case 2:
                put(j, static_cast<unsigned char>(v >> 2), true);
                ++j;
                put(j, static_cast<unsigned char>((v & 3) << 6), false);
                break;
            case 3:
                put(j, static_cast<unsigned char>(v), true);
                ++j;
                break;
        }
        ++i;
    }
    // Drops the unused tail and a byte that was begun but not finished. "TQ==" completes one byte,
    // so j is 1 and the result is "M".
    out.resize(j);
    return out;
}

std::optional<std::string> base64StringWithString(const std::string& text) {
    return base64StringWithString(text, StringEncoding::UTF8);
}

// An empty text passes the conversion but has no bytes, so base64StringWithData makes the result
// absent.
std::optional<std::string> base64StringWithString(const std::string& text, StringEncoding encoding) {
    auto bytes = bytesInEncoding(text, encoding);
    if (!bytes) return std::nullopt;
    return base64StringWithData(*bytes);
}

std::optional<std::string> encodeBase64(const std::string& text) { return base64StringWithString(text); }

std::optional<std::string> encodeBase64UsingEncoding(const std::string& text, StringEncoding encoding) {
    return base64StringWithString(text, encoding);
}

std::optional<std::string> decodeBase64(const std::string& base64Text) {
    return decodeBase64UsingEncoding(base64Text, StringEncoding::UTF8);
}

std::optional<std::string> decodeBase64UsingEncoding(const std::string& base64Text, StringEncoding encoding) {
    auto bytes = dataWithBase64String(base64Text);
    if (!bytes) return std::nullopt;
    // The cut comes before the encoding check, so bytes after the first zero cannot make the
    // decoding fail: "QQD/" holds 41 00 FF and reads as "A" in UTF-8.
    const size_t zero = bytes->find('\0');
    if (zero != std::string::npos) bytes->resize(zero);
    return textFromBytes(*bytes, encoding);
}

}  // namespace norvia::base64
