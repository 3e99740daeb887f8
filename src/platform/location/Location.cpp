/*
 * Keeps an in-process model of location authorization and of beacon region monitoring and ranging,
 * whose events are fed in by calls and handed to delegates on the main queue. One app-wide state
 * holds the authorization, the beacon support switch and weak references to the managers; each
 * manager holds its own regions and delegate under its own mutex. A delivered event passes the
 * capability check, is matched by identifier to a started region and is queued. When the queued
 * block runs, it looks again whether that same region object is still registered before it calls
 * the delegate. Locks are released before delegates are called, so a callback may call back into
 * its manager.
 */
#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Location.h"

namespace norvia::platform::location {

// ---- UUID -----------------------------------------------------------------------------------------

namespace {

// Gives -1 for anything that is not a hex digit, which the parser tells apart by its sign.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDashPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

// Accepts exactly 36 characters with dashes at their fixed places and hex digits of either case;
// braces, spaces or a missing dash give nullopt. The 32 digits are read in pairs, which makes 16
// bytes.
std::optional<UUID> UUID::make(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    UUID uuid;
    size_t byte = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const int hi = hexValue(text[i]);
        // The digit groups have even lengths (8, 4, 4, 4, 12), so a pair never straddles a proper
        // dash; a dash in the second place gives -1 and is refused.
        const int lo = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "A7", hi is 10 and lo is 7, so the byte is 10 * 16 + 7 = 167.
        uuid.bytes_[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        // Skips the second digit of the pair; the loop's own step then moves to the next pair or
        // dash.
        ++i;
    }
    return uuid;
}

// Writes upper case whatever case was parsed, so text that went through make() comes back in one
// form.
std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes_.size(); ++i) {
        // Counted in bytes: dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18
        // and 23, where make() expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes_[i] >> 4];
        text += digits[bytes_[i] & 15];
    }
    return text;
}

// ---- regions --------------------------------------------------------------------------------------

std::shared_ptr<BeaconRegion> BeaconRegion::make(const std::string& proximityUUID, std::string identifier,
                                                 std::optional<std::uint16_t> major,
                                                 std::optional<std::uint16_t> minor) {
    auto uuid = UUID::make(proximityUUID);
    if (!uuid) return nullptr;
    // A minor value names a beacon within one major group; without the group it means nothing.
    if (minor && !major) return nullptr;
    return std::make_shared<BeaconRegion>(*uuid, std::move(identifier), major, minor);
}

// A minor without a major is dropped here, so a region constructed directly keeps the rule that
// make() enforces by refusing.
BeaconRegion::BeaconRegion(UUID proximityUUID, std::string identifier, std::optional<std::uint16_t> major,
                           std::optional<std::uint16_t> minor)
    : Region(std::move(identifier)), uuid_(proximityUUID), major_(major), minor_(major ? minor : std::nullopt) {}

// An absent major or minor matches any value. A region with major 5 and no minor takes beacons 5/1
// and 5/9 but not 6/1.
bool BeaconRegion::matches(const Beacon& beacon) const {
    if (beacon.proximityUUID != uuid_) return false;
    if (major_ && beacon.major != *major_) return false;
    if (minor_ && beacon.minor != *minor_) return false;
    return true;
}

// ---- the app's authorization and the live managers -----------------------------------------------

