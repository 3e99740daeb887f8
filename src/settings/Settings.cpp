#include "settings/Settings.h"

#include <array>
#include <atomic>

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

// A host setting must name an http or https server; anything else makes every request to it fail.
bool isHttpBase(const std::string& value) {
    auto url = platform::URL::make(value);
    return url && url->isHTTP() && !url->host().empty();
}

// Each host setting that is not an http(s) URL is reported once per process, by its Info.plist key.
void reportIfNotHttpBase(std::size_t index, const std::string& value, const std::string& bundlePath) {
    static std::array<std::atomic<bool>, kRows.size()> reported{};
    if (isHttpBase(value) || reported[index].exchange(true)) return;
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

std::string setting(Setting which) {
    const Row& r = row(which);
    std::string value = r.fallback;
    std::string from;
    if (auto bundle = settings::sdkBundle()) {
        if (auto stored = bundle->stringForInfoKey(r.key); stored && !stored->empty()) {
            value = std::move(*stored);
            from = bundle->bundlePath();
        }
    }
    if (r.isBase) {
        while (!value.empty() && value.back() == '/') value.pop_back();
        reportIfNotHttpBase(static_cast<std::size_t>(which), value, from);
    }
    return value;
}

}  // namespace norvia
