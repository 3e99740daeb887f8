/*
 * Turns feed records and request failures into the small values the ads pass on, keeping no state.
 * Where an error carries a transport failure, that failure wins over the decoder's text, both for
 * the host and for printing.
 */
#include "ads/AdFeedItems.h"

#include <cmath>
#include <limits>

namespace norvia {

namespace {

constexpr int kDataCorruptedCode = 4864;
constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";

}  // namespace

const Md* firstMd(const TavoObject* ad) {
    if (!ad || !ad->items || ad->items->empty()) return nullptr;
    const auto& md = ad->items->front().md;
    // Points into the ad's own record, so the caller must keep the ad alive and its items
    // unchanged while using the result.
    return md ? &*md : nullptr;
}

std::optional<std::string> firstTracker(const std::optional<std::vector<std::string>>& trackers) {
    if (!trackers || trackers->empty()) return std::nullopt;
    return trackers->front();
}

platform::URLError hostError(const AdRequestError& error) {
    if (error.urlError) return *error.urlError;
    platform::URLError decoding;
    decoding.code = kDataCorruptedCode;
    decoding.domain = kCocoaErrorDomain;
    decoding.localizedDescription = error.description;
    return decoding;
}

std::string printedError(const AdRequestError& error) {
    return error.urlError ? error.urlError->description() : error.description;
}

std::string optionalText(const std::optional<std::string>& text) {
    return text ? "Optional(" + *text + ")" : std::string("nil");
}

int wholePoints(double side) {
    // Tested before the cast, since converting an out-of-range double to int is undefined: 390.7
    // gives 390, while NaN and 2147483647 give 0.
    if (!std::isfinite(side) || std::fabs(side) >= static_cast<double>(std::numeric_limits<int>::max())) return 0;
    return static_cast<int>(side);
}

}  // namespace norvia