namespace {

// Shared by all managers and guarded by m. The managers are held weakly, so being listed here does
// not keep one alive.
struct AppState {
    std::mutex m;
    AuthorizationStatus status = AuthorizationStatus::notDetermined;
    // What the simulated user replies at the next request that really asks.
    AuthorizationStatus answer = AuthorizationStatus::authorizedAlways;
    bool beaconsSupported = true;
    int requests = 0;
    std::vector<std::weak_ptr<LocationManager>> managers;
};

AppState& app() {
    static AppState* state = new AppState;  // never destroyed: main-queue blocks may outlive static teardown
    return *state;
}

struct Capabilities {
    bool monitoring;
    bool ranging;
};

// Takes both answers under one lock, so they rest on the same status. The lock is released on
// return, before callers take a manager's own mutex.
Capabilities capabilities() {
    auto& a = app();
    std::lock_guard<std::mutex> lk(a.m);
    // Region monitoring runs in the background, so it needs "always"; ranging also works in use.
    const bool always = a.status == AuthorizationStatus::authorizedAlways;
    const bool inUse = always || a.status == AuthorizationStatus::authorizedWhenInUse;
    return {a.beaconsSupported && always, a.beaconsSupported && inUse};
}

// Must be called without the app mutex held, since it locks it to copy the list. The status
// travels by value: after two quick changes a delegate hears both, in turn, rather than the latest
// one twice.
void tellManagersOfStatus(AuthorizationStatus status) {
    std::vector<std::weak_ptr<LocationManager>> managers;
    {
        auto& a = app();
        std::lock_guard<std::mutex> lk(a.m);
        managers = a.managers;
    }
    for (auto& weak : managers) {
        // The weak capture lets a manager die while the block waits; its notification is then
        // dropped.
        dispatch::Queue::main()->async([weak, status] {
            auto manager = weak.lock();
            if (!manager) return;
            if (auto delegate = manager->delegate()) delegate->locationManagerDidChangeAuthorization(*manager, status);
        });
    }
}

}  // namespace

// ---- the manager ----------------------------------------------------------------------------------

struct LocationManager::State {
    mutable std::mutex m;
    std::weak_ptr<LocationManagerDelegate> delegate;
    // In the order they were first started; a region started again under its identifier replaces its entry.
    std::vector<std::shared_ptr<const Region>> monitored;
    std::vector<std::shared_ptr<const BeaconRegion>> ranged;
    // Last state by region identifier. An identifier without an entry is reported as unknown.
    std::map<std::string, RegionState> known;
    // Identifiers in call order, repeats included, also for regions that are not monitored.
    std::vector<std::string> stateRequests;

    template <class R>
    static std::shared_ptr<const R> find(const std::vector<std::shared_ptr<const R>>& list, const std::string& id) {
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r->identifier() == id; });
        return it == list.end() ? nullptr : *it;
    }
    // Replaces in place, so putting a new B into A, B, C keeps the order. The entry's pointer
    // changes, though, and queued events for the old B are recognised as stale by that.
    template <class R>
    static void put(std::vector<std::shared_ptr<const R>>& list, std::shared_ptr<const R> region) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const auto& r) { return r->identifier() == region->identifier(); });
        if (it == list.end()) list.push_back(std::move(region));
        else *it = std::move(region);
    }
    template <class R>
    static void drop(std::vector<std::shared_ptr<const R>>& list, const std::string& id) {
        std::erase_if(list, [&](const auto& r) { return r->identifier() == id; });
    }
};

// The manager must be owned by a shared_ptr, because queued events reach it through
// weak_from_this(). Entries of dead managers are swept out here, which keeps the list from growing
// with each one made.
std::shared_ptr<LocationManager> LocationManager::make() {
    auto manager = std::make_shared<LocationManager>(Made{});
    auto& a = app();
    std::lock_guard<std::mutex> lk(a.m);
    std::erase_if(a.managers, [](const auto& weak) { return weak.expired(); });
    a.managers.push_back(manager);
    return manager;
}

LocationManager::LocationManager(Made) : state_(std::make_unique<State>()) {}

LocationManager::~LocationManager() = default;

void LocationManager::setDelegate(std::weak_ptr<LocationManagerDelegate> delegate) {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->delegate = std::move(delegate);
}

// Returns a strong reference, so the delegate stays alive through the callback, or null once it is
// gone.
std::shared_ptr<LocationManagerDelegate> LocationManager::delegate() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->delegate.lock();
}

AuthorizationStatus LocationManager::authorizationStatus() {
    auto& a = app();
    std::lock_guard<std::mutex> lk(a.m);
    return a.status;
}

