// HTTP dates, as the configuration fetch sends them in "If-Modified-Since".
#pragma once

#include <string>

namespace norvia {

// HTTP date of the moment, "E, dd MMM yyyy HH:mm:ss zzz" in GMT with English names, e.g.
// "Fri, 12 Jan 2024 09:42:01 GMT", whatever the process's locale and time zone. Empty when the
// moment is not representable (not finite, or out of the calendar's range).
std::string getStringCurrentDate(double secondsSince1970);

}  // namespace norvia
