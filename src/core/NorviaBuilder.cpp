// The builder and the configuration it makes. Creating a configuration persists its switches in the
// shared suite at once; the scheduler, ad and consent flags stay in the object.
#include "NorviaVaask/NorviaBuilder.h"

#include <mutex>
#include <set>
#include <utility>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/Unicode.h"
#include "core/HostInfo.h"
#include "core/NorviaConfigImpl.h"
#include "core/ScheduledReminder.h"
#include "core/Storage.h"

namespace norvia {

// ---- NorviaConfig ------------------------------------------------------------------------------

namespace {

// Analytics is a plain bool, so it reaches persist() as a present value and is written every time;
// the other six are written only if the builder set them. A builder on which just crash() was
// called stores nv_crash = true and nv_analytics = true, and leaves the other five keys as they
// were.
void persistSwitches(StorageManager& storage, const NorviaBuilder::Switches& sw) {
    auto persist = [&storage](StorageKey key, std::optional<bool> value) {
        if (!value) return;  // an absent switch keeps what an earlier configuration stored
        storage.set(*value, key);
        storage.sync();
    };
    persist(StorageKey::nv_crash, sw.crash);
    persist(StorageKey::nv_analytics, sw.analytics);
    persist(StorageKey::nv_push, sw.push);
    persist(StorageKey::nv_geofence, sw.geofence);
    persist(StorageKey::nv_beacon, sw.beacon);
    persist(StorageKey::nv_custom, sw.custom);
    persist(StorageKey::nv_location, sw.location);
}

}  // namespace

// The body dereferences impl_ and its storeManager, so both must be set before the constructor
// runs; build() sees to that.
NorviaConfig::NorviaConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    persistSwitches(*impl_->storeManager, impl_->switches);
}

// Defined here, where Impl is a complete type, because unique_ptr needs the full type to delete
// it.
NorviaConfig::~NorviaConfig() = default;

bool NorviaConfig::schedule() const { return impl_->switches.schedulerEnabled; }
bool NorviaConfig::tavo() const { return impl_->switches.tavo; }
bool NorviaConfig::consent() const { return impl_->switches.consent; }
const std::string& NorviaConfig::apiKey() const { return impl_->switches.apiKey; }

// These accessors keep "never set" (nullopt) apart from an explicit false, while the plain getters
// below report both as false. Both groups read the object's own copy, not the suite, so
// disableServices() does not change what they return.
std::optional<bool> NorviaConfig::crashSwitch() const { return impl_->switches.crash; }
bool NorviaConfig::analyticsSwitch() const { return impl_->switches.analytics; }
std::optional<bool> NorviaConfig::pushSwitch() const { return impl_->switches.push; }
std::optional<bool> NorviaConfig::geofenceSwitch() const { return impl_->switches.geofence; }
std::optional<bool> NorviaConfig::beaconSwitch() const { return impl_->switches.beacon; }
std::optional<bool> NorviaConfig::customSwitch() const { return impl_->switches.custom; }
std::optional<bool> NorviaConfig::locationSwitch() const { return impl_->switches.location; }

bool NorviaConfig::crash() const { return impl_->switches.crash.value_or(false); }
bool NorviaConfig::analytics() const { return impl_->switches.analytics; }
bool NorviaConfig::push() const { return impl_->switches.push.value_or(false); }
bool NorviaConfig::geofence() const { return impl_->switches.geofence.value_or(false); }
bool NorviaConfig::beacon() const { return impl_->switches.beacon.value_or(false); }
bool NorviaConfig::custom() const { return impl_->switches.custom.value_or(false); }
bool NorviaConfig::location() const { return impl_->switches.location.value_or(false); }

// Writes false to the suite for all seven keys, even those this configuration never set, and
// leaves impl_->switches alone so that enableServices() still has values to write back.
void NorviaConfig::disableServices() const {
    auto& storage = *impl_->storeManager;
    for (StorageKey key : {StorageKey::nv_crash, StorageKey::nv_analytics, StorageKey::nv_push, StorageKey::nv_geofence,
                           StorageKey::nv_beacon, StorageKey::nv_custom, StorageKey::nv_location}) {
        storage.set(false, key);
        storage.sync();
    }
}

