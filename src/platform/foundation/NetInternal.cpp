/*
 * Helpers for URL code: one-time libcurl set-up, percent-decoding done by libcurl, and a
 * comparison that ignores ASCII case.
 */
#include "platform/foundation/NetInternal.h"

#include <curl/curl.h>

#include <climits>
#include <cstddef>
#include <mutex>

namespace norvia::platform::net_detail {

void ensureCurlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string percentDecode(const std::string& text) {
    if (text.find('%') == std::string::npos) return text;
    // curl_easy_unescape takes an int length, so longer text is returned undecoded rather than cut
    // short.
    if (text.size() > static_cast<size_t>(INT_MAX)) return text;
    int length = 0;
    char* out = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
    if (!out) return text;
    // The explicit length keeps decoded zero bytes: "a%00b" gives three bytes.
    std::string decoded(out, static_cast<size_t>(length));
    curl_free(out);
    return decoded;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Folding only A to Z ('A' 65 becomes 'a' 97) keeps the result independent of the locale.
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace norvia::platform::net_detail
