/*
 * Converts texts, dates and images into the forms the SDK needs, with the parsing done by hand so
 * that results do not depend on the locale. The colour parser and the escape decoder share the
 * hexadecimal digit reader, and the decoder builds its output through a UTF-8 encoder. Bad input
 * does not throw from the parsing code here: it leads to a default colour, the unchanged text, an
 * empty string or a null pointer. Attachment creation is the one part that touches the disk, and
 * it stops at the first step that fails.
 */
#include "core/Extensions.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/ProcessInfo.h"

namespace norvia {

namespace {

// Compares ranges directly because std::isalnum depends on the locale. Bytes from 0x80 up are not
// alphanumeric, so non-ASCII characters at the ends of a colour text are trimmed away.
bool isAsciiAlphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Returns -1 for anything that is not a digit, so callers must test the sign before they use or
// cast the result.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Characters of UTF-8 text, counted as code points.
std::size_t characterCount(const std::string& text) {
    std::size_t count = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é", stored as C3 A9,
    // counts as one character.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// The longest leading run of hexadecimal digits as an unsigned 32-bit value; saturates at
// UINT32_MAX the way the platform's hexadecimal scanner does, and stays 0 when nothing is read.
uint32_t scanHex(const std::string& text) {
    // Wider than the result on purpose: a value that still fits 32 bits, times 16 plus a digit,
    // stays below 2^36, so overflow can be seen before anything wraps.
    uint64_t value = 0;
    bool overflow = false;
    for (char c : text) {
        int digit = hexDigitValue(c);
        if (digit < 0) break;
        if (!overflow) {
            value = value * 16 + static_cast<uint64_t>(digit);
            if (value > std::numeric_limits<uint32_t>::max()) overflow = true;
        }
    }
    return overflow ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(value);
}

// Writes one to four bytes depending on the size of the code point: 0xE9 becomes C3 A9. It does
// not reject surrogates or values above 0x10FFFF, so the caller has to keep them out.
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
    // The length test comes first, so the reads below stay inside the text. On failure neither pos
    // nor unit is changed.
    if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return false;
    uint32_t value = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        int digit = hexDigitValue(text[i]);
        if (digit < 0) return false;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    unit = value;
    pos += 6;
    return true;
}

// UTF-16 writes code points above 0xFFFF as a high unit followed by a low one; these two ranges
// tell the halves apart.
bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Decodes everything or nothing: one bad escape discards the output built so far, so callers never
// see half-decoded text.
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
        // A backslash at the very end starts an escape that has no body.
        if (pos + 1 >= text.size()) return std::nullopt;
        const char next = text[pos + 1];
        if (next == '\\') {
            out.push_back('\\');
            pos += 2;
        } else if (next == 'u') {
            uint32_t unit = 0;
            if (!readUnicodeEscape(text, pos, unit)) return std::nullopt;
            // A low half may appear just after a high one, where the branch below consumes it, so
            // meeting it here means that its partner is absent.
            if (isLowSurrogate(unit)) return std::nullopt;
            if (isHighSurrogate(unit)) {
                uint32_t low = 0;
                // The first read has already moved pos, so the second escape must follow at once,
                // with nothing between the halves.
                if (!readUnicodeEscape(text, pos, low) || !isLowSurrogate(low)) return std::nullopt;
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
            // Three octal digits reach 511 ("\777"), beyond the one-byte range of this form. The
            // value is a code point and not a raw byte: "\351" is 233 and is written as the two
            // bytes of "é".
            if (value > 255) return std::nullopt;
            appendUtf8(out, value);
            pos += 4;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// A slash would lead into another folder, and a NUL would cut the path short in C file calls. The
// test for dots covers just the whole name, so "a..b" passes.
bool usableAsFileName(const std::string& identifier) {
    return identifier.find('/') == std::string::npos && identifier.find('\0') == std::string::npos &&
           identifier != "." && identifier != "..";
}

}  // namespace

platform::ui::Color colorFromHexString(const std::string& hexString) {
    std::size_t begin = 0, end = hexString.size();
    while (begin < end && !isAsciiAlphanumeric(static_cast<unsigned char>(hexString[begin]))) ++begin;
    while (end > begin && !isAsciiAlphanumeric(static_cast<unsigned char>(hexString[end - 1]))) --end;
    const std::string hex = hexString.substr(begin, end - begin);
    // Digits are read up to the first other character, but the length below counts all characters:
    // "12G" has length 3 and value 0x12, giving red 0, green 17 and blue 34.
    const uint32_t value = scanHex(hex);

    uint32_t a = 255, r = 0, g = 0, b = 0;
    switch (characterCount(hex)) {
        case 3:
            // Multiplying by 17 repeats a hexadecimal digit, so 0xA becomes 0xAA. The top digit
            // needs no mask, because three characters cannot give more than 0xFFF.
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
            // Alpha comes from the value too, so eight characters that do not start with a
            // hexadecimal digit read as 0 and give a fully transparent colour.
            a = value >> 24;
            r = (value >> 16) & 255;
            g = (value >> 8) & 255;
            b = value & 255;
            break;
        default:
            break;
    }
    return platform::ui::Color(r / 255.0, g / 255.0, b / 255.0, a / 255.0);
}

// Falling back to the input lets plain text with emoji already in UTF-8 pass through, since its
// non-ASCII bytes make the decoder give up.
std::string decodeEmoji(const std::string& text) {
    if (auto decoded = decodeNonLossyAscii(text)) return *decoded;
    return text;
}

std::string getStringCurrentDate(double secondsSince1970) {
    // Fixed English names, indexed by tm_wday (0 is Sunday) and tm_mon (0 is January); strftime
    // would take them from the locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Beyond a few hundred billion years neither time_t nor the calendar's year holds the moment.
    if (!std::isfinite(secondsSince1970) || std::fabs(secondsSince1970) > 1e16) return {};
    // Rounds down and not toward zero, so -0.5 becomes -1, the last second of 1969, and not the
    // first of 1970.
    const auto seconds = static_cast<std::time_t>(std::floor(secondsSince1970));
    std::tm parts{};
    if (::gmtime_r(&seconds, &parts) == nullptr) return {};
    if (parts.tm_wday < 0 || parts.tm_wday > 6 || parts.tm_mon < 0 || parts.tm_mon > 11) return {};
    long long year = static_cast<long long>(parts.tm_year) + 1900;
    // The calendar has no year 0: a computed 0 is 1 BC and -1 is 2 BC. The era itself is not
    // printed.
    if (year <= 0) year = 1 - year;  // year of the era (BC)
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                  kMonths[parts.tm_mon], year, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

// The steps run from cheapest to most lasting: check the name, encode the image, create the
// folder, write the file, and then build the attachment from that file.
std::shared_ptr<platform::notifications::NotificationAttachment> createAttachment(
    const std::string& identifier, const platform::ui::Image& image,
    const std::optional<platform::notifications::AttachmentOptions>& options) {
    // The identifier names a file inside the new folder; it must not reach outside it.
    if (!usableAsFileName(identifier)) return nullptr;

    // Without a PNG form there is nothing to attach; asked first so no empty folder is left behind.
    auto png = image.pngData();
    if (!png) return nullptr;

    auto& files = platform::FileManager::defaultManager();
    // A new folder for each call lets two attachments share an identifier without overwriting each
    // other's file.
    const std::string folder =
        files.temporaryDirectory() + "/" + platform::ProcessInfo::processInfo().globallyUniqueString();
    std::string error;
    if (!files.createDirectory(folder, true, &error, 0700)) {
        platform::console::print("error " + error);
        return nullptr;
    }

    const std::string fileName = identifier + ".png";
    const std::string filePath = folder + "/" + fileName;
    if (!files.writeFile(filePath, *png, false, &error)) {
        platform::console::print("error " + error);
        return nullptr;
    }

    auto attachment = platform::notifications::NotificationAttachment::make(fileName, filePath, options, &error);
    if (!attachment) {
        platform::console::print("error " + error);
        return nullptr;
    }
    return attachment;
}

void mergeWith(std::map<std::string, std::string>& receiver, const std::map<std::string, std::string>& dict) {
    // insert_or_assign replaces the value of an existing key, where insert would keep the
    // receiver's old one.
    for (const auto& [key, value] : dict) receiver.insert_or_assign(key, value);
}

void mergeWith(std::map<std::string, std::vector<std::string>>& receiver,
               const std::map<std::string, std::vector<std::string>>& dict) {
    // A list is replaced whole and not joined: {"a": ["1"]} merged with {"a": ["2"]} leaves ["2"].
    for (const auto& [key, value] : dict) receiver.insert_or_assign(key, value);
}

}  // namespace norvia
