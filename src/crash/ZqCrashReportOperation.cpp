/*
 * Carries one stored crash record from disk to the server in a single blocking run: main() loads
 * the record, has a request built from it, sends it and waits for the answer. The queue pointer is
 * the only state that changes, and m_ guards it.
 */
#include "crash/ZqCrashReportOperation.h"

#include <utility>

#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/URLSession.h"
#include "crash/CrashUpload.h"
#include "crash/ZqCrashLogFile.h"

namespace norvia::crash {

std::shared_ptr<ZqCrashReportOperation> ZqCrashReportOperation::initWithFileName(const std::string& path) {
    if (path.empty()) return nullptr;
    return std::make_shared<ZqCrashReportOperation>(path);
}

std::shared_ptr<platform::OperationQueue> ZqCrashReportOperation::queue() const {
    std::lock_guard<std::mutex> lock(m_);
    return queue_;
}

void ZqCrashReportOperation::setQueue(std::shared_ptr<platform::OperationQueue> queue) {
    // Otherwise the last reference could run the queue's destructor while m_ is held.
    std::shared_ptr<platform::OperationQueue> previous;  // released outside the lock
    {
        std::lock_guard<std::mutex> lock(m_);
        previous = std::exchange(queue_, std::move(queue));
    }
}

void ZqCrashReportOperation::main() {
    const auto record = ZqCrashLogFile::createFromLogFileName(fileName_);
    const auto request = requestWithZqCrashLogFile(record.get());
    if (request) {
        const platform::SynchronousResult result = platform::sendSynchronousRequest(*request);
        // Any other outcome leaves the file in place, so the record is not lost.
        if (result.response && result.response->statusCode() == 200)
            platform::FileManager::defaultManager().removeItem(fileName_);
    }
    // Reached with or without a request.
    setQueue(nullptr);
}

}  // namespace norvia::crash
