// Media: an asset for a video address, a player item with its status, buffering, duration and time,
// a player whose time runs on the dispatch clock, key-value-style observation of the item, the item's
// end, failure and stall notifications, and the player screen. Nothing is decoded: a local file is
// only looked at for its MP4 boxes, and everything a real stream would do (become ready, buffer,
// stall, end, fail) is driven by tests through the item's drivers.
//
// Asset, PlayerItem and Player are thread-safe. Observers and notification blocks run on the thread
// that caused the change (the driver's caller, or the main queue for an end reached on the clock);
// no lock is held while they run.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/URL.h"

namespace norvia::platform::media {

// Seconds of a time that is not known yet (a duration before the item is ready, an endless stream).
inline constexpr double IndefiniteTime = std::numeric_limits<double>::quiet_NaN();
inline bool isIndefinite(double seconds) { return std::isnan(seconds); }

// Names of the item's notifications on NotificationCenter::defaultCenter(); the object is the item
// (a const PlayerItem*).
inline constexpr const char* PlayerItemDidPlayToEndTimeNotification = "AVPlayerItemDidPlayToEndTimeNotification";
inline constexpr const char* PlayerItemFailedToPlayToEndTimeNotification =
    "AVPlayerItemFailedToPlayToEndTimeNotification";
inline constexpr const char* PlayerItemPlaybackStalledNotification = "AVPlayerItemPlaybackStalledNotification";
// userInfo key of the failure notification: the error's description() as text.
inline constexpr const char* PlayerItemFailedToPlayToEndTimeErrorKey = "AVPlayerItemFailedToPlayToEndTimeErrorKey";

struct NORVIA_PLATFORM_API MediaError {
    int code = 0;
    std::string domain = "AVFoundationErrorDomain";
    std::string localizedDescription;

    static constexpr int Unknown = -11800;
    static constexpr int FileFormatNotRecognized = -11828;
    static constexpr int ContentIsUnavailable = -11863;

    // "Error Domain=AVFoundationErrorDomain Code=-11800 \"The operation could not be completed\"".
    std::string description() const;
    bool operator==(const MediaError&) const = default;
};

// What a local file's boxes say. Exposed for hosts and tools; Asset uses it.
struct MP4Info {
    bool isMP4 = false;                // the first box is a well-formed "ftyp"
    double duration = IndefiniteTime;  // from "moov"/"mvhd", when present, readable and finite
};
// Reads the top-level boxes of the file (not the media data). Truncated, oversized or nonsensical
// boxes end the walk; an unreadable file is not MP4.
NORVIA_PLATFORM_API MP4Info inspectMP4File(const std::string& path);
// The same walk over bytes already in memory (a downloaded file).
NORVIA_PLATFORM_API MP4Info inspectMP4Bytes(std::string bytes);

// A video at a URL. http, https and file URLs make an asset; other schemes make none.
class NORVIA_PLATFORM_API Asset {
public:
    static std::shared_ptr<Asset> make(const URL& url);
    static std::shared_ptr<Asset> make(const std::string& urlText);

    const URL& url() const { return url_; }
    // A local file: whether it is an MP4 file. A remote asset: false until a test says otherwise.
    bool isPlayable() const;
    bool hasProtectedContent() const { return false; }
    // A local file: the movie header's duration. A remote asset: what a test set. Else indefinite.
    double duration() const;

    // Loads what the asset's boxes say. A remote asset fetches its file once over the shared URL
    // session (capped like every reply) and answers playability and duration from it from then on;
    // a failed fetch or a file that is no MP4 leaves it unplayable. The completion runs on the
    // session's callback queue, or at once on the caller's thread for a local file (already read)
    // and for a remote asset already loaded.
    void loadValuesAsynchronously(std::function<void()> completion);
    // Whether a remote asset's fetch has finished (a local file: always).
    bool isLoaded() const;

#ifdef NORVIA_TEST_DRIVERS
    // Drivers for remote assets (a local file answers from its boxes; these override it).
    void testSetPlayable(bool playable);
    void testSetDuration(double seconds);
#endif  // NORVIA_TEST_DRIVERS

private:
    struct Made {
        explicit Made() = default;
    };

public:
    Asset(Made, URL url);
    ~Asset();

private:
    struct State;
    URL url_;
    std::shared_ptr<State> state_;  // shared with a fetch in flight
};

enum class PlayerItemStatus : int { unknown = 0, readyToPlay = 1, failed = 2 };
enum class TimeControlStatus : int { paused = 0, waitingToPlayAtSpecifiedRate = 1, playing = 2 };

// Options of an observation, combinable with |.
enum KeyValueObservingOptions : unsigned {
    KeyValueObservingOptionNew = 1,
    KeyValueObservingOptionOld = 2,
    KeyValueObservingOptionInitial = 4,  // one call at once, with the current value as new
};

// A change as an observer sees it. Values are numbers or booleans ("status" is the status as a number,
// "playbackLikelyToKeepUp" a boolean, "duration" seconds, null while indefinite); a value the options
// did not ask for is absent.
struct NORVIA_PLATFORM_API KeyValueChange {
    std::optional<nlohmann::json> newValue;
    std::optional<nlohmann::json> oldValue;
};

class PlayerItem;

// Returned by PlayerItem::addObserver. invalidate() (or the item's removeObserver) stops the calls;
// it is safe and does nothing once the item is gone. Dropping the token does not remove the observer.
class NORVIA_PLATFORM_API KeyValueObservation {
public:
    KeyValueObservation(const KeyValueObservation&) = delete;
    KeyValueObservation& operator=(const KeyValueObservation&) = delete;
    ~KeyValueObservation();
    const std::string& keyPath() const { return keyPath_; }
    void* context() const { return context_; }
    void invalidate();

