// The upload of the crash reports that ZqCrashLogger (ZqCrashLogger.h) stored.
#pragma once

#include <optional>
#include <string>

#include "NorviaVaask/Export.h"

namespace norvia {

class NORVIA_API ZqCrashReporter {
public:
    ZqCrashReporter() = delete;

    // Uploads every crash record stored in the log folder, one operation per file on a new operation
    // queue, and returns at once. A record answered with HTTP 200 is deleted; anything else keeps it.
    static void reportLogs();

    // The crash report server's base URL: the override when one is set, else the SDK bundle's
    // "NorviaCrashReportBase", else the build's default.
    static std::optional<std::string> reportBase();
    // Overrides the base URL (a host or a test); absent restores the bundle's setting.
    static void setReportBase(std::optional<std::string> base);
};

}  // namespace norvia
