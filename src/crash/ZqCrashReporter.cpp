// The upload of stored crash records to the crash report server.
#include "NorviaVaask/ZqCrashReporter.h"

#include <mutex>
#include <utility>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaVaask/ZqCrashLogger.h"
#include "crash/CrashUpload.h"
#include "crash/ZqCrashReportOperation.h"
#include "settings/Settings.h"

namespace norvia {
namespace {

std::mutex g_baseMutex;
std::optional<std::string> g_baseOverride;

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

}  // namespace crash
}  // namespace norvia
