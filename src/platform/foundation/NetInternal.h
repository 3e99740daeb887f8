// Shared pieces of the URL and URL-loading code.
#pragma once

#include <string>

namespace norvia::platform::net_detail {

// curl_global_init, once per process, from whichever thread comes first. Never undone.
void ensureCurlGlobalInit();

// Percent-decodes text (no '+' rule); invalid escapes stay as they are.
std::string percentDecode(const std::string& text);

// ASCII case-insensitive equality.
bool equalsIgnoringCase(const std::string& a, const std::string& b);

}  // namespace norvia::platform::net_detail