// Every call is counted, even one that asks nothing. From notDetermined with the answer
// authorizedAlways, the first call changes the status and tells the managers; a second call only
// raises the count.
void LocationManager::requestAlwaysAuthorization() {
    std::optional<AuthorizationStatus> changed;
    {
        auto& a = app();
        std::lock_guard<std::mutex> lk(a.m);
        ++a.requests;
        // The user is asked only while nothing is decided, or to widen "in use" to "always"; a
        // refusal or a restriction stands until the settings change it.
        const bool asks =
            a.status == AuthorizationStatus::notDetermined || a.status == AuthorizationStatus::authorizedWhenInUse;
        if (asks && a.answer != a.status) {
            a.status = a.answer;
            changed = a.status;
        }
    }
    // Outside the block above, because tellManagersOfStatus locks the same non-recursive mutex.
    if (changed) tellManagersOfStatus(*changed);
}

// Tells only whether beacons are supported; authorization is not considered, so this can be true
// while deliveries are still refused.
bool LocationManager::isMonitoringAvailable() {
    auto& a = app();
    std::lock_guard<std::mutex> lk(a.m);
    return a.beaconsSupported;
}

bool LocationManager::isRangingAvailable() { return isMonitoringAvailable(); }

// Stores a clone, so later changes to the caller's region, or its end, do not reach the registered
// one.
void LocationManager::startMonitoring(const Region& region) {
    std::shared_ptr<const Region> copy = region.clone();
    std::lock_guard<std::mutex> lk(state_->m);
    State::put(state_->monitored, std::move(copy));
}

// Only the identifier counts; an unknown one changes nothing.
void LocationManager::stopMonitoring(const Region& region) {
    std::lock_guard<std::mutex> lk(state_->m);
    State::drop(state_->monitored, region.identifier());
}

void LocationManager::startRangingBeacons(const BeaconRegion& region) {
    // The cast is unchecked: it relies on clone() of a beacon region giving a BeaconRegion.
    auto copy = std::static_pointer_cast<const BeaconRegion>(region.clone());
    std::lock_guard<std::mutex> lk(state_->m);
    State::put(state_->ranged, std::move(copy));
}

void LocationManager::stopRangingBeacons(const BeaconRegion& region) {
    std::lock_guard<std::mutex> lk(state_->m);
    State::drop(state_->ranged, region.identifier());
}

std::vector<std::shared_ptr<const Region>> LocationManager::monitoredRegions() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->monitored;
}

std::vector<std::shared_ptr<const BeaconRegion>> LocationManager::rangedRegions() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->ranged;
}

std::vector<std::string> LocationManager::stateRequests() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->stateRequests;
}

// The request is recorded even if no report follows, as when the region is not monitored. The lock
// ends before deliverRegionEvent, which takes it again; passing no state reports the known one
// unchanged.
void LocationManager::requestState(const Region& region) {
    {
        std::lock_guard<std::mutex> lk(state_->m);
        state_->stateRequests.push_back(region.identifier());
    }
    deliverRegionEvent(region, Event::state, std::nullopt);
}

bool LocationManager::deliverEnter(const Region& region) { return deliverRegionEvent(region, Event::enter, {}); }

bool LocationManager::deliverExit(const Region& region) { return deliverRegionEvent(region, Event::exit, {}); }

bool LocationManager::deliverState(const Region& region, RegionState state) {
    return deliverRegionEvent(region, Event::state, state);
}

