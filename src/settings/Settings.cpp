#include "settings/Settings.h"

#include <array>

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
    if (auto bundle = settings::sdkBundle()) {
        if (auto stored = bundle->stringForInfoKey(r.key); stored && !stored->empty()) value = std::move(*stored);
    }
    if (r.isBase) {
        while (!value.empty() && value.back() == '/') value.pop_back();
    }
    return value;
}

}  // namespace norvia
