// Start-up: initialize() and the steps it runs on the host's thread, and the completion that
// finishes start-up once the remote configuration has been fetched.
#include "facade/Startup.h"

#include <cmath>
#include <random>
#include <string>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIApplication.h"
#include "core/Analytics.h"
#include "core/NorviaConfigImpl.h"
#include "core/NorviaRequest.h"
#include "core/NorviaState.h"
#include "core/ScreenViews.h"
#include "core/SessionHelper.h"
#include "core/Storage.h"
#include "core/Track.h"
#include "push/BeaconManager.h"
#include "push/PushState.h"

namespace norvia {

namespace {

// Whole seconds since 1970 on the dispatch clock, fraction cut off.
long long wholeSecondsNow() { return static_cast<long long>(std::floor(platform::dispatch::clock().now())); }

// Ten characters, each drawn uniformly from "0123456789".
std::string tenRandomDigits() {
    static const char digits[] = "0123456789";
    std::random_device source;
    std::uniform_int_distribution<int> pick(0, 9);
    std::string out;
    out.reserve(10);
    for (int i = 0; i < 10; ++i) out.push_back(digits[pick(source)]);
    return out;
}

}  // namespace

// ---- initialize ----------------------------------------------------------------------------------

namespace {

// Start-up's steps that wait for the suite (never the host's thread).
std::shared_ptr<platform::dispatch::Queue> startupQueue() {
    static auto* queue =
        new std::shared_ptr<platform::dispatch::Queue>(platform::dispatch::Queue::makeSerial("com.norvia.startup"));
    return *queue;
}

}  // namespace

void NorviaStartup::initialize(std::shared_ptr<NorviaConfig> config) {
    if (!config) return;
    auto storage = NorviaState::storageManager();
    // The steps that read the suite and decide on it (is this a first launch, is the installation
    // registered) run here when the suite can be read, and the rest of start-up too when the suite
    // has taken the session's writes at once (as it does unless another process holds it).
    // Otherwise they run on the start-up queue once the suite can really be read, and the rest once
    // the session's writes (the installation's id among them) are stored: an unreadable suite is
    // never taken for an empty one, and nothing is sent before the installation's id is known.
    const bool readable = storage->isReadable();
    if (readable) updateSession();
    screenviews::hookScreenViews();
    NorviaState::setConfig(config);
    if (readable && storage->isCommitted()) {
        decideOnStoredState(config);
        return;
    }
    startupQueue()->async([config, sessionDone = readable] {
        auto storage = NorviaState::storageManager();
        if (!storage->waitUntilReadable()) return;  // never readable: said on the console
        if (!sessionDone) updateSession();
        storage->waitUntilCommitted();
        decideOnStoredState(config);
    });
}

void NorviaStartup::decideOnStoredState(const std::shared_ptr<NorviaConfig>& config) {
    if (!NorviaState::storageManager()->getBool(StorageKey::nv_reg)) NorviaAnalytics::setDefaultDomains();
    if (config->apiKey().empty()) {
        platform::console::print(kMissingApiKeyBanner);
        return;
    }
    startRemoteConfiguration(config);
}

void NorviaStartup::updateSession() {
    auto storage = NorviaState::storageManager();
    storage->update<int64_t>(StorageKey::nv_session_num, [](std::optional<int64_t>& n) { n = n.value_or(0) + 1; });
    storage->set(std::to_string(wholeSecondsNow()), StorageKey::nv_session_id);
    storage->set(int64_t{0}, StorageKey::nv_visitedPCount);
    // The installation's id is made once, also when an extension or another start makes one at the
    // same moment: the write that commits first makes it, and the others find it. It is never seen
    // before it is stored, so no process sees it change; the process that made it stores when.
    storage->change<std::string>(
        StorageKey::nv_uniq_session_id,
        [digits = tenRandomDigits()](std::optional<std::string>& id) {
            if (id) return;
            id = std::to_string(wholeSecondsNow()) + "." + digits;
        },
        [](const std::optional<std::string>& before, const std::optional<std::string>& after) {
            if (before || !after) return;
            NorviaState::storageManager()->set(after->substr(0, after->find('.')),
                                               StorageKey::nv_uniq_session_first_time);
        },
        /*visibleWhileKept=*/false);
}

void NorviaStartup::clearInstallationData() {
    platform::ui::Application::shared().unregisterForRemoteNotifications();
    auto storage = NorviaState::storageManager();
    storage->set(false, StorageKey::nv_reg);
    storage->sync();
}

// ---- remote configuration and the end of start-up ------------------------------------------------

void NorviaStartup::startRemoteConfiguration(const std::shared_ptr<NorviaConfig>& hostConfig) {
    // The fetch completes exactly once: on the shared URL session's callback queue, or at once on
    // this thread when no request can be made (no usable configuration base stored).
    NorviaState::norviaRequest()->getConfig(hostConfig->apiKey(), [hostConfig](std::shared_ptr<NorviaConfig> fetched) {
        finishStartUp(hostConfig, fetched);
    });
}

void NorviaStartup::finishStartUp(const std::shared_ptr<NorviaConfig>& hostConfig,
                                  const std::shared_ptr<NorviaConfig>& fetched) {
    // The fetched configuration has already acted through the switches it persisted; the host's
    // configuration stays in force.
    (void)fetched;
    NorviaState::setConfig(hostConfig);
    NorviaState::setInitialized(true);

    const std::string& apiKey = hostConfig->apiKey();
    NorviaTrack::setUtm("ht", apiKey);
    auto helper = SessionHelper::make(3);
    NorviaState::setSessionHelper(helper);
    helper->registerListeners();
    NorviaAnalytics::installOpenActivity({{"utm_ht", apiKey}});

    const auto& storage = storeManagerOf(*hostConfig);
    if (storage->getBool(StorageKey::nv_push)) {
        if (storage->getBool(StorageKey::nv_beacon)) {
            // A later start-up replaces the monitor; the one it replaces stops with its location manager.
            PushState::setBeaconMonitor(NorviaBeaconManager::make());
        }
    } else {
        platform::console::print("Notification service is not enabled");
    }
}

}  // namespace norvia
