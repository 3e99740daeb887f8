// The demo host: starts the SDK the way an app does and prints what the SDK keeps.
//
// It keeps its app-group container under a folder of its own ($NORVIA_CONTAINER_ROOT, else
// <temporary directory>/norvia-demo/AppGroups), so repeated runs show the session counters growing.
// It needs no network.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/ProcessInfo.h"
#include "NorviaVaask/NorviaVaask.h"

using namespace norvia;
using platform::Bundle;
using platform::FileManager;

namespace {

class DemoDelegate : public NorviaVaaskDelegate {
public:
    void norviaInited(bool success) override {
        std::cout << "[delegate] device registration " << (success ? "succeeded" : "failed") << "\n";
    }
    void notificationTokenChanged(const std::string& token) override {
        std::cout << "[delegate] new device token " << token << "\n";
    }
};

std::string show(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "(not stored)"; }
std::string show(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "(not stored)"; }
std::string show(const std::optional<std::string>& v) { return v ? *v : "(not stored)"; }

std::optional<bool> storedBool(const StorageManager& storage, StorageKey key) {
    if (!storage.defaultStorage()) return std::nullopt;
    auto value = storage.defaultStorage()->object(rawValue(key));
    return value ? value->boolValue() : std::nullopt;
}

void setUpContainer() {
    auto& files = FileManager::defaultManager();
    std::string root = platform::ProcessInfo::processInfo().environment("NORVIA_CONTAINER_ROOT").value_or("");
    if (root.empty()) root = files.temporaryDirectory() + "/norvia-demo/AppGroups";
    files.createDirectory(root, true, nullptr, 0700);
    files.setContainerRoot(root);
    std::cout << "App-group container root: " << root << "\n";
}

}  // namespace

int main() {
    setUpContainer();

    auto mainBundle = Bundle::main();
    std::cout << "Host app: " << mainBundle->bundleIdentifier().value_or("(no identifier)") << " "
              << mainBundle->stringForInfoKey("CFBundleShortVersionString").value_or("?") << "\n";
    std::cout << "Shared suite: " << StorageManager::suiteName() << "\n";

    auto delegate = std::make_shared<DemoDelegate>();
    NorviaVaask::setNorviaDelegate(delegate);  // held weakly: the demo keeps it alive

    // 1. The configuration: no key passed, so the builder takes "NorviaVaaskApiKey" from Info.plist.
    std::cout << "\n== Building the configuration (push on, analytics on, beacons off, daily reminder)\n";
    auto config = NorviaBuilder().push().analytics(true).beacon(false).scheduleNotifications(24 * 3600).build();
    std::cout << "API key: " << config->apiKey() << "\n";
    std::cout << "Ads (tavo): " << (config->tavo() ? "on" : "off") << ", scheduler: "
              << (config->schedule() ? "on" : "off") << "\n";

    StorageManager storage;
    std::cout << "Persisted switches:\n";
    for (StorageKey key : {StorageKey::nv_crash, StorageKey::nv_analytics, StorageKey::nv_push, StorageKey::nv_geofence,
                           StorageKey::nv_beacon, StorageKey::nv_custom, StorageKey::nv_location}) {
        std::cout << "  " << rawValue(key) << " = " << show(storedBool(storage, key)) << "\n";
    }
    auto interval = storage.getScheduledTime();
    std::cout << "  nv_sch_int = " << (interval ? std::to_string(*interval) : "(not stored)") << "\n";

    // 2. Start-up.
    std::cout << "\n== NorviaVaask::initialize\n";
    NorviaVaask::initialize(config);
    std::cout << "Session counters:\n";
    std::cout << "  nv_session_num = " << show(storage.getIntFromStorage(StorageKey::nv_session_num)) << "\n";
    std::cout << "  nv_session_id = " << show(storage.getStringFromStorage(StorageKey::nv_session_id)) << "\n";
    std::cout << "  nv_visitedPCount = " << show(storage.getIntFromStorage(StorageKey::nv_visitedPCount)) << "\n";
    std::cout << "  nv_uniq_session_id = " << show(storage.getStringFromStorage(StorageKey::nv_uniq_session_id)) << "\n";
    std::cout << "  nv_uniq_session_first_time = "
              << show(storage.getStringFromStorage(StorageKey::nv_uniq_session_first_time)) << "\n";
    std::cout << "Endpoints:\n";
    for (StorageKey key : {StorageKey::nv_activity_url, StorageKey::nv_user_url, StorageKey::nv_crash_url,
                           StorageKey::nv_config_url}) {
        std::cout << "  " << rawValue(key) << " = " << show(storage.getStringFromStorage(key)) << "\n";
    }
    std::cout << "Initialised: " << (NorviaVaask::initialized() ? "yes" : "not yet (waits for the remote configuration)")
              << "\n";

    // 3. The device.
    std::cout << "\n== Device\n";
    std::cout << "Machine identifier: " << modelName() << "\n";
    std::cout << "Model: " << Device().getDeviceModel() << "\n";

    // Let anything the SDK queued on the main queue run before leaving.
    platform::dispatch::RunLoop::main().drain();
    std::cout << "\nDemo finished.\n";
    return 0;
}
