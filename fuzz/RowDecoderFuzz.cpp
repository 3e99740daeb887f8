// libFuzzer target: a stored user-defaults row (a binary property list) decoded to a value. A row
// that decodes must encode again, and its encoding must decode to the same value (compared through
// a second encoding, so that NaN compares equal to itself).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "NorviaPlatform/PlistValue.h"

namespace {

[[noreturn]] void failed(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using norvia::platform::PlistValue;
    const std::string row(reinterpret_cast<const char*>(data), size);
    auto value = PlistValue::fromBinary(row);
    if (!value) return 0;
    auto encoded = value->toBinary();
    if (!encoded) failed("decoded value does not encode");
    auto again = PlistValue::fromBinary(*encoded);
    if (!again) failed("encoding does not decode");
    auto reencoded = again->toBinary();
    if (!reencoded || *reencoded != *encoded) failed("encoding does not decode to the same value");
    return 0;
}
