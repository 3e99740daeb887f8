// The crash handlers: an uncaught exception or a fatal signal leaves a report of the crash in the
// app's Documents folder before the process ends.
//
// The host installs them with ZqCrashLogger::registerLogger() early in the app's life; a later start
// sends the stored reports with ZqCrashReporter::reportLogs() (ZqCrashReporter.h).
#pragma once

#include <string>

#include "NorviaVaask/Export.h"

namespace norvia {

class NORVIA_API ZqCrashLogger {
public:
    ZqCrashLogger() = delete;

    // Installs the uncaught-exception handler (std::set_terminate), the alternate signal stack and the
    // handlers of SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV and SIGTRAP. Every thread the platform
    // runs gets an alternate stack of its own too, so a stack overflow there is reported as well.
    // Everything the handlers need (paths, bundle texts, device texts) is taken here. Call again
    // after changing the Documents directory or the main bundle.
    static bool registerLogger();
    static bool registerHandlerForSignal(int signal);

    // <Documents>/crashlog, created when missing.
    static std::string getLogPath();
    // <Documents>/crashlog/crash.txt
    static std::string getLogFileName();
    // The current time as "yyyy-MM-dd HH:mm:ss" in the local time zone.
    static std::string getCurrentTime();
    // The machine field of uname.
    static std::string deviceModel();
    // The current time as "yyyyMMdd_HHmmss" in the local time zone.
    static std::string getLogTimeString();
};

}  // namespace norvia
