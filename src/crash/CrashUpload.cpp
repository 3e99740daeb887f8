// The upload of stored crash records: the request of one record and the pass over the log folder.
#include "crash/CrashUpload.h"

#include <string_view>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/URL.h"
#include "NorviaVaask/ZqCrashLogger.h"
#include "NorviaVaask/ZqCrashReporter.h"
#include "crash/ZqCrashReportOperation.h"
#include "util/Base64.h"

namespace norvia::crash {
namespace {

// A base URL is usable when it is http(s) with a host and neither query nor fragment.
std::optional<std::string> usableBase(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto url = platform::URL::make(base);
    if (!url || !url->isHTTP() || url->host().empty() || url->hasQuery() || !url->fragment().empty() ||
        base.find('#') != std::string::npos)
        return std::nullopt;
    return base;
}

std::string stackText(const ZqCrashLogFile& record) {
    std::string stack = "type:" + std::to_string(record.type) + "\n" + record.info.value_or("");
    if (record.reason) {
        if (record.info && !record.info->empty()) stack += "\n";
        stack += "reason:" + *record.reason;
    }
    stack += "\n";
    if (record.callStack) {
        for (size_t k = 0; k < record.callStack->size(); ++k) {
            if (k) stack += "\n";
            stack += (*record.callStack)[k];
        }
    }
    return stack;
}

}  // namespace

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

    // libcurl sends a POST body as application/x-www-form-urlencoded, and a form reader turns "+" into
    // a space and "%2F" into "/": the Base64 value is form-encoded so that it reads back exactly.
    platform::URLRequest request(*url);
    request.httpMethod = "POST";
    const std::string encoded = base64::base64StringWithData(stackText(*record)).value_or("");
    request.httpBody = "stack=" + platform::percentEncodeQueryValue(encoded);
    return request;
}

std::shared_ptr<platform::OperationQueue> startCrashUploads() {
    const std::string folder = ZqCrashLogger::getLogPath();
    const auto entries = platform::FileManager::defaultManager().enumerateDirectory(folder);
    auto queue = platform::OperationQueue::make();
    for (const auto& entry : entries) {
        auto operation = ZqCrashReportOperation::initWithFileName(folder + "/" + entry);
        if (!operation) continue;
        operation->setQueue(queue);
        queue->addOperation(operation);
        platform::console::print(entry);
    }
    return queue;
}

}  // namespace norvia::crash
