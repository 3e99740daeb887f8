/*
 * Models playback as arithmetic on a clock: an asset is judged by its MP4 boxes, an item computes
 * its position from the time passed since an anchor, and a player passes its rate on to the
 * current item. A change to an item's time line first folds the elapsed time into the position,
 * and where the line can still be moving it then schedules the end anew. Each item guards its
 * state with one mutex. Changes are gathered under that lock and handed to observers and the
 * notification center after it is released, so those may call back into the item.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <istream>
#include <mutex>
#include <sstream>
#include <utility>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Media.h"
#include "NorviaPlatform/NotificationCenter.h"
#include "NorviaPlatform/URLSession.h"
#include "platform/media/Mp4Boxes.h"

namespace norvia::platform::media {

// testFailToPlayToEnd sends this text, not the MediaError itself, in its notification.
std::string MediaError::description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription + "\"";
}

// ---- MP4 boxes (the walk is platform/media/Mp4Boxes.cpp)

MP4Info inspectMP4File(const std::string& path) {
    // Opened at the end so that tellg gives the file size, which bounds the walk; readBox seeks
    // for itself.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    auto end = in.tellg();
    // tellg gives -1 on failure and 0 for an empty file; both end as a default MP4Info, like a
    // file that cannot be opened.
    if (end <= 0) return {};
    return mp4::inspectStream(in, static_cast<uint64_t>(end));
}

MP4Info inspectMP4Bytes(std::string bytes) {
    // Taken before the move below, after which the string's content is unspecified.
    const uint64_t size = bytes.size();
    std::istringstream in(std::move(bytes), std::ios::binary);  // reads the reply in place
    return mp4::inspectStream(in, size);
}

// ---- Asset

struct Asset::State {
    // Guards all the fields here. The running fetch shares this state, so its reply can arrive
    // after the Asset is gone.
    mutable std::mutex m;
    MP4Info local;
    bool loaded = false;                         // a remote asset's boxes are in `local`
    std::vector<std::function<void()>> waiting;  // completions of the loads the running fetch serves
    // When set, this and duration win over what the boxes say.
    std::optional<bool> playable;
    std::optional<double> duration;
};

// Only HTTP and file URLs make an asset; null for others, which Player::make passes on to its
// caller.
std::shared_ptr<Asset> Asset::make(const URL& url) {
    if (!url.isHTTP() && !url.isFileURL()) return nullptr;
    return std::make_shared<Asset>(Made{}, url);
}

std::shared_ptr<Asset> Asset::make(const std::string& urlText) {
    auto url = URL::make(urlText);
    if (!url) return nullptr;
    return make(*url);
}

// A file is read right here, on the calling thread, so it counts as loaded from the start. An HTTP
// asset stays unloaded until loadValuesAsynchronously fetches it.
Asset::Asset(Made, URL url) : url_(std::move(url)), state_(std::make_shared<State>()) {
    if (url_.isFileURL()) {
        state_->local = inspectMP4File(url_.path());
        state_->loaded = true;
    }
}

Asset::~Asset() = default;

// Before a remote load has ended, the answer comes from a default MP4Info, as it does after a
// failed load.
bool Asset::isPlayable() const {
    std::lock_guard lock(state_->m);
    if (state_->playable) return *state_->playable;
    return state_->local.isMP4;
}

double Asset::duration() const {
    std::lock_guard lock(state_->m);
    if (state_->duration) return *state_->duration;
    return state_->local.duration;
}

// A loaded asset runs the completion at once, on the calling thread. Otherwise the completion
// joins the waiting list, and only the caller that found the list empty starts a fetch. Three
// calls before the reply make one request, whose handler runs all three completions.
void Asset::loadValuesAsynchronously(std::function<void()> completion) {
    bool loaded;
    bool fetch = false;
    {
        std::lock_guard lock(state_->m);
        loaded = state_->loaded;
        if (!loaded) {
            // Must come before the push_back: with the caller's own entry in the list it would
            // never be empty, and no fetch would start.
            fetch = state_->waiting.empty();  // a fetch runs while anyone waits for it
            // An empty completion is queued too, since the list also tells that a fetch is
            // running; the handler skips it.
            state_->waiting.push_back(std::move(completion));
        }
    }
    if (loaded) {
        // Runs outside the lock, so it may call isPlayable() or duration(), which take the same
        // mutex.
        if (completion) completion();
        return;
    }
    if (!fetch) return;
    // The handler captures the state and not the Asset, so it does not depend on the Asset's
    // lifetime.
    std::shared_ptr<State> state = state_;
    auto task = URLSession::shared()->dataTask(
        url_,
        [state](std::optional<std::string> data, std::shared_ptr<HTTPURLResponse> response, std::optional<URLError>) {
            MP4Info info;
            // Integer division accepts 200 to 299: 206 / 100 is 2, 304 / 100 is 3. Anything else
            // leaves info at its defaults.
            if (data && response && response->statusCode() / 100 == 2) info = inspectMP4Bytes(std::move(*data));
            std::vector<std::function<void()>> waiting;
            {
                std::lock_guard lock(state->m);
                state->local = info;
                // Set after a failed fetch as well, so everyone waiting is released and later
                // calls complete at once without another request.
                state->loaded = true;
                // Under the same lock as loaded, so a concurrent caller is either in this list or
                // already sees loaded; no completion is left behind.
                waiting.swap(state->waiting);
            }
            for (auto& done : waiting)
                if (done) done();
        });
    task->resume();
}

bool Asset::isLoaded() const {
    std::lock_guard lock(state_->m);
    return state_->loaded;
}

void Asset::testSetPlayable(bool playable) {
    std::lock_guard lock(state_->m);
    state_->playable = playable;
}

void Asset::testSetDuration(double seconds) {
    std::lock_guard lock(state_->m);
    state_->duration = seconds;
}

// ---- PlayerItem

namespace {

// One observer's entry. It is shared so that deliver can go on using its copied list after the
// lock is released, when the entry may already be erased from the item.
struct Registration {
    uint64_t id = 0;
    std::string keyPath;
    unsigned options = 0;
    void* context = nullptr;
    // Tells an entry bound to an owner from one without; a null lock() on owner alone fits both
    // cases.
    bool owned = false;
    std::weak_ptr<const void> owner;
    PlayerItem::Observer observer;
    // Atomic because deliver reads it without the item's mutex.
    std::atomic<bool> removed{false};
};

// Observers get JSON null for an indefinite duration and a plain number otherwise, such as 12.5.
nlohmann::json durationValue(double seconds) {
    return isIndefinite(seconds) ? nlohmann::json() : nlohmann::json(seconds);
}

}  // namespace

// One property change, noted under the lock with both values; deliver later passes on those the
// observer's options ask for.
struct PlayerItem::Pending {
    std::string keyPath;
    nlohmann::json oldValue;
    nlohmann::json newValue;
};

// The item owns this state and observation tokens point to it weakly, so a token may outlive its
// item. The methods here take no lock themselves: the caller holds m.
struct KeyValueObservation::ItemState {
    mutable std::mutex m;
    PlayerItemStatus status = PlayerItemStatus::unknown;
    std::optional<MediaError> error;
    double duration = IndefiniteTime;
    bool keepUp = false;
    bool stalled = false;
    // The time line: position at anchor (uptime of the clock), moving at rate while advancing().
    double position = 0;
    double anchor = 0;
    // Kept while the item is not ready, short of data or stalled, so playback goes on by itself
    // once advancing() holds again.
    float rate = 0;
    uint64_t generation = 0;  // bumped on every change of the time line; a scheduled end checks it
    uint64_t nextId = 1;
    std::vector<std::shared_ptr<Registration>> observers;

    bool advancing() const { return rate > 0 && status == PlayerItemStatus::readyToPlay && keepUp && !stalled; }
    // With position 10, anchor 100 and rate 2, a clock at 103 gives 10 + 3 * 2 = 16, or 15 if the
    // duration is 15. While not advancing, the stored position is the answer.
    double positionAt(double now) const {
        if (!advancing()) return position;
        double p = position + (now - anchor) * rate;
        return isIndefinite(duration) ? p : std::min(p, duration);
    }
    // Folds the elapsed time into position before anything that changes the time line.
    void reanchor() {
        // One reading serves both position and anchor, so no time is lost or counted twice between
        // them.
        double now = dispatch::clock().uptime();
        position = positionAt(now);
        anchor = now;
        ++generation;
    }
    // Seconds of clock time until the end, when the time line is heading there.
    std::optional<double> untilEnd() const {
        // Uses position as it stands, so it is right only straight after reanchor(). Duration 60,
        // position 50 and rate 2 give 5 seconds.
        if (!advancing() || isIndefinite(duration)) return std::nullopt;
        // A seek made before the duration was known can lie past the end: position 80 with
        // duration 60 gives 0, an end that is due at once.
        return std::max(0.0, (duration - position) / rate);
    }
};

KeyValueObservation::KeyValueObservation(std::weak_ptr<ItemState> item, uint64_t id, std::string keyPath, void* context)
    : item_(std::move(item)), id_(id), keyPath_(std::move(keyPath)), context_(context) {}

KeyValueObservation::~KeyValueObservation() = default;

// May be called repeatedly, or after the item is gone; then it finds nothing to do. The removed
// flag matters besides the erase, because deliver may already hold a copy of this entry.
void KeyValueObservation::invalidate() {
    auto state = item_.lock();
    if (!state) return;
    std::lock_guard lock(state->m);
    auto& obs = state->observers;
    for (auto it = obs.begin(); it != obs.end(); ++it) {
        if ((*it)->id == id_) {
            (*it)->removed = true;
            obs.erase(it);
            break;
        }
    }
}

// Refusing a null asset here lets the other methods use asset_ without a check.
std::shared_ptr<PlayerItem> PlayerItem::make(std::shared_ptr<Asset> asset,
                                             std::vector<std::string> automaticallyLoadedAssetKeys) {
    if (!asset) return nullptr;
    return std::make_shared<PlayerItem>(Made{}, std::move(asset), std::move(automaticallyLoadedAssetKeys));
}

PlayerItem::PlayerItem(Made, std::shared_ptr<Asset> asset, std::vector<std::string> keys)
    : asset_(std::move(asset)), keys_(std::move(keys)), state_(std::make_shared<KeyValueObservation::ItemState>()) {}

PlayerItem::~PlayerItem() {
    // Tokens still held outside see an expired state; mark the registrations so a call being
    // prepared on another thread does not start.
    std::lock_guard lock(state_->m);
    for (auto& r : state_->observers) r->removed = true;
}

PlayerItemStatus PlayerItem::status() const {
    std::lock_guard lock(state_->m);
    return state_->status;
}

std::optional<MediaError> PlayerItem::error() const {
    std::lock_guard lock(state_->m);
    return state_->error;
}

double PlayerItem::duration() const {
    std::lock_guard lock(state_->m);
    return state_->duration;
}

// Nothing ticks in the background; each call works the position out from the clock.
double PlayerItem::currentTime() const {
    std::lock_guard lock(state_->m);
    return state_->positionAt(dispatch::clock().uptime());
}

bool PlayerItem::isPlaybackLikelyToKeepUp() const {
    std::lock_guard lock(state_->m);
    return state_->keepUp;
}

// Hands the end of the time line to the main queue when the clock gets there. Called with the lock held.
void PlayerItem::scheduleEndLocked() {
    auto wait = state_->untilEnd();
    if (!wait) return;
    // The timer holds the item weakly and so does not keep it alive. Earlier timers are not
    // cancelled: they carry an older generation, and reachEndIfDue drops them.
    std::weak_ptr<PlayerItem> item = weak_from_this();
    uint64_t generation = state_->generation;
    dispatch::clock().schedule(*wait, [item, generation] {
        dispatch::Queue::main()->async([item, generation] {
            if (auto strong = item.lock()) strong->reachEndIfDue(generation);
        });
    });
}

// Runs on the main queue. A seek, pause or stall since scheduling has bumped the generation, and
// the call then does nothing.
void PlayerItem::reachEndIfDue(uint64_t generation) {
    {
        std::lock_guard lock(state_->m);
        auto& s = *state_;
        if (s.generation != generation || !s.advancing()) return;
        double now = dispatch::clock().uptime();
        // The margin absorbs floating-point rounding; without it a remainder of almost nothing
        // could schedule yet another wait.
        if (s.duration - s.positionAt(now) > 1e-9) {
            // Woken early (the system clock's timer may be): wait for the rest.
            s.reanchor();
            // After reanchor(), so the new timer carries the new generation and only the remaining
            // wait: 0.02 seconds of media at rate 2 take 0.01 seconds.
            scheduleEndLocked();
            return;
        }
        s.reanchor();
        s.position = s.duration;
        // Reaching the end pauses the item. Player::rate() reads this value, so the player shows 0
        // too.
        s.rate = 0;
    }
    post(PlayerItemDidPlayToEndTimeNotification);
}

void PlayerItem::seek(double seconds) {
    // std::clamp would let a NaN through, and the position would stay NaN from then on.
    if (std::isnan(seconds)) return;
    std::lock_guard lock(state_->m);
    auto& s = *state_;
    s.reanchor();
    double upper = isIndefinite(s.duration) ? std::numeric_limits<double>::max() : s.duration;
    // With a duration of 30, a seek to 45 lands on 30 and one to -5 on 0. While the duration is
    // indefinite there is no practical upper bound.
    s.position = std::clamp(seconds, 0.0, upper);
    scheduleEndLocked();
}

std::shared_ptr<KeyValueObservation> PlayerItem::addObserver(const std::string& keyPath, unsigned options,
                                                             void* context, Observer observer) {
    return addObserver(std::weak_ptr<const void>(), keyPath, options, context, std::move(observer));
}

// Registers the observer and reads the current value under one lock, so later changes find the
// entry in place. An initial call, if asked for, runs on the calling thread before the token is
// returned.
std::shared_ptr<KeyValueObservation> PlayerItem::addObserver(std::weak_ptr<const void> owner,
                                                             const std::string& keyPath, unsigned options,
                                                             void* context, Observer observer) {
    auto r = std::make_shared<Registration>();
    r->keyPath = keyPath;
    r->options = options;
    r->context = context;
    // An empty weak pointer that was never bound means "no owner"; one whose owner is already gone
    // means an observer that must never run.
    r->owned = owner.owner_before(std::weak_ptr<const void>()) || std::weak_ptr<const void>().owner_before(owner);
    r->owner = std::move(owner);
    r->observer = std::move(observer);
    nlohmann::json initial;
    {
        std::lock_guard lock(state_->m);
        r->id = state_->nextId++;
        state_->observers.push_back(r);
        // Any other key path leaves the initial value as JSON null.
        if (keyPath == "status") initial = static_cast<int>(state_->status);
        else if (keyPath == "playbackLikelyToKeepUp") initial = state_->keepUp;
        else if (keyPath == "duration") initial = durationValue(state_->duration);
    }
    auto token = std::make_shared<KeyValueObservation>(state_, r->id, keyPath, context);
    if (options & KeyValueObservingOptionInitial) {
        KeyValueChange change;
        if (options & KeyValueObservingOptionNew) change.newValue = initial;
        // Holding the owner keeps it alive through the call; if it is already gone, the observer
        // does not run.
        std::shared_ptr<const void> keep = r->owner.lock();
        if (!r->owned || keep) r->observer(keyPath, *this, change, context);
    }
    return token;
}

void PlayerItem::removeObserver(const std::shared_ptr<KeyValueObservation>& observation) {
    if (observation) observation->invalidate();
}

// Removes every registration with both this key path and this context pointer, however many there
// are. No match is not an error.
void PlayerItem::removeObserver(const std::string& keyPath, void* context) {
    std::lock_guard lock(state_->m);
    auto& obs = state_->observers;
    std::erase_if(obs, [&](const std::shared_ptr<Registration>& r) {
        if (r->keyPath != keyPath || r->context != context) return false;
        r->removed = true;
        return true;
    });
}

size_t PlayerItem::observerCount() const {
    std::lock_guard lock(state_->m);
    return state_->observers.size();
}

// Call without the lock held: it takes the mutex itself, and observers may use the item. Targets
// are looked up anew for each change, so an observer removed or added during one change is
// respected in the next.
void PlayerItem::deliver(const std::vector<Pending>& changes) {
    for (const auto& c : changes) {
        std::vector<std::shared_ptr<Registration>> targets;
        {
            std::lock_guard lock(state_->m);
            for (const auto& r : state_->observers)
                if (r->keyPath == c.keyPath) targets.push_back(r);
        }
        for (const auto& r : targets) {
            std::shared_ptr<const void> keep = r->owner.lock();
            // Checked right before each call, because an observer called earlier in this loop may
            // have removed this one.
            if (r->removed || (r->owned && !keep)) continue;
            KeyValueChange change;
            if (r->options & KeyValueObservingOptionNew) change.newValue = c.newValue;
            if (r->options & KeyValueObservingOptionOld) change.oldValue = c.oldValue;
            r->observer(c.keyPath, *this, change, r->context);
        }
    }
}

void PlayerItem::post(const char* name, std::optional<nlohmann::json> userInfo) {
    auto keep = weak_from_this().lock();  // an observer may drop the last other reference
    if (userInfo) NotificationCenter::defaultCenter().post(name, this, std::move(*userInfo));
    else NotificationCenter::defaultCenter().post(name, this);
}

void PlayerItem::testBecomeReady() { testBecomeReady(asset_->duration()); }

// A file asset that is not playable fails instead of becoming ready. An HTTP asset is not checked
// here, loaded or not.
void PlayerItem::testBecomeReady(double durationSeconds, bool likelyToKeepUp) {
    if (asset_->url().isFileURL() && !asset_->isPlayable()) {
        testFail(MediaError{MediaError::FileFormatNotRecognized, "AVFoundationErrorDomain",
                            "The file is not a movie file."});
        return;
    }
    // An observer may release the last outside reference to the item; this one keeps it alive
    // until deliver returns.
    auto keep = weak_from_this().lock();
    std::vector<Pending> changes;
    {
        std::lock_guard lock(state_->m);
        auto& s = *state_;
        if (s.status != PlayerItemStatus::unknown) return;  // ready and failed are final
        s.reanchor();
        // A negative duration would give seek's clamp an upper bound below its lower one.
        if (!isIndefinite(durationSeconds) && durationSeconds < 0) durationSeconds = 0;
        // Duration and status are always reported, in this order, the third change only if the
        // value differs. All fields are already set when the first observer runs.
        changes.push_back({"duration", durationValue(s.duration), durationValue(durationSeconds)});
        s.duration = durationSeconds;
        changes.push_back({"status", static_cast<int>(s.status), static_cast<int>(PlayerItemStatus::readyToPlay)});
        s.status = PlayerItemStatus::readyToPlay;
        if (s.keepUp != likelyToKeepUp) changes.push_back({"playbackLikelyToKeepUp", s.keepUp, likelyToKeepUp});
        s.keepUp = likelyToKeepUp;
        // A rate set before the item was ready takes effect now: at rate 1 from position 0, a 20
        // second item ends 20 seconds later.
        scheduleEndLocked();
    }
    deliver(changes);
}

void PlayerItem::testFail(MediaError error) {
    auto keep = weak_from_this().lock();
    std::vector<Pending> changes;
    {
        std::lock_guard lock(state_->m);
        auto& s = *state_;
        // The first failure stands; a later one neither replaces the error nor reaches observers.
        if (s.status == PlayerItemStatus::failed) return;
        // Has to precede the status change: once advancing() is false, positionAt would return the
        // old position and the time played since the anchor would be lost.
        s.reanchor();
        s.error = std::move(error);
        changes.push_back({"status", static_cast<int>(s.status), static_cast<int>(PlayerItemStatus::failed)});
        s.status = PlayerItemStatus::failed;
    }
    deliver(changes);
}

void PlayerItem::testSetPlaybackLikelyToKeepUp(bool likelyToKeepUp) {
    auto keep = weak_from_this().lock();
    std::vector<Pending> changes;
    {
        std::lock_guard lock(state_->m);
        auto& s = *state_;
        s.reanchor();
        if (s.keepUp != likelyToKeepUp) changes.push_back({"playbackLikelyToKeepUp", s.keepUp, likelyToKeepUp});
        s.keepUp = likelyToKeepUp;
        // This is the one place that ends a stall. Passing true resumes a stalled item even if
        // keepUp was true already, in which case observers see no change.
        if (likelyToKeepUp) s.stalled = false;
        scheduleEndLocked();
    }
    deliver(changes);
}

// Stops the time line but leaves rate and keepUp alone, so timeControlStatus() turns from playing
// to waiting. The new generation voids the scheduled end.
void PlayerItem::testStall() {
    {
        std::lock_guard lock(state_->m);
        state_->reanchor();
        state_->stalled = true;
    }
    post(PlayerItemPlaybackStalledNotification);
}

// Ends the item whatever its status. The new generation in reanchor() keeps a pending timer from
// posting the end a second time.
void PlayerItem::testPlayToEnd() {
    {
        std::lock_guard lock(state_->m);
        auto& s = *state_;
        s.reanchor();
        if (!isIndefinite(s.duration)) s.position = s.duration;
        s.rate = 0;  // a player pauses at the end of its item
    }
    post(PlayerItemDidPlayToEndTimeNotification);
}

// Unlike testFail, this leaves the status as it is and tells no key-value observers; it sets the
// error, pauses and posts.
void PlayerItem::testFailToPlayToEnd(MediaError error) {
    // Built before the error is moved into the state below.
    std::string text = error.description();
    {
        std::lock_guard lock(state_->m);
        auto& s = *state_;
        s.reanchor();
        s.error = std::move(error);
        s.rate = 0;
    }
    post(PlayerItemFailedToPlayToEndTimeNotification, nlohmann::json{{PlayerItemFailedToPlayToEndTimeErrorKey, text}});
}

// Stores the rate as given; Player filters it first. The end is rescheduled because a new rate
// changes the wait.
void PlayerItem::setPlayerRate(float rate) {
    std::lock_guard lock(state_->m);
    auto& s = *state_;
    s.reanchor();
    s.rate = rate;
    scheduleEndLocked();
}

float PlayerItem::playerRate() const {
    std::lock_guard lock(state_->m);
    return state_->rate;
}

TimeControlStatus PlayerItem::timeControlStatus() const {
    std::lock_guard lock(state_->m);
    // Only a zero rate counts as paused. With another rate, an item that is not ready, lacks data,
    // has stalled or has failed is waiting.
    if (state_->rate == 0) return TimeControlStatus::paused;
    return state_->advancing() ? TimeControlStatus::playing : TimeControlStatus::waitingToPlayAtSpecifiedRate;
}

// ---- Player

struct Player::State {
    mutable std::mutex m;
    std::shared_ptr<PlayerItem> item;
    // What rate() answers while there is no item; an item's own rate takes precedence.
    float rate = 0;
};

namespace {
// Reverse and fast-forward are not played here: any positive rate plays, anything else pauses.
float sanitized(float rate) { return rate > 0 && std::isfinite(rate) ? rate : 0.0f; }
}  // namespace

// A null item is allowed: such a player keeps its rate and reports position 0.
std::shared_ptr<Player> Player::make(std::shared_ptr<PlayerItem> item) {
    return std::make_shared<Player>(Made{}, std::move(item));
}

std::shared_ptr<Player> Player::make(const URL& url) {
    auto asset = Asset::make(url);
    if (!asset) return nullptr;
    return make(PlayerItem::make(std::move(asset)));
}

Player::Player(Made, std::shared_ptr<PlayerItem> item) : state_(std::make_shared<State>()) {
    state_->item = std::move(item);
}

Player::~Player() {
    // The item's time stops with the player that played it.
    if (state_->item) state_->item->setPlayerRate(0);
}

std::shared_ptr<PlayerItem> Player::currentItem() const {
    std::lock_guard lock(state_->m);
    return state_->item;
}

// The item is asked first because it can pause without the player: after its end it says 0 while
// the player's own field may still hold 1.
float Player::rate() const {
    auto item = currentItem();
    if (item) return item->playerRate();
    std::lock_guard lock(state_->m);
    return state_->rate;
}

void Player::setRate(float rate) {
    rate = sanitized(rate);
    std::shared_ptr<PlayerItem> item;
    {
        std::lock_guard lock(state_->m);
        state_->rate = rate;
        // The pointer is copied out so that the item is called without the player's lock held.
        item = state_->item;
    }
    if (item) item->setPlayerRate(rate);
}

TimeControlStatus Player::timeControlStatus() const {
    auto item = currentItem();
    if (item) return item->timeControlStatus();
    std::lock_guard lock(state_->m);
    return state_->rate == 0 ? TimeControlStatus::paused : TimeControlStatus::waitingToPlayAtSpecifiedRate;
}

double Player::currentTime() const {
    auto item = currentItem();
    return item ? item->currentTime() : 0.0;
}

void Player::seek(double seconds) {
    if (auto item = currentItem()) item->seek(seconds);
}

// Carries the current rate over to the new item, so a playing player goes on playing and one whose
// item has ended stays paused.
void Player::replaceCurrentItem(std::shared_ptr<PlayerItem> item) {
    // Read before the exchange, when it still comes from the old item, and before the lock, since
    // rate() takes the same non-recursive mutex.
    float rate = this->rate();
    std::shared_ptr<PlayerItem> old;
    {
        std::lock_guard lock(state_->m);
        old = std::exchange(state_->item, item);
        state_->rate = rate;
    }
    // Setting the same item again leaves its time line and scheduled end untouched.
    if (old == item) return;
    // Without this the replaced item would go on advancing and post its end.
    if (old) old->setPlayerRate(0);
    if (item) item->setPlayerRate(rate);
}

// ---- the player screen

std::string PlayerViewController::className() const { return "AVPlayerViewController"; }

}  // namespace norvia::platform::media
