// libFuzzer target: colours from hexadecimal text (configuration and payload colours).
#include <cmath>
#include <string>

#include "FuzzSupport.h"
#include "util/HexColor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto color = norvia::colorFromHexString(std::string(reinterpret_cast<const char*>(data), size));
    for (double c : {color.red, color.green, color.blue, color.alpha})
        if (!(c >= 0.0 && c <= 1.0)) norvia::fuzz::failed("a colour component outside 0...1", std::to_string(c));
    return 0;
}