// Brings back only the switches this configuration holds. With just crash() set on the builder, a
// call after disableServices() returns nv_crash and nv_analytics to true; the other five are
// absent here and stay false in the suite.
void NorviaConfig::enableServices() const { persistSwitches(*impl_->storeManager, impl_->switches); }

// ---- NorviaBuilder -----------------------------------------------------------------------------

namespace {

std::string apiKeyFromInfoPlist() {
    auto mainBundle = platform::Bundle::main();
    if (!mainBundle) return {};
    return mainBundle->stringForInfoKey("NorviaVaaskApiKey").value_or(std::string{});
}

// What keeps the app's own bundle from naming the app, or nothing when its Info.plist has a
// CFBundleIdentifier string that is not empty. Without one every record says "Bundle error" and the
// app shares the suite "group..norviaVaask" with every other app set up so.
std::optional<std::string> hostBundleProblem(const platform::Bundle& bundle) {
    // The identifier is looked up first, so the file is read and parsed only to explain a failure.
    // The checks below run from the outermost cause inwards: no file, unreadable or malformed
    // content, then a missing or empty key.
    if (hostinfo::bundleIdentifier(bundle)) return std::nullopt;
    const std::string plist = bundle.bundlePath() + "/Info.plist";
    auto& files = platform::FileManager::defaultManager();
    bool isDirectory = false;
    // A directory named Info.plist passes fileExists(), hence the second test, which reports it as
    // a missing file.
    if (!files.fileExists(plist, &isDirectory) || isDirectory)
        return "no Info.plist in " + bundle.bundlePath() + " (the folder of the program, or the one set as its bundle)";
    auto bytes = files.contentsOfFile(plist);
    auto parsed = bytes ? platform::PlistValue::parse(*bytes) : std::nullopt;
    if (!parsed || !parsed->isDictionary()) return plist + " does not parse as a property-list dictionary";
    return plist + " has no CFBundleIdentifier string";
}

// Set-up mistakes of the host, one console line each, once per process for each bundle and mistake.
void reportSetUpMistakes(bool adsOn) {
    struct Reported {
        std::mutex m;
        std::set<std::string> lines;
    };
    // Allocated once and never deleted, so the set and its mutex stay usable even for a call made
    // while static objects are being destroyed at exit.
    static auto* reported = new Reported();
    // The full text of the line is the key. It contains the bundle's path, so the same mistake in
    // another bundle prints again while a repeated build() stays silent. The inner scope releases
    // the lock before printing, so the console call does not hold up other threads.
    auto once = [](const std::string& line) {
        {
            std::lock_guard<std::mutex> lk(reported->m);
            if (!reported->lines.insert(line).second) return;
        }
        platform::console::print(line);
    };
    auto bundle = platform::Bundle::main();
    if (auto problem = hostBundleProblem(*bundle))
        once("NorviaVaask: the app's bundle has no identifier: " + *problem +
             "; records carry \"Bundle error\" and the app group is \"group..norviaVaask\"");
    if (adsOn && !hostinfo::nonEmptyInfoString(*bundle, hostinfo::kPublisherIdKey))
        once(std::string("NorviaVaask: ads are on (tavo()) but the app's Info.plist (") + bundle->bundlePath() +
             "/Info.plist) has no " + hostinfo::kPublisherIdKey + " string, the publisher id: no ad will be requested");
}

}  // namespace

// The key is stored (as the UTM value "utm_ht") and sent (in the configuration file's path and in
// every record), so it is made well-formed UTF-8 without NUL once, here.
NorviaBuilder::NorviaBuilder(std::optional<std::string> apiKey) : switches_(std::make_unique<Switches>()) {
    // Only an absent argument falls back to Info.plist; an empty string passed by the caller is
    // kept as the key. With neither source the key is empty and building still goes on.
    switches_->apiKey = platform::toValidUTF8(apiKey ? *apiKey : apiKeyFromInfoPlist(), /*replaceNul=*/true);
}

