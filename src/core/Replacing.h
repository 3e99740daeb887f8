// Replacing every occurrence of a fixed tag in a text.
#pragma once

#include <string>
#include <string_view>

namespace norvia {

// The text with every occurrence of target (not empty) replaced, left to right without overlap;
// text inserted is never searched again.
inline std::string replacingOccurrences(std::string_view text, std::string_view target, std::string_view replacement) {
    std::string out;
    out.reserve(text.size() + replacement.size());
    std::size_t from = 0;
    for (std::size_t hit; (hit = text.find(target, from)) != std::string_view::npos; from = hit + target.size()) {
        out.append(text, from, hit - from);
        out += replacement;
    }
    out.append(text, from, std::string_view::npos);
    return out;
}

}  // namespace norvia
