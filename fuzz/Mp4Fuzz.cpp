// libFuzzer target: the MP4 inspection of a downloaded video (its boxes and movie header).
#include <cmath>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "NorviaPlatform/Media.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto info = norvia::platform::media::inspectMP4Bytes(std::string(reinterpret_cast<const char*>(data), size));
    // Indefinite (not a number) or a finite, non-negative number of seconds.
    if (!std::isnan(info.duration) && !(std::isfinite(info.duration) && info.duration >= 0))
        norvia::fuzz::failed("a duration that is neither indefinite nor a time", std::to_string(info.duration));
    return 0;
}
