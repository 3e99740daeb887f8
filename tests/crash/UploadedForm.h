// Reading a crash upload as the report server does: the body is a form, and its "stack" field holds
// the Base64 of the stack text.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/Base64.h"

namespace norvia::test {

// The fields of an application/x-www-form-urlencoded body, decoded the way a form reader decodes
// them: "+" is a space, then %XX escapes.
inline std::vector<std::pair<std::string, std::string>> formFields(const std::string& body) {
    const auto decode = [](std::string text) {
        for (char& c : text)
            if (c == '+') c = ' ';
        int length = 0;
        char* raw = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
        std::string out = raw ? std::string(raw, static_cast<size_t>(length)) : std::string("<undecodable>");
        curl_free(raw);
        return out;
    };
    std::vector<std::pair<std::string, std::string>> fields;
    size_t start = 0;
    while (start <= body.size()) {
        const size_t end = std::min(body.find('&', start), body.size());
        const std::string item = body.substr(start, end - start);
        const size_t eq = item.find('=');
        fields.emplace_back(decode(item.substr(0, eq)), eq == std::string::npos ? "" : decode(item.substr(eq + 1)));
        start = end + 1;
    }
    return fields;
}

// The Base64 text of the body's one field "stack"; absent when the body is anything else.
inline std::optional<std::string> uploadedBase64(const std::string& body) {
    const auto fields = formFields(body);
    if (fields.size() != 1 || fields[0].first != "stack") return std::nullopt;
    return fields[0].second;
}

// The stack text the body carries; absent when it does not carry one.
inline std::optional<std::string> uploadedStackText(const std::string& body) {
    const auto encoded = uploadedBase64(body);
    if (!encoded) return std::nullopt;
    return base64::dataWithBase64String(*encoded);
}

}  // namespace norvia::test
