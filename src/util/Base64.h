// Base64 conversions of the crash upload, with string forms in a few text encodings.
#pragma once

#include <optional>
#include <string>

namespace norvia::base64 {

// Text encodings for the string forms. Strings hold UTF-8 text.
enum class StringEncoding { UTF8, ASCII, ISOLatin1 };

// Base64 text of the bytes; absent for no bytes.
std::optional<std::string> base64StringWithData(const std::string& bytes);
// The bytes of a Base64 text; absent when the text is not valid Base64 (white space is skipped).
std::optional<std::string> dataWithBase64String(const std::string& text);

// Base64 text of the string's bytes in UTF-8 or the given encoding; absent when the string has no
// bytes or cannot be represented in the encoding.
std::optional<std::string> base64StringWithString(const std::string& text);
std::optional<std::string> base64StringWithString(const std::string& text, StringEncoding encoding);
std::optional<std::string> encodeBase64(const std::string& text);
std::optional<std::string> encodeBase64UsingEncoding(const std::string& text, StringEncoding encoding);

// The text encoded in a Base64 string (read up to the first zero byte) in UTF-8 or the given
// encoding; absent when the Base64 is invalid or the bytes are not text in the encoding.
std::optional<std::string> decodeBase64(const std::string& base64Text);
std::optional<std::string> decodeBase64UsingEncoding(const std::string& base64Text, StringEncoding encoding);

}  // namespace norvia::base64
