#include "settings/Settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <string_view>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/URL.h"

namespace norvia {

namespace {

struct Row {
    const char* key;
    const char* fallback;
    bool isBase;
};

constexpr std::array kRows = {
#define NORVIA_SETTING_ROW(name, key, fallback, isBase) Row{key, fallback, isBase},
    NORVIA_SETTINGS_TABLE(NORVIA_SETTING_ROW)
#undef NORVIA_SETTING_ROW
};

const Row& row(Setting setting) { return kRows[static_cast<std::size_t>(setting)]; }

// Each host setting that is not an http(s) URL is reported once per process, by its Info.plist key.
void reportNotHttpBase(std::size_t index, const std::string& value, const std::string& bundlePath) {
    static std::array<std::atomic<bool>, kRows.size()> reported{};
    if (reported[index].exchange(true)) return;
    const std::string where = bundlePath.empty() ? "the built-in default" : bundlePath + "/Info.plist";
    platform::console::print(std::string("NorviaVaask setting ") + kRows[index].key + " is not an http(s) URL: \"" +
                             value + "\" (in " + where + "); requests to it fail");
}

}  // namespace

std::shared_ptr<platform::Bundle> settings::sdkBundle() {
    static const auto* bundle =
        new std::shared_ptr<platform::Bundle>(platform::Bundle::withIdentifier(kSdkBundleIdentifier));
    return *bundle;
}

const char* settings::infoKey(Setting setting) { return row(setting).key; }

const char* settings::defaultValue(Setting setting) { return row(setting).fallback; }

// The rule of cmake/BaseUrl.cmake, written out by hand (a pattern matcher would recurse once per
// character of a long value), then what libcurl makes of the whole, which every value the rule
// passes parses to.
bool settings::isBaseUrl(std::string_view value) {
    auto isAlnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto isHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    auto lowered = [](std::string_view text) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };

    std::string_view rest;
    bool schemeFound = false;
    for (std::string_view scheme : {"http://", "https://"})
        if (value.size() >= scheme.size() && lowered(value.substr(0, scheme.size())) == scheme) {
            rest = value.substr(scheme.size());
            schemeFound = true;
        }
    if (!schemeFound) return false;
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // The host: a name, or an IPv6 address in brackets.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close < 2) return false;
        const std::string_view address = authority.substr(1, close - 1);
        for (char c : address)
            if (!isHex(c) && c != ':') return false;
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, std::string(address).c_str(), &parsed) != 1) return false;
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority.front() != ':') return false;
    } else {
        const std::size_t colon = authority.find(':');
        const std::string_view name = authority.substr(0, colon);
        if (name.empty()) return false;
        for (char c : name)
            if (!isAlnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
        authority.remove_prefix(name.size());
    }
    // The port: 1-65535, no leading zero.
    if (!authority.empty()) {
        const std::string_view port = authority.substr(1);
        if (port.empty() || port.size() > 5 || port.front() == '0') return false;
        long number = 0;
        for (char c : port) {
            if (!isDigit(c)) return false;
            number = number * 10 + (c - '0');
        }
        if (number > 65535) return false;
    }
    // The path: what a path segment may hold, and '/'.
    static constexpr std::string_view kPathMarks = "-._~!$&'()*+,;=:@/";
    for (std::size_t k = 0; k < path.size(); ++k) {
        const char c = path[k];
        if (isAlnum(c) || kPathMarks.find(c) != std::string_view::npos) continue;
        if (c != '%' || k + 2 >= path.size() || !isHex(path[k + 1]) || !isHex(path[k + 2])) return false;
        k += 2;
    }
    auto url = platform::URL::make(std::string(value));
    return url && url->isHTTP() && !url->host().empty();
}

std::string setting(Setting which) {
    const Row& r = row(which);
    std::string value = r.fallback;
    std::string from;
    if (auto bundle = settings::sdkBundle()) {
        // An empty host setting is one that breaks the rule (as CMake refuses it), not an absent one.
        if (auto stored = bundle->stringForInfoKey(r.key); stored && (r.isBase || !stored->empty())) {
            value = std::move(*stored);
            from = bundle->bundlePath();
        }
    }
    if (r.isBase) {
        if (!settings::isBaseUrl(value)) {
            reportNotHttpBase(static_cast<std::size_t>(which), value, from);
            return {};  // nothing is asked of a host the rule refuses
        }
        while (!value.empty() && value.back() == '/') value.pop_back();
    }
    return value;
}

}  // namespace norvia