    struct ItemState;
    KeyValueObservation(std::weak_ptr<ItemState> item, uint64_t id, std::string keyPath, void* context);

private:
    std::weak_ptr<ItemState> item_;
    uint64_t id_;
    std::string keyPath_;
    void* context_;
};

// What the player item plays. Key paths that can be observed: "status", "playbackLikelyToKeepUp",
// "duration".
class NORVIA_PLATFORM_API PlayerItem : public std::enable_shared_from_this<PlayerItem> {
public:
    using Observer =
        std::function<void(const std::string& keyPath, PlayerItem& item, const KeyValueChange& change, void* context)>;

    static std::shared_ptr<PlayerItem> make(std::shared_ptr<Asset> asset,
                                            std::vector<std::string> automaticallyLoadedAssetKeys = {});
    ~PlayerItem();
    PlayerItem(const PlayerItem&) = delete;
    PlayerItem& operator=(const PlayerItem&) = delete;

    const std::shared_ptr<Asset>& asset() const { return asset_; }
    const std::vector<std::string>& automaticallyLoadedAssetKeys() const { return keys_; }

    PlayerItemStatus status() const;
    // Set when the status is failed, or after a failure to play to the end.
    std::optional<MediaError> error() const;
    // Indefinite until the item is ready.
    double duration() const;
    // Seconds from the start; moves while a player plays the item.
    double currentTime() const;
    bool isPlaybackLikelyToKeepUp() const;
    // Moves the current time, clamped to [0, duration] (to 0 or more while the duration is unknown).
    void seek(double seconds);

    // The observer runs after each change of keyPath's value (and once at once with the Initial option).
    // With an owner, it runs only while the owner is alive (kept alive for the call).
    std::shared_ptr<KeyValueObservation> addObserver(const std::string& keyPath, unsigned options, void* context,
                                                     Observer observer);
    std::shared_ptr<KeyValueObservation> addObserver(std::weak_ptr<const void> owner, const std::string& keyPath,
                                                     unsigned options, void* context, Observer observer);
    void removeObserver(const std::shared_ptr<KeyValueObservation>& observation);
    // Removes every observation of keyPath with this context.
    void removeObserver(const std::string& keyPath, void* context);

#ifdef NORVIA_TEST_DRIVERS
    // Observations currently held.
    size_t observerCount() const;
    // ---- test drivers
    // Ready to play with this duration (indefinite for a live stream); the item then usually keeps up.
    // A local asset that is not playable fails instead, with FileFormatNotRecognized.
    void testBecomeReady(double durationSeconds, bool likelyToKeepUp = true);
    void testBecomeReady();  // with the asset's own duration
    void testFail(MediaError error);
    void testSetPlaybackLikelyToKeepUp(bool likelyToKeepUp);
    // Posts the stall notification; a player waits (its time stops) until keep-up is reported again.
    void testStall();
    // Jumps to the end, stops a player and posts the end notification.
    void testPlayToEnd();
    // Records the error and posts the failure notification; a player stops.
    void testFailToPlayToEnd(MediaError error);
#endif  // NORVIA_TEST_DRIVERS

private:
    friend class Player;
    struct Made {
        explicit Made() = default;
    };
    struct NORVIA_PLATFORM_LOCAL Pending;
    // The player's side: the rate it asks for (0 when it lets go of the item) and what it sees.
    void setPlayerRate(float rate);
    float playerRate() const;
    TimeControlStatus timeControlStatus() const;
    // Runs on the main queue when the clock reaches the end computed for this generation.
    void reachEndIfDue(uint64_t generation);
    void scheduleEndLocked();
    void deliver(const std::vector<Pending>& changes);
    void post(const char* name, std::optional<nlohmann::json> userInfo = std::nullopt);

public:
    PlayerItem(Made, std::shared_ptr<Asset> asset, std::vector<std::string> keys);

private:
    std::shared_ptr<Asset> asset_;
    std::vector<std::string> keys_;
    std::shared_ptr<KeyValueObservation::ItemState> state_;
};

// Plays one item. Its time runs on the dispatch clock while the rate is not 0 and the item is ready,
// keeps up and is not stalled. Reaching the duration pauses the player and posts the end notification
// from the main queue.
class NORVIA_PLATFORM_API Player {
public:
    static std::shared_ptr<Player> make(std::shared_ptr<PlayerItem> item);
    static std::shared_ptr<Player> make(const URL& url);  // nullptr when no asset can be made
    ~Player();

    std::shared_ptr<PlayerItem> currentItem() const;
    void play() { setRate(1.0); }
    void pause() { setRate(0.0); }
    float rate() const;
    void setRate(float rate);
    TimeControlStatus timeControlStatus() const;
    // The current item's time (0 without one).
    double currentTime() const;
    void seek(double seconds);
    void replaceCurrentItem(std::shared_ptr<PlayerItem> item);

private:
    struct Made {
        explicit Made() = default;
    };

public:
    Player(Made, std::shared_ptr<PlayerItem> item);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The full-screen player screen. Subclassable; main thread only, like every view controller.
class NORVIA_PLATFORM_API PlayerViewController : public ui::ViewController {
public:
    std::string className() const override;
    std::shared_ptr<Player> player() const { return player_; }
    void setPlayer(std::shared_ptr<Player> player) { player_ = std::move(player); }
    bool showsPlaybackControls() const { return showsPlaybackControls_; }
    void setShowsPlaybackControls(bool shows) { showsPlaybackControls_ = shows; }

private:
    std::shared_ptr<Player> player_;
    bool showsPlaybackControls_ = true;
};

}  // namespace norvia::platform::media
