// Crash reporting: the crash handlers that keep a report of the last crash, the record of one crash,
// the upload of stored crash records, and the Base64 conversions of the upload.
//
// The host installs the handlers with ZqCrashLogger::registerLogger() early in the app's life and
// later asks for the stored records to be sent with ZqCrashReporter::reportLogs().
#pragma once

#include <signal.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NorviaVaask/Export.h"

namespace norvia {

// The record of one crash. Archiving (writeToFile / createFromLogFileName) keeps seven fields:
// type, address (low 32 bits, unsigned), code (low 32 bits, signed), callStack, appVersion, info and
// buildVersion.
class ZqCrashLogFile {
public:
    int type = 0;                          // 2 for a signal, 1 for an exception
    std::uintptr_t address = 0;            // signal: fault address; exception: first return address (32 bits)
    std::intptr_t code = 0;                // signal: the signal's code; exception: 0
    std::optional<std::vector<std::string>> callStack;
    std::optional<std::string> appVersion;
    std::optional<std::string> info;       // signal only: the signal information text
    std::optional<std::string> buildVersion;
    std::optional<std::string> name;
    std::optional<int> codee;
    std::optional<std::string> reason;     // exception only
    std::optional<std::string> time;
    std::optional<std::string> osVersion;
    std::optional<std::string> deviceModel;
    std::optional<std::string> className;
    std::optional<std::string> method;
    std::optional<std::string> lineNumber;
    std::optional<std::string> stackTrace;
    std::map<std::string, std::string> extra;

    // The archive of the seven kept fields.
    std::string encode() const;
    // A record from an archive; absent when the bytes are not one.
    static std::optional<ZqCrashLogFile> decode(const std::string& bytes);

    // The record stored in the file, absent when the file does not hold a record archive.
    static std::shared_ptr<ZqCrashLogFile> createFromLogFileName(const std::string& path);
    // Archives the record to the path (atomically). True on success.
    bool writeToFile(const std::string& path) const;
};

class NORVIA_API ZqCrashLogger {
public:
    ZqCrashLogger() = delete;

    // Installs the uncaught-exception handler (std::set_terminate), the alternate signal stack and the
    // handlers of SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV and SIGTRAP. Everything the handlers need
    // (paths, bundle texts, device texts) is taken here. Call again after changing the Documents
    // directory or the main bundle.
    static bool registerLogger();
    static bool registerHandlerForSignal(int signal);

    // Builds and writes the report of a signal (called by the signal handler; async-signal-safe).
    static void signalCallback(int signal, siginfo_t* info, void* uap);
    // Builds and writes the report of an uncaught exception (called by the terminate handler).
    static void exceptionCallback(std::exception_ptr exception);

    // Symbol lines of the frames 1 up to min(size - 1, 19) of the addresses.
    static std::vector<std::string> getCallStackStringArray(void* const* addresses, int size);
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

class NORVIA_API ZqCrashReporter {
public:
    ZqCrashReporter() = delete;

    // Uploads every crash record stored in the log folder, one operation per file on a new operation
    // queue, and returns at once. A record answered with HTTP 200 is deleted; anything else keeps it.
    static void reportLogs();

    // The crash report server's base URL: the override when one is set, else the SDK bundle's
    // "NorviaCrashReportBase". Absent when neither is available (nothing is then sent).
    static std::optional<std::string> reportBase();
    // Overrides the base URL (a host or a test); absent restores the bundle's setting.
    static void setReportBase(std::optional<std::string> base);
};

namespace base64 {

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

}  // namespace base64

}  // namespace norvia
