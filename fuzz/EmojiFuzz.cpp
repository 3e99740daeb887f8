// libFuzzer target: the escaped (non-lossy ASCII) texts of notification titles. A text that
// decodes gives valid UTF-8; one that does not comes back unchanged.
#include <string>

#include "FuzzSupport.h"
#include "NorviaPlatform/Unicode.h"
#include "util/EscapedText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = norvia::decodeEmoji(text);
    if (decoded != text && !norvia::platform::isValidUTF8(decoded))
        norvia::fuzz::failed("decoded text is not valid UTF-8", text);
    return 0;
}
