// The upload of stored crash records.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "NorviaPlatform/URLSession.h"
#include "NorviaVaask/ZqCrash.h"
#include "crash/OperationQueue.h"

namespace norvia::crash {

// Uploads one stored record and deletes its file when the server answers HTTP 200.
class ZqCrashReportOperation : public Operation {
public:
    // Absent for an empty path.
    static std::shared_ptr<ZqCrashReportOperation> initWithFileName(const std::string& path);
    explicit ZqCrashReportOperation(std::string path) : fileName_(std::move(path)) {}

    void main() override;

    // The queue that runs the operation; held until the operation ends.
    std::shared_ptr<OperationQueue> queue() const;
    void setQueue(std::shared_ptr<OperationQueue> queue);

private:
    const std::string fileName_;
    mutable std::mutex m_;
    std::shared_ptr<OperationQueue> queue_;
};

// The upload request of a record: POST <base>/post.php?ver=..&addr=..&code=.. with the body
// "stack=" + Base64 of the stack text. Absent without a record or a usable base URL.
std::optional<platform::URLRequest> requestWithZqCrashLogFile(const ZqCrashLogFile* record);

// What ZqCrashReporter::reportLogs() does; returns the queue that runs the uploads.
std::shared_ptr<OperationQueue> startCrashUploads();

}  // namespace norvia::crash
