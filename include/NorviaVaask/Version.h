// The SDK's version. The macros are the version of these headers; sdkVersion() and
// sdkVersionNumber() answer with the version of the library the host runs with, so a host can tell
// the two apart (and refuse a library older than the headers it was built against).
#pragma once

#include "NorviaVaask/Export.h"

#define NORVIA_VERSION_MAJOR 2
#define NORVIA_VERSION_MINOR 0
#define NORVIA_VERSION_PATCH 0
#define NORVIA_VERSION_STRING "2.0.0"
// One number that grows with every release: major * 10000 + minor * 100 + patch.
#define NORVIA_VERSION_NUMBER (NORVIA_VERSION_MAJOR * 10000 + NORVIA_VERSION_MINOR * 100 + NORVIA_VERSION_PATCH)

namespace norvia {

// The library's version as text, "major.minor.patch" ("2.0.0").
NORVIA_API const char* sdkVersion();
// The library's version as one number (see NORVIA_VERSION_NUMBER).
NORVIA_API int sdkVersionNumber();

}  // namespace norvia
