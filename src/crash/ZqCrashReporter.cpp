// Where crash records are sent, and the start of their upload (crash/CrashUpload.cpp).
#include "NorviaVaask/ZqCrashReporter.h"

#include <mutex>
#include <utility>

#include "crash/CrashUpload.h"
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

}  // namespace norvia
