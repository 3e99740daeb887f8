// The facade's process-wide state. Every static lives for the process; each concern has its own
// atomic or mutex, and no lock is held while anything outside this file runs (values are copied out
// and old values are released after the lock is dropped).
#include "NorviaVaask/NorviaVaaskFacade.h"

#include <mutex>
#include <utility>

#include "NorviaPlatform/UIApplication.h"
#include "core/FacadeInternal.h"

namespace norvia {

namespace {

// A value behind its own mutex.
template <typename T>
class Guarded {
public:
    // Without an argument the value starts as T{}: a null pointer, an empty text or an empty map,
    // which is how the slots below begin.
    explicit Guarded(T initial = T{}) : value_(std::move(initial)) {}

    // The copy is made while the lock is held. For a shared_ptr slot only the pointer is copied,
    // so the mutex protects the slot and not the object that caller and slot then share.
    T get() const {
        std::lock_guard<std::mutex> lk(m_);
        return value_;
    }
    void set(T value) {
        {
            std::lock_guard<std::mutex> lk(m_);
            // The swap moves the old value into the parameter, which outlives the inner block. If
            // the old value were destroyed under the lock, a destructor that used this same slot
            // would deadlock.
            std::swap(value_, value);
        }
        // The previous value is destroyed here, outside the lock.
    }
    // Makes a read and a write one step that no other thread can interrupt. fn runs with m_ held,
    // so it must not call get(), set() or update() on the same slot, and it should be short. If fn
    // throws, the lock is released but changes already made to the value stay.
    template <typename Fn>
    void update(Fn&& fn) {
        std::lock_guard<std::mutex> lk(m_);
        fn(value_);
    }

private:
    // Mutable so that the const get() can lock it.
    mutable std::mutex m_;
    T value_;
};

// Function-local statics: created on first use, thread-safe, alive for the process.
Guarded<std::weak_ptr<NorviaVaaskDelegate>>& delegateSlot() {
    // Never deleted, like the other slots here, so code that runs during process exit does not
    // meet a destroyed mutex or value. The weak_ptr leaves ownership of the delegate with the
    // host.
    static auto* slot = new Guarded<std::weak_ptr<NorviaVaaskDelegate>>();
    return *slot;
}
Guarded<std::shared_ptr<NorviaConfig>>& configSlot() {
    static auto* slot = new Guarded<std::shared_ptr<NorviaConfig>>();
    return *slot;
}
Guarded<std::map<std::string, double>>& beaconSpamSlot() {
    static auto* slot = new Guarded<std::map<std::string, double>>();
    return *slot;
}
Guarded<TrackCompletion>& extraClsrSlot() {
    static auto* slot = new Guarded<TrackCompletion>();
    return *slot;
}
Guarded<std::map<std::string, std::string>>& trackingSlot() {
    static auto* slot = new Guarded<std::map<std::string, std::string>>();
    return *slot;
}
Guarded<std::shared_ptr<NotificationObject>>& notificationObjectSlot() {
    static auto* slot = new Guarded<std::shared_ptr<NotificationObject>>();
    return *slot;
}
Guarded<std::string>& currentPageSlot() {
    static auto* slot = new Guarded<std::string>();
    return *slot;
}
Guarded<std::string>& referrerPageSlot() {
    static auto* slot = new Guarded<std::string>();
    return *slot;
}
Guarded<std::shared_ptr<NorviaBeaconManager>>& beaconManagerSlot() {
    static auto* slot = new Guarded<std::shared_ptr<NorviaBeaconManager>>();
    return *slot;
}
Guarded<std::shared_ptr<SessionHelper>>& sessionHelperSlot() {
    static auto* slot = new Guarded<std::shared_ptr<SessionHelper>>();
    return *slot;
}

// Filled by storageManager() on the first request rather than at load time.
Guarded<std::shared_ptr<StorageManager>>& storageSlot() {
    static auto* slot = new Guarded<std::shared_ptr<StorageManager>>();
    return *slot;
}

// The UTM dictionary is read from storage once; until then the slot is empty.
struct UtmCache {
    // Guards dict through the check, the load and any change, so the dictionary is never seen half
    // loaded.
    std::mutex m;
    // Three states matter: no value means not read yet, an empty map means read with nothing
    // found, and a filled map holds the entries. Only the first leads to a read.
    std::optional<StringMap> dict;
};
UtmCache& utmCache() {
    static auto* cache = new UtmCache();
    return *cache;
}

std::atomic<bool> gInitialized{false};
std::atomic<bool> gShouldPresentCustomPromt{false};
// The starting value 5 is repeated in facade::resetForTesting(); change both together.
std::atomic<int> gSendTrackCounter{5};

}  // namespace

// ---- delegate --------------------------------------------------------------------------------

std::shared_ptr<NorviaVaaskDelegate> NorviaVaask::norviaDelegate() { return delegateSlot().get().lock(); }

// Passing null clears the delegate, because a weak_ptr made from a null shared_ptr locks to null.
// The same result follows when the host releases its delegate, so null is a normal answer from
// norviaDelegate().
void NorviaVaask::setNorviaDelegate(const std::shared_ptr<NorviaVaaskDelegate>& delegate) {
    delegateSlot().set(std::weak_ptr<NorviaVaaskDelegate>(delegate));
}

// ---- configuration and flags -----------------------------------------------------------------

std::shared_ptr<NorviaConfig> NorviaVaask::config() { return configSlot().get(); }
void NorviaVaask::setConfig(std::shared_ptr<NorviaConfig> config) { configSlot().set(std::move(config)); }

// The acquire load matches the release store in setInitialized(). A caller that sees true also
// sees the writes the starting thread made before it set the flag, so the flag must be set after
// the state it announces.
bool NorviaVaask::initialized() { return gInitialized.load(std::memory_order_acquire); }
void NorviaVaask::setInitialized(bool value) { gInitialized.store(value, std::memory_order_release); }

// Hands out the atomic itself, not a copy, so a caller can decrement and test in one operation. A
// separate read and write could lose a count when two threads work at once.
std::atomic<int>& NorviaVaask::sendTrackCounter() { return gSendTrackCounter; }

bool NorviaVaask::shouldPresentCustomPromt() { return gShouldPresentCustomPromt.load(std::memory_order_acquire); }
void NorviaVaask::setShouldPresentCustomPromt(bool value) {
    gShouldPresentCustomPromt.store(value, std::memory_order_release);
}

// ---- shared objects ----------------------------------------------------------------------------

std::shared_ptr<StorageManager> NorviaVaask::storageManager() {
    std::shared_ptr<StorageManager> manager;
    // Check and creation share one lock, so exactly one StorageManager is made however many
    // threads arrive first. The copy taken inside keeps the object alive for the caller even if
    // the slot is emptied afterwards.
    storageSlot().update([&manager](std::shared_ptr<StorageManager>& slot) {
        if (!slot) slot = std::make_shared<StorageManager>();
        manager = slot;
    });
    return manager;
}

std::shared_ptr<platform::Bundle> NorviaVaask::bundle() {
    // The lookup runs once and its result is kept for the process, whatever it was. A later call
    // does not look again, and resetForTesting() does not change it.
    static const auto* sdkBundle =
        new std::shared_ptr<platform::Bundle>(platform::Bundle::withIdentifier(NORVIA_SDK_BUNDLE_ID));
    return *sdkBundle;
}

const std::string& NorviaVaask::contentExtNotif() {
    static const std::string* identifier = new std::string("nv_contentExt");
    return *identifier;
}

std::map<std::string, std::string> NorviaVaask::utm() {
    // Taken before the UTM lock so the two locks are never nested. Moving this line below the
    // lock_guard would create a lock order that other code would have to respect.
    auto storage = storageManager();
    auto& cache = utmCache();
    std::lock_guard<std::mutex> lk(cache.m);
    if (!cache.dict) cache.dict = storage->getArayOfStringDictsFromStorage(StorageKey::nv_utm).value_or(StringMap{});
    // The returned copy is built before lk is released, so a concurrent updateUtm() cannot change
    // the map while it is being copied.
    return *cache.dict;
}

// Edits the cached dictionary in place and does not write to storage; the caller has to store the
// change for it to outlast the process. Calling utm() from fn would lock cache.m twice on one
// thread.
void NorviaVaask::updateUtm(const std::function<void(std::map<std::string, std::string>&)>& fn) {
    auto storage = storageManager();
    auto& cache = utmCache();
    std::lock_guard<std::mutex> lk(cache.m);
    if (!cache.dict) cache.dict = storage->getArayOfStringDictsFromStorage(StorageKey::nv_utm).value_or(StringMap{});
    fn(*cache.dict);
}

// ---- tables and names ------------------------------------------------------------------------

std::map<std::string, double> NorviaVaask::beaconSpamDict() { return beaconSpamSlot().get(); }
// Replaces the whole table. Reading it with beaconSpamDict(), editing the copy and setting it back
// can drop an entry another thread added in between; use updateBeaconSpamDict() for such edits.
void NorviaVaask::setBeaconSpamDict(std::map<std::string, double> dict) { beaconSpamSlot().set(std::move(dict)); }
void NorviaVaask::updateBeaconSpamDict(const std::function<void(std::map<std::string, double>&)>& fn) {
    // fn runs under the table's lock and must not call the beacon table's other accessors. An
    // empty fn throws std::bad_function_call.
    beaconSpamSlot().update(fn);
}

// Returns a copy, so the caller uses the completion after the lock has been released and the
// completion may itself call setExtraClsr().
TrackCompletion NorviaVaask::extraClsr() { return extraClsrSlot().get(); }
void NorviaVaask::setExtraClsr(TrackCompletion completion) { extraClsrSlot().set(std::move(completion)); }

std::map<std::string, std::string> NorviaVaask::trackingDict() { return trackingSlot().get(); }
void NorviaVaask::setTrackingDict(std::map<std::string, std::string> dict) { trackingSlot().set(std::move(dict)); }
// Adds or removes single entries without losing another thread's change, which trackingDict()
// followed by setTrackingDict() could do.
void NorviaVaask::updateTrackingDict(const std::function<void(std::map<std::string, std::string>&)>& fn) {
    trackingSlot().update(fn);
}

std::shared_ptr<NotificationObject> NorviaVaask::notificationObject() { return notificationObjectSlot().get(); }
void NorviaVaask::setNotificationObject(std::shared_ptr<NotificationObject> object) {
    notificationObjectSlot().set(std::move(object));
}

std::string NorviaVaask::currentPage() { return currentPageSlot().get(); }
// The current page and the referrer have separate locks, so a reader that fetches both may get
// values from two different moments.
void NorviaVaask::setCurrentPage(std::string page) { currentPageSlot().set(std::move(page)); }
std::string NorviaVaask::referrerPage() { return referrerPageSlot().get(); }
void NorviaVaask::setReferrerPage(std::string page) { referrerPageSlot().set(std::move(page)); }

std::shared_ptr<NorviaBeaconManager> NorviaVaask::norviaBecon() { return beaconManagerSlot().get(); }
void NorviaVaask::setNorviaBecon(std::shared_ptr<NorviaBeaconManager> manager) {
    beaconManagerSlot().set(std::move(manager));
}

std::shared_ptr<SessionHelper> NorviaVaask::sessionHelper() { return sessionHelperSlot().get(); }
void NorviaVaask::setSessionHelper(std::shared_ptr<SessionHelper> helper) { sessionHelperSlot().set(std::move(helper)); }

// ---- small public calls ------------------------------------------------------------------------

void NorviaVaask::clearInstallationData() {
    platform::ui::Application::shared().unregisterForRemoteNotifications();
    auto storage = storageManager();
    // Of the stored values, only the "nv_reg" flag is changed here; the configuration, the UTM
    // dictionary and the initialised flag keep their values. sync() follows the write so that it
    // covers the new flag.
    storage->set(false, StorageKey::nv_reg);
    storage->sync();
}

void NorviaVaask::updateScheduler() {
    if (!storageManager()->getScheduledTime()) return;
    cancelScheduledNotifications();
    // The repeating reminder is created here, with the stored interval, once reminder creation is
    // part of the SDK: createScheduledNotification(*interval).
}

void NorviaVaask::registerGeoLocations(const std::vector<nlohmann::json>& locations) { (void)locations; }
void NorviaVaask::sendLocationEnter(const std::any& region) { (void)region; }
void NorviaVaask::sendLocationLeft(const std::any& region) { (void)region; }

// ---- tests ---------------------------------------------------------------------------------------

void facade::resetForTesting() {
    // Each set({}) drops only the slot's own reference. An object that another holder still shares
    // lives on until that holder releases it.
    delegateSlot().set({});
    configSlot().set({});
    beaconSpamSlot().set({});
    extraClsrSlot().set({});
    trackingSlot().set({});
    notificationObjectSlot().set({});
    currentPageSlot().set({});
    referrerPageSlot().set({});
    beaconManagerSlot().set({});
    sessionHelperSlot().set({});
    storageSlot().set({});
    {
        // A separate block, so the UTM lock is released before the flags are reset. The stored
        // "nv_utm" value is not erased, and the next utm() loads it again.
        std::lock_guard<std::mutex> lk(utmCache().m);
        utmCache().dict.reset();
    }
    gInitialized.store(false);
    gShouldPresentCustomPromt.store(false);
    // Restores the same count the counter has at load time.
    gSendTrackCounter.store(5);
}

}  // namespace norvia
