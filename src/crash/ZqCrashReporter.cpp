// The upload of stored crash records to the crash report server.
#include <string_view>
#include <utility>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/URL.h"
#include "crash/CrashUpload.h"
#include "settings/Settings.h"

#ifndef NORVIA_SDK_BUNDLE_ID
#error "NORVIA_SDK_BUNDLE_ID must name the SDK's own bundle"
#endif

namespace norvia {
namespace {

std::mutex g_baseMutex;
std::optional<std::string> g_baseOverride;

// A base URL is usable when it is http(s) with a host and neither query nor fragment.
std::optional<std::string> usableBase(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto url = platform::URL::make(base);
    if (!url || !url->isHTTP() || url->host().empty() || url->hasQuery() || !url->fragment().empty() ||
        base.find('#') != std::string::npos)
        return std::nullopt;
    return base;
}

}  // namespace

std::optional<std::string> ZqCrashReporter::reportBase() {
    {
        std::lock_guard<std::mutex> lock(g_baseMutex);
        if (g_baseOverride) return g_baseOverride;
    }
    return setting(Setting::CrashReportBase);
}

void ZqCrashReporter::setReportBase(std::optional<std::string> base) {
    std::lock_guard<std::mutex> lock(g_baseMutex);
    g_baseOverride = std::move(base);
}

void ZqCrashReporter::reportLogs() { crash::startCrashUploads(); }

namespace crash {

std::shared_ptr<ZqCrashReportOperation> ZqCrashReportOperation::initWithFileName(const std::string& path) {
    if (path.empty()) return nullptr;
    return std::make_shared<ZqCrashReportOperation>(path);
}

std::shared_ptr<OperationQueue> ZqCrashReportOperation::queue() const {
    std::lock_guard<std::mutex> lock(m_);
    return queue_;
}

void ZqCrashReportOperation::setQueue(std::shared_ptr<OperationQueue> queue) {
    std::shared_ptr<OperationQueue> previous;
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
        if (result.response && result.response->statusCode() == 200)
            platform::FileManager::defaultManager().removeItem(fileName_);
    }
    setQueue(nullptr);
}

std::optional<platform::URLRequest> requestWithZqCrashLogFile(const ZqCrashLogFile* record) {
    if (!record) return std::nullopt;
    const auto base = ZqCrashReporter::reportBase();
    if (!base) return std::nullopt;
    const auto usable = usableBase(*base);
    if (!usable) return std::nullopt;

    const std::string query = "post.php?ver=" + platform::percentEncodeQueryValue(record->appVersion.value_or("")) +
                              "&addr=" + std::to_string(static_cast<uint32_t>(record->address)) +
                              "&code=" + std::to_string(static_cast<uint32_t>(record->code));
    auto url = platform::URL::make(*usable + "/" + query);
    if (!url) return std::nullopt;

    std::string stack = "type:" + std::to_string(record->type) + "\n" + record->info.value_or("") + "\n";
    if (record->callStack) {
        for (size_t k = 0; k < record->callStack->size(); ++k) {
            if (k) stack += "\n";
            stack += (*record->callStack)[k];
        }
    }

    platform::URLRequest request(*url);
    request.httpMethod = "POST";
    request.httpBody = "stack=" + base64::base64StringWithData(stack).value_or("");
    return request;
}

std::shared_ptr<OperationQueue> startCrashUploads() {
    const std::string folder = ZqCrashLogger::getLogPath();
    const auto entries = platform::FileManager::defaultManager().enumerateDirectory(folder);
    auto queue = OperationQueue::make();
    for (const auto& entry : entries) {
        auto operation = ZqCrashReportOperation::initWithFileName(folder + "/" + entry);
        if (!operation) continue;
        operation->setQueue(queue);
        queue->addOperation(operation);
        platform::console::print(entry);
    }
    return queue;
}

}  // namespace crash
}  // namespace norvia
