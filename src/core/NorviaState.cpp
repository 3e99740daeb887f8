// The core's process-wide state. Every static lives for the process; each concern has its own
// atomic or mutex, and no lock is held while anything outside this file runs (values are copied out
// and old values are released after the lock is dropped).
#include "core/NorviaState.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "core/Analytics.h"
#include "core/NorviaRequest.h"
#include "core/Storage.h"
#include "core/Track.h"
#include "settings/Settings.h"
#include "util/Guarded.h"

namespace norvia {

namespace {

// Function-local statics: created on first use, thread-safe, alive for the process.
Guarded<std::weak_ptr<NorviaVaaskDelegate>>& delegateSlot() {
    // Allocated with new and never deleted, so no destructor runs at process exit and a thread
    // still working then can go on using the slot. The other slots and the UTM cache follow the
    // same pattern.
    static auto* slot = new Guarded<std::weak_ptr<NorviaVaaskDelegate>>();
    return *slot;
}
Guarded<std::shared_ptr<NorviaConfig>>& configSlot() {
    static auto* slot = new Guarded<std::shared_ptr<NorviaConfig>>();
    return *slot;
}
Guarded<std::shared_ptr<SessionHelper>>& sessionHelperSlot() {
    static auto* slot = new Guarded<std::shared_ptr<SessionHelper>>();
    return *slot;
}

// Null until storageManager() fills it, and null again after resetForTesting().
Guarded<std::shared_ptr<StorageManager>>& storageSlot() {
    static auto* slot = new Guarded<std::shared_ptr<StorageManager>>();
    return *slot;
}

// The UTM dictionary is read from storage once; until then the slot is empty.
struct UtmCache {
    std::mutex m;
    // Empty means not loaded yet. A loaded dictionary without entries still counts as loaded, so a
    // missing stored value does not cause another read.
    std::optional<StringMap> dict;
};
UtmCache& utmCache() {
    static auto* cache = new UtmCache();
    return *cache;
}

std::atomic<bool> gInitialized{false};
std::atomic<bool> gShouldPresentCustomPromt{false};

}  // namespace

// ---- delegate --------------------------------------------------------------------------------

std::shared_ptr<NorviaVaaskDelegate> NorviaState::norviaDelegate() { return delegateSlot().get().lock(); }

// Storing the delegate does not keep it alive. Once its last owner lets go, or after null is set,
// norviaDelegate() returns null, so callers must check the result.
void NorviaState::setNorviaDelegate(const std::shared_ptr<NorviaVaaskDelegate>& delegate) {
    delegateSlot().set(std::weak_ptr<NorviaVaaskDelegate>(delegate));
}

// ---- configuration and flags -----------------------------------------------------------------

std::shared_ptr<NorviaConfig> NorviaState::config() { return configSlot().get(); }
void NorviaState::setConfig(std::shared_ptr<NorviaConfig> config) { configSlot().set(std::move(config)); }

bool NorviaState::initialized() { return gInitialized.load(std::memory_order_acquire); }
// The release store pairs with the acquire load in initialized(): a thread that reads true also
// sees what the storing thread wrote before this call. Set up shared state first and raise the
// flag last.
void NorviaState::setInitialized(bool value) { gInitialized.store(value, std::memory_order_release); }

bool NorviaState::shouldPresentCustomPromt() { return gShouldPresentCustomPromt.load(std::memory_order_acquire); }
void NorviaState::setShouldPresentCustomPromt(bool value) {
    gShouldPresentCustomPromt.store(value, std::memory_order_release);
}

// ---- shared objects ----------------------------------------------------------------------------

std::shared_ptr<StorageManager> NorviaState::storageManager() {
    std::shared_ptr<StorageManager> manager;
    // The null check, the creation and the copy happen in one update(), so two threads making the
    // first call get the same StorageManager.
    storageSlot().update([&manager](std::shared_ptr<StorageManager>& slot) {
        if (!slot) slot = std::make_shared<StorageManager>();
        manager = slot;
    });
    return manager;
}

std::shared_ptr<platform::Bundle> NorviaState::bundle() { return settings::sdkBundle(); }

std::shared_ptr<NorviaRequest> NorviaState::norviaRequest() {
    // Built once and kept outside the resettable slots, so resetForTesting() leaves the same
    // client in place.
    static const auto* shared = new std::shared_ptr<NorviaRequest>(std::make_shared<NorviaRequest>());
    return *shared;
}

std::map<std::string, std::string> NorviaState::utm() {
    // The storage handle is fetched before cache.m is taken, so the storage slot's lock is never
    // acquired while the UTM lock is held. Keep this order.
    auto storage = storageManager();
    auto& cache = utmCache();
    std::lock_guard<std::mutex> lk(cache.m);
    // Loading under the lock lets concurrent first callers share one read. A missing stored value
    // becomes an empty dictionary.
    if (!cache.dict) cache.dict = storage->getArayOfStringDictsFromStorage(StorageKey::nv_utm).value_or(StringMap{});
    return *cache.dict;
}

// Changes only the cached copy; writing the result to storage is left to the caller. fn must not
// call utm() or updateUtm(), because cache.m is already held and is not recursive.
void NorviaState::updateUtm(const std::function<void(std::map<std::string, std::string>&)>& fn) {
    auto storage = storageManager();
    auto& cache = utmCache();
    std::lock_guard<std::mutex> lk(cache.m);
    // Loaded before fn runs, so that fn edits the stored entries and does not start from an empty
    // dictionary that would then hide them.
    if (!cache.dict) cache.dict = storage->getArayOfStringDictsFromStorage(StorageKey::nv_utm).value_or(StringMap{});
    fn(*cache.dict);
}

// ---- the session helper ---------------------------------------------------------------------

std::shared_ptr<SessionHelper> NorviaState::sessionHelper() { return sessionHelperSlot().get(); }
void NorviaState::setSessionHelper(std::shared_ptr<SessionHelper> helper) {
    sessionHelperSlot().set(std::move(helper));
}

// ---- tests ---------------------------------------------------------------------------------------

void NorviaState::resetForTesting() {
    delegateSlot().set({});
    configSlot().set({});
    sessionHelperSlot().set({});
    storageSlot().set({});
    {
        // With the cache emptied as well as the storage slot, the next utm() reads "nv_utm" again
        // through a new StorageManager.
        std::lock_guard<std::mutex> lk(utmCache().m);
        utmCache().dict.reset();
    }
    gInitialized.store(false);
    gShouldPresentCustomPromt.store(false);
    NorviaTrack::resetForTesting();
    NorviaAnalytics::resetForTesting();
}

}  // namespace norvia
