// The pieces of the remote configuration fetch (NorviaRequest::getConfig in core/NorviaRequest.cpp)
// that the tests reach directly: the configuration file's URL and the cached reply text.
#include "core/ConfigFetch.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "NorviaPlatform/URLSession.h"

namespace norvia {

using platform::URL;

std::string configfetch::unescapeSlashes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inString) {
            if (c == '"') inString = true;
            out.push_back(c);
            continue;
        }
        if (c == '\\' && i + 1 < text.size()) {
            // An escape: both characters belong to it, so the character after it never opens or
            // closes a string or starts another escape.
            const char escaped = text[++i];
            if (escaped != '/') out.push_back(c);
            out.push_back(escaped);
            continue;
        }
        if (c == '"') inString = false;
        out.push_back(c);
    }
    return out;
}

std::optional<URL> configfetch::configFileURL(const std::string& baseText, const std::string& apiKey) {
    auto base = URL::make(baseText);
    if (!base) return std::nullopt;
    // The new segment goes between the base's path and its query or fragment.
    const std::string& text = base->absoluteString();
    const std::size_t authority = text.find("://");
    const std::size_t pathStart = authority == std::string::npos ? 0 : authority + 3;
    const std::size_t cut = std::min(text.find_first_of("?#", pathStart), text.size());
    std::string head = text.substr(0, cut);
    while (head.size() > pathStart && head.back() == '/') head.pop_back();
    return URL::make(head + "/" + platform::percentEncodeQueryValue(apiKey) + ".json" + text.substr(cut));
}

}  // namespace norvia
