// Shared checks of the decoder fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "NorviaPlatform/Console.h"
#include "model/Codec.h"

namespace norvia::fuzz {

inline void silenceConsole() {
    static const bool once = [] {
        platform::console::setSink([](std::string_view) {});
        return true;
    }();
    (void)once;
}

[[noreturn]] inline void failed(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

// Decodes the input; a decoded record must encode, and its encoding must decode to an equal
// record, both from the text and from its dictionary form.
template <class R>
void checkRoundTrip(const std::uint8_t* data, std::size_t size) {
    silenceConsole();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = model::decode<R>(text);
    if (!record) return;
    auto encoded = model::tryEncode(*record);
    if (!encoded) failed("decoded record does not encode", std::string(text));
    auto again = model::decode<R>(*encoded);
    if (!again || !(*again == *record)) failed("encoding does not decode to an equal record", *encoded);
    auto dictionary = model::asDictionary(*record);
    if (!dictionary) failed("decoded record has no dictionary form", *encoded);
    auto fromDictionary = model::decodeValue<R>(*dictionary);
    if (!fromDictionary || !(*fromDictionary == *record))
        failed("dictionary does not decode to an equal record", *encoded);
}

}  // namespace norvia::fuzz
