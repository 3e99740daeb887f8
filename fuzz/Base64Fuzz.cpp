// libFuzzer target: the Base64 decoder of the crash reports. Decoded bytes (at least one) encode
// to a text that decodes to the same bytes.
#include <string>

#include "FuzzSupport.h"
#include "util/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvia::base64;
    namespace fuzz = norvia::fuzz;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // No bytes have no Base64 text.
    if (auto bytes = dataWithBase64String(text); bytes && !bytes->empty()) {
        auto encoded = base64StringWithData(*bytes);
        if (!encoded) fuzz::failed("decoded bytes do not encode", text);
        if (dataWithBase64String(*encoded) != bytes) fuzz::failed("encoding does not decode to the same bytes", text);
    }
    (void)decodeBase64(text);
    return 0;
}
