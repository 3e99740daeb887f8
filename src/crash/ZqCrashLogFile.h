// The record of one crash, as the crash handlers store it and the upload reads it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvia {

// Archiving (writeToFile / createFromLogFileName) keeps eight fields: type, address (low 32 bits,
// unsigned), code (low 32 bits, signed), callStack, appVersion, info, buildVersion and reason.
// Archives written before reason was kept read back without it.
class ZqCrashLogFile {
public:
    int type = 0;                // 2 for a signal, 1 for an exception
    std::uintptr_t address = 0;  // signal: fault address; exception: first return address (32 bits)
    std::intptr_t code = 0;      // signal: the signal's code; exception: 0
    std::optional<std::vector<std::string>> callStack;
    std::optional<std::string> appVersion;
    std::optional<std::string> info;  // signal only: the signal information text
    std::optional<std::string> buildVersion;
    std::optional<std::string> name;
    std::optional<int> codee;
    std::optional<std::string> reason;  // exception only: what() of the exception
    std::optional<std::string> time;
    std::optional<std::string> osVersion;
    std::optional<std::string> deviceModel;
    std::optional<std::string> className;
    std::optional<std::string> method;
    std::optional<std::string> lineNumber;
    std::optional<std::string> stackTrace;
    std::map<std::string, std::string> extra;

    // The archive of the kept fields.
    std::string encode() const;
    // A record from an archive; absent when the bytes are not one.
    static std::optional<ZqCrashLogFile> decode(const std::string& bytes);

    // The record stored in the file, absent when the path is not a regular file (a folder, a link, a
    // pipe: none is opened in a way that could block) or does not hold a record archive.
    static std::shared_ptr<ZqCrashLogFile> createFromLogFileName(const std::string& path);
    // Archives the record to the path (atomically). True on success.
    bool writeToFile(const std::string& path) const;
};

}  // namespace norvia
