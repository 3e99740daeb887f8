/*
 * Reads the app identifier and the publisher id through one helper that turns an empty value into
 * nullopt, so callers test only for presence; for the publisher id, a missing main bundle gives
 * nullopt too.
 */
#include "core/HostInfo.h"

namespace norvia::hostinfo {

std::optional<std::string> nonEmptyInfoString(const platform::Bundle& bundle, const char* key) {
    auto value = bundle.stringForInfoKey(key);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> bundleIdentifier(const platform::Bundle& bundle) {
    return nonEmptyInfoString(bundle, "CFBundleIdentifier");
}

std::optional<std::string> publisherId() {
    auto bundle = platform::Bundle::main();
    if (!bundle) return std::nullopt;
    return nonEmptyInfoString(*bundle, kPublisherIdKey);
}

}  // namespace norvia::hostinfo