NorviaBuilder::~NorviaBuilder() = default;

// Copies the switches themselves, not the pointer, so changing one builder afterwards does not
// affect the other.
NorviaBuilder::NorviaBuilder(const NorviaBuilder& other) : switches_(std::make_unique<Switches>(*other.switches_)) {}

NorviaBuilder& NorviaBuilder::operator=(const NorviaBuilder& other) {
    *switches_ = *other.switches_;
    return *this;
}

const std::string& NorviaBuilder::apiKey() const { return switches_->apiKey; }

bool NorviaBuilder::schedulerEnabled() const { return switches_->schedulerEnabled; }

NorviaBuilder& NorviaBuilder::crash() {
    switches_->crash = true;
    return *this;
}

NorviaBuilder& NorviaBuilder::tavo() {
    switches_->tavo = true;
    return *this;
}

NorviaBuilder& NorviaBuilder::push() {
    switches_->push = true;
    return *this;
}

NorviaBuilder& NorviaBuilder::custom() {
    switches_->custom = true;
    return *this;
}

NorviaBuilder& NorviaBuilder::customNotificationHandling() { return custom(); }

NorviaBuilder& NorviaBuilder::analytics(bool enabled) {
    switches_->analytics = enabled;
    return *this;
}

NorviaBuilder& NorviaBuilder::geofence(bool enabled) {
    switches_->geofence = enabled;
    return *this;
}

NorviaBuilder& NorviaBuilder::beacon(bool enabled) {
    switches_->beacon = enabled;
    return *this;
}

NorviaBuilder& NorviaBuilder::locationTracking(bool enabled) {
    switches_->location = enabled;
    return *this;
}

// Unlike the other setters, this one writes to the suite at once: the interval is stored even if
// build() is never called. Only the flag waits in the builder, where build() reads it to decide
// whether to keep a scheduled reminder. The interval is stored as given, without a range check.
NorviaBuilder& NorviaBuilder::scheduleNotifications(double interval) {
    switches_->schedulerEnabled = true;
    StorageManager storage;
    storage.set(interval, StorageKey::nv_sch_int);
    storage.sync();
    return *this;
}

// Sets an explicit false rather than clearing the switch: an unset one would let a true stored by
// an earlier configuration survive the next build().
NorviaBuilder& NorviaBuilder::disablePushFromConfig() {
    switches_->push = false;
    return *this;
}

NorviaBuilder& NorviaBuilder::disableAnalitycsFromConfig() {
    switches_->analytics = false;
    return *this;
}

// Each of the seven becomes a present false, so build() overwrites whatever the suite held for
// them. The API key and the scheduler, tavo and consent flags keep their values.
NorviaBuilder& NorviaBuilder::disableServices() {
    auto& sw = *switches_;
    sw.analytics = false;
    sw.crash = sw.push = sw.geofence = sw.beacon = sw.custom = sw.location = false;
    return *this;
}

std::shared_ptr<NorviaConfig> NorviaBuilder::build() {
    reportSetUpMistakes(switches_->tavo);
    // A reminder scheduled under an earlier configuration outlives it, so building without
    // scheduleNotifications() cancels it. The stored id shows whether there is one; without an id
    // nothing is cancelled.
    if (!switches_->schedulerEnabled && StorageManager().getScheduledId())
        ScheduledReminder::cancelScheduledNotifications();
    auto impl = std::make_unique<NorviaConfig::Impl>();
    impl->storeManager = std::make_shared<StorageManager>();
    // The switches are copied, so the builder can be changed and built again without altering
    // configurations already made. Each build() still writes to the same suite, where the latest
    // one wins for every switch it sets.
    impl->switches = *switches_;
    return std::shared_ptr<NorviaConfig>(new NorviaConfig(std::move(impl)));
}

}  // namespace norvia
