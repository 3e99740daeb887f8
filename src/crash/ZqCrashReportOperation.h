// The upload of one stored crash record.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "NorviaPlatform/OperationQueue.h"

namespace norvia::crash {

// Uploads one stored record and deletes its file when the server answers HTTP 200.
class ZqCrashReportOperation : public platform::Operation {
public:
    // Absent for an empty path.
    static std::shared_ptr<ZqCrashReportOperation> initWithFileName(const std::string& path);
    explicit ZqCrashReportOperation(std::string path) : fileName_(std::move(path)) {}

    void main() override;

    // The queue that runs the operation; held until the operation ends.
    std::shared_ptr<platform::OperationQueue> queue() const;
    void setQueue(std::shared_ptr<platform::OperationQueue> queue);

private:
    const std::string fileName_;
    mutable std::mutex m_;
    std::shared_ptr<platform::OperationQueue> queue_;
};

}  // namespace norvia::crash
