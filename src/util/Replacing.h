// Replacing every occurrence of a fixed tag in a text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvia {

namespace detail {
inline void appendReplacing(std::string& out, std::string_view text, std::string_view target,
                            std::string_view replacement) {
    std::size_t from = 0;
    for (std::size_t hit; (hit = text.find(target, from)) != std::string_view::npos; from = hit + target.size()) {
        out.append(text, from, hit - from);
        out += replacement;
    }
    out.append(text, from, std::string_view::npos);
}
}  // namespace detail

// The text with every occurrence of target (not empty) replaced, left to right without overlap;
// text inserted is never searched again.
inline std::string replacingOccurrences(std::string_view text, std::string_view target, std::string_view replacement) {
    std::string out;
    out.reserve(text.size() + replacement.size());
    detail::appendReplacing(out, text, target, replacement);
    return out;
}

// The length replacingOccurrences would give, counted without building the text; absent as soon as
// it is known to exceed maxLength.
inline std::optional<std::size_t> replacedLength(std::string_view text, std::string_view target,
                                                 std::string_view replacement, std::size_t maxLength) {
    if (text.size() > maxLength && replacement.size() >= target.size()) return std::nullopt;
    // Each step adds at most replacement.size() to a length at most maxLength: no overflow.
    std::size_t length = text.size();
    std::size_t from = 0;
    for (std::size_t hit; (hit = text.find(target, from)) != std::string_view::npos; from = hit + target.size()) {
        length = length - target.size() + replacement.size();
        if (length > maxLength && replacement.size() >= target.size()) return std::nullopt;
    }
    if (length > maxLength) return std::nullopt;
    return length;
}

// replacingOccurrences, or absent (and nothing built) when the result would be longer than maxLength.
inline std::optional<std::string> replacingOccurrences(std::string_view text, std::string_view target,
                                                       std::string_view replacement, std::size_t maxLength) {
    const auto length = replacedLength(text, target, replacement, maxLength);
    if (!length) return std::nullopt;
    std::string out;
    out.reserve(*length);
    detail::appendReplacing(out, text, target, replacement);
    return out;
}

}  // namespace norvia