// True means the event was queued, not that a delegate received it: the region may be stopped, or
// the delegate gone, before the block runs.
bool LocationManager::deliverRegionEvent(const Region& region, Event event, std::optional<RegionState> newState) {
    if (!capabilities().monitoring) return false;
    const std::string id = region.identifier();
    std::shared_ptr<const Region> monitored;
    RegionState told;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        // From here on the registered region is used, so its notify flags decide and not those of
        // the argument.
        monitored = State::find(state_->monitored, id);
        if (!monitored) return false;
        if (event == Event::enter) newState = RegionState::inside;
        if (event == Event::exit) newState = RegionState::outside;
        // Recorded before the notify flags are checked: with notifyOnEntry off, an enter returns
        // false, yet a later requestState reports inside.
        if (newState) state_->known[id] = *newState;
        // Fixed at queueing time, so a state report tells what was known then, even if an exit
        // follows before it runs.
        told = state_->known.contains(id) ? state_->known[id] : RegionState::unknown;
    }
    if (event == Event::enter && !monitored->notifyOnEntry()) return false;
    if (event == Event::exit && !monitored->notifyOnExit()) return false;

    dispatch::Queue::main()->async([weak = weak_from_this(), monitored, event, told] {
        auto self = weak.lock();
        if (!self) return;
        {
            // Stopped (or replaced) while the event waited: the old region is no longer watched.
            std::lock_guard<std::mutex> lk(self->state_->m);
            // Compares pointers, not identifiers: a region started again under the same identifier
            // is a new object and must not receive its predecessor's events.
            if (State::find(self->state_->monitored, monitored->identifier()) != monitored) return;
        }
        // Looked up when the block runs, so a delegate set while the event waited receives it.
        auto delegate = self->delegate();
        if (!delegate) return;
        switch (event) {
            case Event::enter: delegate->locationManagerDidEnterRegion(*self, *monitored); break;
            case Event::exit: delegate->locationManagerDidExitRegion(*self, *monitored); break;
            case Event::state: delegate->locationManagerDidDetermineState(*self, told, *monitored); break;
        }
    });
    return true;
}

// Needs only in-use authorization, unlike region events, and looks in the ranged list; monitoring
// a region does not make it ranged.
bool LocationManager::deliverRangedBeacons(const BeaconRegion& region, std::vector<Beacon> beacons) {
    if (!capabilities().ranging) return false;
    std::shared_ptr<const BeaconRegion> ranged;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        ranged = State::find(state_->ranged, region.identifier());
    }
    if (!ranged) return false;
    // Filters by the registered region's UUID, major and minor. If no beacon is left, the delegate
    // is still called, with an empty list.
    std::erase_if(beacons, [&](const Beacon& b) { return !ranged->matches(b); });

    dispatch::Queue::main()->async([weak = weak_from_this(), ranged, beacons = std::move(beacons)] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> lk(self->state_->m);
            if (State::find(self->state_->ranged, ranged->identifier()) != ranged) return;
        }
        if (auto delegate = self->delegate()) delegate->locationManagerDidRangeBeacons(*self, beacons, *ranged);
    });
    return true;
}

// ---- test drivers -------------------------------------------------------------------------------

void LocationManager::setAuthorizationAnswer(AuthorizationStatus answer) {
    auto& a = app();
    std::lock_guard<std::mutex> lk(a.m);
    a.answer = answer;
}

// Setting the current status again tells nobody. Otherwise the managers are told after the lock is
// released, as in requestAlwaysAuthorization.
void LocationManager::setAuthorizationStatus(AuthorizationStatus status) {
    {
        auto& a = app();
        std::lock_guard<std::mutex> lk(a.m);
        if (a.status == status) return;
        a.status = status;
    }
    tellManagersOfStatus(status);
}

int LocationManager::authorizationRequestCount() {
    auto& a = app();
    std::lock_guard<std::mutex> lk(a.m);
    return a.requests;
}

void LocationManager::setBeaconSupport(bool supported) {
    auto& a = app();
    std::lock_guard<std::mutex> lk(a.m);
    a.beaconsSupported = supported;
}

// The returned strong references keep these managers alive for as long as the caller holds the
// list.
std::vector<std::shared_ptr<LocationManager>> LocationManager::liveManagers() {
    std::vector<std::shared_ptr<LocationManager>> live;
    auto& a = app();
    std::lock_guard<std::mutex> lk(a.m);
    for (const auto& weak : a.managers)
        if (auto manager = weak.lock()) live.push_back(std::move(manager));
    return live;
}

// Restores the app-wide defaults without telling delegates. Managers stay listed and keep their
// own regions, known states and recorded requests.
void LocationManager::resetForTesting() {
    auto& a = app();
    std::lock_guard<std::mutex> lk(a.m);
    a.status = AuthorizationStatus::notDetermined;
    a.answer = AuthorizationStatus::authorizedAlways;
    a.beaconsSupported = true;
    a.requests = 0;
}

}  // namespace norvia::platform::location
