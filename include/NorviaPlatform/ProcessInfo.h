// Process information: environment, unique names.
#pragma once

#include <optional>
#include <string>

#include "NorviaPlatform/Export.h"

namespace norvia::platform {

class NORVIA_PLATFORM_API ProcessInfo {
public:
    static ProcessInfo& processInfo();
    // The environment variable's value, absent when it is not set.
    std::optional<std::string> environment(const std::string& name) const;
    // A name unique across processes and time (host, pid, time and random bits).
    std::string globallyUniqueString() const;
    int processIdentifier() const;
    std::string processName() const;
    // Path of the running executable.
    std::string executablePath() const;
};

// A random version-4 UUID in upper-case text form.
NORVIA_PLATFORM_API std::string makeUUIDString();

}  // namespace norvia::platform
