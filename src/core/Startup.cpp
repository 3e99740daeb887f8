// Start-up: initialize() and the steps it runs on the host's thread, and the completion that
// finishes start-up once the remote configuration has been fetched.
#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <string>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Runtime.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaVaask/NorviaVaaskFacade.h"
#include "NorviaVaask/Storage.h"
#include "core/NorviaRequest.h"
#include "core/ScreenViews.h"
#include "core/SessionHelper.h"

namespace norvia {

namespace {

namespace runtime = platform::runtime;
namespace ui = platform::ui;

constexpr const char* kViewDidAppear = "viewDidAppear:";
constexpr const char* kViewDidDisappear = "viewDidDisappear:";
constexpr const char* kAppearHook = "viewDidLoadSwizzlingMethod";
constexpr const char* kDisappearHook = "viewDidDissapearSwizzlingMethod";

std::atomic<std::uint64_t> gAppeared{0};
std::atomic<std::uint64_t> gDisappeared{0};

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

// The SDK's screen-view methods for the view-controller class. After the exchange each one runs as
// the platform's appearance method; calling its own selector reaches the platform's original.
runtime::IMP appearHook() {
    return runtime::IMP::make<ui::AppearanceSignature>([](ui::ViewController& controller, bool animated) {
        controller.perform(kAppearHook, animated);
        gAppeared.fetch_add(1, std::memory_order_relaxed);
        screenviews::onScreenAppeared(controller);
    });
}

runtime::IMP disappearHook() {
    return runtime::IMP::make<ui::AppearanceSignature>([](ui::ViewController& controller, bool animated) {
        controller.perform(kDisappearHook, animated);
        gDisappeared.fetch_add(1, std::memory_order_relaxed);
        screenviews::onScreenDisappeared(controller);
    });
}

// A base URL from the SDK bundle's settings, without a trailing '/'.
std::string settingsHost(const char* key, const char* fallback) {
    std::string host = fallback;
    if (auto sdkBundle = NorviaVaask::bundle()) {
        if (auto value = sdkBundle->stringForInfoKey(key); value && !value->empty()) host = *value;
    }
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host;
}

}  // namespace

std::uint64_t screenviews::appearedCount() { return gAppeared.load(std::memory_order_relaxed); }
std::uint64_t screenviews::disappearedCount() { return gDisappeared.load(std::memory_order_relaxed); }

// ---- initialize ----------------------------------------------------------------------------------

void NorviaVaask::initialize(std::shared_ptr<NorviaConfig> config) {
    if (!config) return;
    updateSession();
    hookScreenViews();
    setConfig(config);
    if (!storageManager()->getBool(StorageKey::nv_reg)) setDefaultDomains();
    if (config->apiKey().empty()) {
        platform::console::print(kMissingApiKeyBanner);
        return;
    }
    startRemoteConfiguration(config);
}

void NorviaVaask::updateSession() {
    auto storage = storageManager();
    const std::string digits = tenRandomDigits();
    storage->update<int64_t>(StorageKey::nv_session_num, [](std::optional<int64_t>& n) { n = n.value_or(0) + 1; });
    storage->set(std::to_string(wholeSecondsNow()), StorageKey::nv_session_id);
    storage->set(int64_t{0}, StorageKey::nv_visitedPCount);
    // The installation's id is made once, also when an extension starts at the same moment.
    std::string firstTime;
    storage->update<std::string>(StorageKey::nv_uniq_session_id, [&](std::optional<std::string>& id) {
        if (id) return;
        firstTime = std::to_string(wholeSecondsNow());
        id = firstTime + "." + digits;
    });
    if (!firstTime.empty()) storage->set(firstTime, StorageKey::nv_uniq_session_first_time);
}

void NorviaVaask::hookScreenViews() {
    // Once per process: a second exchange would swap the pairs back and silently end screen-view
    // tracking.
    static std::once_flag once;
    std::call_once(once, [] {
        runtime::Class cls = runtime::getClass(ui::ViewController::RuntimeClassName);
        if (!cls) return;
        runtime::class_addMethod(cls, kAppearHook, appearHook(), "v@:B");
        runtime::class_addMethod(cls, kDisappearHook, disappearHook(), "v@:B");
        auto exchange = [cls](const char* original, const char* hook) {
            runtime::Method a = runtime::class_getInstanceMethod(cls, original);
            runtime::Method b = runtime::class_getInstanceMethod(cls, hook);
            if (a && b) runtime::method_exchangeImplementations(a, b);
        };
        exchange(kViewDidAppear, kAppearHook);
        exchange(kViewDidDisappear, kDisappearHook);
    });
}

void NorviaVaask::setDefaultDomains() {
    const std::string tracking = settingsHost("NorviaTrackingHost", "https://tr.norvia.io");
    const std::string cdn = settingsHost("NorviaConfigHost", "https://cdn.norvia.io");
    const std::string activity = tracking + "/v2/activity?type=mobile";
    auto storage = storageManager();
    storage->set(activity, StorageKey::nv_activity_url);
    storage->set(tracking + "/v2/users?type=mobile", StorageKey::nv_user_url);
    storage->set(activity, StorageKey::nv_crash_url);
    storage->set(cdn + "/tag", StorageKey::nv_config_url);
}

// ---- remote configuration and the end of start-up ------------------------------------------------

void NorviaVaask::startRemoteConfiguration(const std::shared_ptr<NorviaConfig>& hostConfig) {
    // The fetch completes exactly once: on the shared URL session's callback queue, or at once on
    // this thread when no request can be made (no usable configuration base stored).
    norviaRequest()->getConfig(hostConfig->apiKey(), [hostConfig](std::shared_ptr<NorviaConfig> fetched) {
        finishStartUp(hostConfig, fetched);
    });
}

void NorviaVaask::finishStartUp(const std::shared_ptr<NorviaConfig>& hostConfig,
                                const std::shared_ptr<NorviaConfig>& fetched) {
    // The fetched configuration has already acted through the switches it persisted; the host's
    // configuration stays in force.
    (void)fetched;
    setConfig(hostConfig);
    setInitialized(true);

    const std::string& apiKey = hostConfig->apiKey();
    setUtm("ht", apiKey);
    auto helper = SessionHelper::make(3);
    setSessionHelper(helper);
    helper->registerListeners();
    installOpenActivity({{"utm_ht", apiKey}});

    const auto& storage = hostConfig->storeManager();
    if (storage->getBool(StorageKey::nv_push)) {
        if (storage->getBool(StorageKey::nv_beacon)) {
            // The beacon monitor belongs to the push subsystem; when it lands, it starts here:
            //   setNorviaBecon(<a new NorviaBeaconManager>);
            // Until then push with beacons on starts no monitor.
        }
    } else {
        platform::console::print("Notification service is not enabled");
    }
}

}  // namespace norvia
