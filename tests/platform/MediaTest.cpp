// Media: assets read from the boxes of small MP4 files the tests write, player items driven through
// readiness, buffering, stalls, the end and failures, observers with their values, contexts and
// removal, and a player whose time runs on the manual clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ManualClockScope.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Media.h"
#include "NorviaPlatform/NotificationCenter.h"

using namespace norvia::platform;
using namespace norvia::platform::media;
using norvia::test::ManualClockScope;

namespace {

// Writes the low 32 bits of v with the most significant byte first, as MP4 stores its fields. The
// mask drops higher bits: 512 becomes the bytes 0, 0, 2, 0.
std::string be32(uint64_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    return s;
}
// High word first; the shift and the mask split the value so that be32 loses nothing.
std::string be64(uint64_t v) { return be32(v >> 32) + be32(v & 0xFFFFFFFFu); }
// The size field counts itself and the type as well as the payload, hence the 8: box("free", "xx")
// is 10 bytes long. The type must be exactly four characters or the size no longer fits the bytes.
std::string box(const std::string& type, const std::string& payload) {
    return be32(8 + payload.size()) + type + payload;
}
// A complete brand box: major brand, minor version, then three compatible brands of four
// characters each. That is 20 bytes of payload and 28 in all.
std::string ftyp() { return box("ftyp", "isom" + be32(512) + "isomiso2mp41"); }
// Movie header of version 0: a version byte, three flag bytes, then creation time, modification
// time, time scale and duration in 32 bits each. The length in seconds is duration / timescale, so
// (1000, 2500) means 2.5. The 80 zero bytes fill the place of the fields that follow the duration.
std::string mvhd0(uint32_t timescale, uint32_t duration) {
    return box("mvhd", std::string(1, '\0') + std::string(3, '\0') + be32(0) + be32(0) + be32(timescale) +
                           be32(duration) + std::string(80, '\0'));
}
// Version 1 of the same header widens both times and the duration to 64 bits but leaves the time
// scale at 32. The duration therefore starts at byte 24 of the payload instead of byte 16, and a
// reader has to look at the version byte first.
std::string mvhd1(uint32_t timescale, uint64_t duration) {
    return box("mvhd", std::string(1, '\1') + std::string(3, '\0') + be64(0) + be64(0) + be32(timescale) +
                           be64(duration) + std::string(80, '\0'));
}

// A file of the test's own, removed at the end of the scope.
class TempFile {
public:
    explicit TempFile(const std::string& bytes) {
        // The process id in the name keeps test processes that run at the same time apart; the
        // counter does so for files made within one process.
        static std::atomic<int> counter{0};
        path_ = (std::filesystem::temp_directory_path() /
                 ("norvia-media-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".mp4"))
                    .string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the bytes can be read as soon as the constructor returns.
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }
    URL url() const { return URL::fileURL(path_); }

private:
    std::string path_;
};

// An item on a web address, so its readiness, duration and buffering come from the test calls and
// not from a file.
std::shared_ptr<PlayerItem> remoteItem() { return PlayerItem::make(Asset::make("https://cdn.example/ad.mp4")); }

// Counts one notification about one item on the default center for the life of the scope.
class Posts {
public:
    Posts(const char* name, const PlayerItem* item) {
        // The null argument asks for no queue, so the block runs on the thread that posts. It
        // captures this, so the object must stay where it is while registered, and the destructor
        // has to remove the observer before the members go.
        token_ = NotificationCenter::defaultCenter().addObserver(name, item, nullptr, [this](const Notification& n) {
            ++count;
            userInfo = n.userInfo;
        });
    }
    ~Posts() { NotificationCenter::defaultCenter().removeObserver(token_); }
    int count = 0;
    // The information of the latest notification; empty until one arrives, or if that one carried
    // none.
    std::optional<nlohmann::json> userInfo;

private:
    std::shared_ptr<ObserverToken> token_;
};

// One observer call, kept by value so that it can be checked after the call has returned.
struct Seen {
    std::string keyPath;
    KeyValueChange change;
    void* context;
};

// Each case is written to a file of its own and read back through an asset. A usable brand box at
// the start decides whether the asset is playable; the movie header decides only the duration, so
// a damaged header leaves a playable asset of indefinite length.
TEST(MediaAsset, ReadsPlayabilityAndDurationFromTheBoxesOfALocalFile) {
    // The table marks an indefinite duration with NaN. NaN equals nothing, itself included, so the
    // loop has to branch on isnan instead of comparing.
    const double nan = IndefiniteTime;
    struct Case {
        const char* what;
        std::string bytes;
        bool playable;
        double duration;
    };
    // A size field of 1 means that the real size follows the type in 64 bits: 16 bytes of header
    // and 12 of payload in the brand box case. A size of 0 means that the box runs to the end of
    // the file. A duration with all bits set means unknown, and a time scale of zero must not be
    // divided by. Sizes below the header's 8 bytes or past the end of the file stop the search for
    // the movie header. Among the good cases, 6000 / 600 gives 10 and 45000 / 90000 gives 0.5.
    const Case cases[] = {
        {"brand and movie header", ftyp() + box("moov", mvhd0(1000, 2500)), true, 2.5},
        {"64-bit movie header after other boxes", ftyp() + box("free", "xx") + box("moov", mvhd1(600, 6000)), true,
         10.0},
        {"movie header after a track", ftyp() + box("moov", box("trak", "....") + mvhd0(90000, 45000)), true, 0.5},
        {"64-bit size of the brand box",
         be32(1) + "ftyp" + be64(16 + 12) + "isom" + be32(0) + "mp41" + box("moov", mvhd0(1, 7)), true, 7.0},
        {"media data first, then the movie", ftyp() + box("mdat", std::string(64, '\x7f')) + box("moov", mvhd0(10, 5)),
         true, 0.5},
        {"media data to the end of the file", ftyp() + be32(0) + "mdat" + std::string(32, '\0'), true, nan},
        {"no movie box", ftyp(), true, nan},
        {"duration unknown", ftyp() + box("moov", mvhd0(1000, 0xFFFFFFFFu)), true, nan},
        {"time scale zero", ftyp() + box("moov", mvhd0(0, 100)), true, nan},
        {"unknown header version", ftyp() + box("moov", box("mvhd", std::string(1, '\7') + std::string(40, '\0'))),
         true, nan},
        {"movie header cut short", ftyp() + box("moov", box("mvhd", std::string(12, '\0'))), true, nan},
        {"movie box longer than the file", ftyp() + be32(4096) + "moov" + mvhd0(1000, 1000), true, nan},
        {"box smaller than its header", ftyp() + be32(4) + "moov" + mvhd0(1000, 1000), true, nan},
        {"movie before the brand", box("moov", mvhd0(1000, 2500)) + ftyp(), false, nan},
        {"brand box without a brand", box("ftyp", "") + box("moov", mvhd0(1000, 2500)), false, nan},
        {"brand box longer than the file", be32(1 << 20) + "ftypisom", false, nan},
        {"PNG file", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0'), false, nan},
        {"empty file", "", false, nan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file(c.bytes);
        auto asset = Asset::make(file.url());
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->isPlayable(), c.playable);
        EXPECT_FALSE(asset->hasProtectedContent());
        if (std::isnan(c.duration)) EXPECT_TRUE(isIndefinite(asset->duration())) << asset->duration();
        else EXPECT_DOUBLE_EQ(asset->duration(), c.duration);
    }
    // An asset is made even for a path where there is no file; its absence shows only as not
    // playable.
    auto missing = Asset::make(URL::fileURL("/nonexistent/norvia/ad.mp4"));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->isPlayable());
}

// The scheme decides: http, https and file give an asset, other schemes and text without one give
// null.
TEST(MediaAsset, IsMadeForWebAndFileAddressesOnly) {
    struct Case {
        const char* text;
        bool made;
    };
    const Case cases[] = {
        {"https://cdn.example/ad.mp4", true},
        {"http://127.0.0.1:8080/v.mp4", true},
        {"file:///tmp/v.mp4", true},
        {"myapp://video", false},
        {"ftp://cdn.example/v.mp4", false},
        {"tel:123", false},
        {"/tmp/v.mp4", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(static_cast<bool>(Asset::make(c.text)), c.made);
        // A player made straight from a URL has to follow the same rule. Text that gives no URL at
        // all leaves nothing to try here.
        if (auto url = URL::make(c.text)) {
            EXPECT_EQ(static_cast<bool>(Player::make(*url)), c.made);
        }
    }
    // A remote asset knows nothing until the test tells it.
    auto remote = Asset::make("https://cdn.example/ad.mp4");
    EXPECT_FALSE(remote->isPlayable());
    EXPECT_TRUE(isIndefinite(remote->duration()));
    remote->testSetPlayable(true);
    remote->testSetDuration(30);
    EXPECT_TRUE(remote->isPlayable());
    EXPECT_EQ(remote->duration(), 30);
}

// Three observers share one recorder, so the vector shows the order of the calls across key paths
// as well as their values.
TEST(MediaPlayerItem, ObserversSeeNewAndOldValuesWithTheirContext) {
    auto item = PlayerItem::make(Asset::make("https://cdn.example/ad.mp4"), {"playable", "hasProtectedContent"});
    EXPECT_EQ(item->automaticallyLoadedAssetKeys(), (std::vector<std::string>{"playable", "hasProtectedContent"}));
    EXPECT_EQ(item->status(), PlayerItemStatus::unknown);
    EXPECT_TRUE(isIndefinite(item->duration()));
    EXPECT_FALSE(item->isPlaybackLikelyToKeepUp());

    // Only the addresses of these two matter; they are passed as contexts and must come back
    // unchanged.
    int context = 0, otherContext = 0;
    std::vector<Seen> seen;
    // Holds item by reference to check that the observer is handed the very item it was added to.
    auto record = [&](const std::string& keyPath, PlayerItem& observed, const KeyValueChange& change, void* ctx) {
        EXPECT_EQ(&observed, item.get());
        seen.push_back({keyPath, change, ctx});
    };
    const unsigned newOld = KeyValueObservingOptionNew | KeyValueObservingOptionOld;
    item->addObserver("status", newOld, &context, record);
    item->addObserver("playbackLikelyToKeepUp", newOld, &context, record);
    // The initial option makes the call happen inside addObserver, before any change.
    item->addObserver("duration", KeyValueObservingOptionNew | KeyValueObservingOptionInitial, &otherContext, record);
    ASSERT_EQ(seen.size(), 1u);  // the initial call, with the current value and no old one
    EXPECT_EQ(seen[0].keyPath, "duration");
    // An indefinite duration reaches observers as JSON null, not as a NaN number.
    EXPECT_EQ(seen[0].change.newValue, nlohmann::json());
    EXPECT_FALSE(seen[0].change.oldValue);
    EXPECT_EQ(seen[0].context, &otherContext);
    seen.clear();

    // One call changes three values, told in the order duration, status, keep-up. An observer that
    // waits for the ready status has thus already been told the length.
    item->testBecomeReady(12.5);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].keyPath, "duration");
    EXPECT_EQ(seen[0].change.newValue, 12.5);
    EXPECT_FALSE(seen[0].change.oldValue);  // not asked for
    EXPECT_EQ(seen[1].keyPath, "status");
    // A status travels as its number: 0 for unknown, 1 for ready to play, 2 for failed.
    EXPECT_EQ(seen[1].change.oldValue, 0);
    EXPECT_EQ(seen[1].change.newValue, 1);
    EXPECT_EQ(seen[1].context, &context);
    EXPECT_EQ(seen[2].keyPath, "playbackLikelyToKeepUp");
    EXPECT_EQ(seen[2].change.oldValue, false);
    EXPECT_EQ(seen[2].change.newValue, true);
    EXPECT_EQ(item->status(), PlayerItemStatus::readyToPlay);
    EXPECT_EQ(item->duration(), 12.5);
    seen.clear();

    // Only real changes are told; ready is final.
    item->testSetPlaybackLikelyToKeepUp(true);
    // Of these four calls only the failure is told. The keep-up value is true already, and
    // becoming ready again does nothing to an item that is ready or failed, which is why the
    // duration stays 12.5 and not 3.
    item->testBecomeReady(3);
    item->testFail(MediaError{MediaError::Unknown, "AVFoundationErrorDomain", "gone"});
    item->testBecomeReady(3);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].change.oldValue, 1);
    EXPECT_EQ(seen[0].change.newValue, 2);
    EXPECT_EQ(item->error()->localizedDescription, "gone");
    EXPECT_EQ(item->duration(), 12.5);
}

// Becoming ready checks a local file first, so the same call leads to failed for plain text and to
// ready for a real movie header.
TEST(MediaPlayerItem, ALocalFileThatIsNoMovieFailsInsteadOfBecomingReady) {
    TempFile notMovie("just some text");
    auto item = PlayerItem::make(Asset::make(notMovie.url()));
    std::vector<nlohmann::json> statuses;
    item->addObserver(
        "status", KeyValueObservingOptionNew, nullptr,
        [&](const std::string&, PlayerItem&, const KeyValueChange& c, void*) { statuses.push_back(*c.newValue); });
    item->testBecomeReady();
    // A single value, 2: the item went straight to failed without a ready status in between.
    EXPECT_EQ(statuses, std::vector<nlohmann::json>{2});
    ASSERT_TRUE(item->error());
    EXPECT_EQ(item->error()->code, MediaError::FileFormatNotRecognized);
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix and leaves the rest of the text open.
    EXPECT_EQ(item->error()->description().rfind("Error Domain=AVFoundationErrorDomain Code=-11828 \"", 0), 0u);

    // 4000 units at 1000 a second, so 4 seconds are expected although the call below passes no
    // duration.
    TempFile movie(ftyp() + box("moov", mvhd0(1000, 4000)));
    auto ready = PlayerItem::make(Asset::make(movie.url()));
    ready->testBecomeReady();  // with the movie header's duration
    EXPECT_EQ(ready->status(), PlayerItemStatus::readyToPlay);
    EXPECT_EQ(ready->duration(), 4.0);
}

TEST(MediaPlayerItem, RemovedObserversAndObserversOfGoneOwnersAreNotCalled) {
    auto item = remoteItem();
    int a = 0, b = 0;
    std::vector<std::string> calls;
    // The name is captured by value because the parameter is gone once this returns; calls is
    // captured by reference and outlives the observers.
    auto named = [&](std::string name) {
        return [&calls, name](const std::string&, PlayerItem&, const KeyValueChange&, void*) { calls.push_back(name); };
    };
    auto tokenA = item->addObserver("playbackLikelyToKeepUp", KeyValueObservingOptionNew, &a, named("a"));
    item->addObserver("playbackLikelyToKeepUp", KeyValueObservingOptionNew, &b, named("b"));
    auto owner = std::make_shared<int>(1);
    // The observer does not keep its owner alive, so the reset further down really ends the owner.
    item->addObserver(owner, "playbackLikelyToKeepUp", KeyValueObservingOptionNew, &b, named("owned"));
    // The only shared pointer is a temporary, so the owner is already gone when the observer is
    // added.
    std::weak_ptr<int> goneOwner = std::make_shared<int>(2);
    item->addObserver(goneOwner, "playbackLikelyToKeepUp", KeyValueObservingOptionNew, &a, named("never"));
    // An observer that removes a later one: the later one is not started for the same change.
    std::shared_ptr<KeyValueObservation> late;
    // Captures late by reference, since it is assigned only after this observer has been added.
    item->addObserver("playbackLikelyToKeepUp", KeyValueObservingOptionNew, &a,
                      [&](const std::string&, PlayerItem& it, const KeyValueChange&, void*) {
                          calls.push_back("remover");
                          it.removeObserver(late);
                      });
    late = item->addObserver("playbackLikelyToKeepUp", KeyValueObservingOptionNew, &a, named("late"));

    // A new item starts with keep-up false, so this is a real change. Observers are called in the
    // order in which they were added.
    item->testSetPlaybackLikelyToKeepUp(true);
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "owned", "remover"}));
    calls.clear();

    // Three ways to end an observer: through its token, by the end of its owner, and by key path
    // with context. The remover was added with the context of a, so it stays.
    tokenA->invalidate();
    owner.reset();
    item->removeObserver("playbackLikelyToKeepUp", &b);  // only b's context
    item->testSetPlaybackLikelyToKeepUp(false);
    EXPECT_EQ(calls, (std::vector<std::string>{"remover"}));

    // Tokens outlive the item safely.
    auto status = item->addObserver("status", KeyValueObservingOptionNew, nullptr, named("status"));
    item.reset();
    // Both tokens now belong to an item that no longer exists, one still active and one
    // invalidated before; neither call may touch the item.
    status->invalidate();
    tokenA->invalidate();
}

TEST(MediaPlayer, TimeRunsOnTheClockOnlyWhilePlayingAReadyItemThatKeepsUp) {
    // Time stands still except for the calls to advance, so positions can be compared without
    // tolerance for delays.
    ManualClockScope clock;
    auto item = remoteItem();
    auto player = Player::make(item);
    EXPECT_EQ(player->currentItem(), item);
    EXPECT_EQ(player->timeControlStatus(), TimeControlStatus::paused);

    player->play();  // not ready yet: waits
    EXPECT_EQ(player->timeControlStatus(), TimeControlStatus::waitingToPlayAtSpecifiedRate);
    clock->advance(1);
    EXPECT_EQ(player->currentTime(), 0);

    // Becoming ready is enough to start a player that was asked to play earlier; play is not
    // called again.
    item->testBecomeReady(10);
    EXPECT_EQ(player->timeControlStatus(), TimeControlStatus::playing);
    clock->advance(2.5);
    EXPECT_DOUBLE_EQ(player->currentTime(), 2.5);

    // The position freezes at 2.5 and the rate drops to 0, so the next three seconds do not count.
    player->pause();
    clock->advance(3);
    EXPECT_DOUBLE_EQ(item->currentTime(), 2.5);
    EXPECT_EQ(player->rate(), 0);

    player->play();
    item->testSetPlaybackLikelyToKeepUp(false);  // buffering: waits
    EXPECT_EQ(player->timeControlStatus(), TimeControlStatus::waitingToPlayAtSpecifiedRate);
    clock->advance(4);
    EXPECT_DOUBLE_EQ(item->currentTime(), 2.5);
    item->testSetPlaybackLikelyToKeepUp(true);

    // The new rate applies from the current position: 2.5 plus one second at double speed gives
    // 4.5.
    player->setRate(2);
    clock->advance(1);
    EXPECT_DOUBLE_EQ(item->currentTime(), 4.5);
    // A negative rate and NaN both pause rather than play backwards or spoil the position.
    for (float odd : {-1.0f, std::nanf("")}) {
        player->setRate(odd);
        EXPECT_EQ(player->timeControlStatus(), TimeControlStatus::paused);
    }
}

TEST(MediaPlayer, SeeksAreClampedToTheItem) {
    auto item = remoteItem();
    struct Case {
        double to;
        double expected;
    };
    item->seek(25);  // duration unknown: no upper bound yet
    EXPECT_EQ(item->currentTime(), 25);
    item->testBecomeReady(10);
    // The cases run in order on one item, so each starts where the one before it ended: NaN is
    // tried at 10 and the position still reads 10 afterwards. Once the duration is known, 25 is
    // cut to 10, and -1 becomes 0.
    const Case cases[] = {{4, 4}, {-1, 0}, {25, 10}, {std::nan(""), 10}, {0, 0}};
    auto player = Player::make(item);
    for (const auto& c : cases) {
        player->seek(c.to);
        EXPECT_EQ(player->currentTime(), c.expected) << c.to;
    }
}

TEST(MediaPlayer, ReachingTheEndPausesAndPostsTheEndOnceFromTheMainQueue) {
    ManualClockScope clock;
    auto item = remoteItem();
    auto other = remoteItem();
    // Each counter listens for one item only, so the second shows that the end of one item is not
    // reported for another.
    Posts ends(PlayerItemDidPlayToEndTimeNotification, item.get());
    Posts otherEnds(PlayerItemDidPlayToEndTimeNotification, other.get());
    item->testBecomeReady(3);
    auto player = Player::make(item);
    player->play();

    // A pause before the end leaves the end that was due without effect.
    clock->advance(1);
    // Paused at 1 of 3 seconds. The five that follow run well past the moment when the end was
    // due.
    player->pause();
    clock->advance(5);
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(ends.count, 0);

    player->play();
    // Playing resumes at 1, so 1.75 more reaches 2.75, just short of 3. The last quarter second
    // brings the end.
    clock->advance(1.75);
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(ends.count, 0);
    clock->advance(0.25);
    EXPECT_EQ(ends.count, 0);  // handed to the main queue, not posted from the clock
    // The posting waits in the main queue until the test drains it, so the count moves only here.
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(ends.count, 1);
    EXPECT_EQ(player->currentTime(), 3);
    EXPECT_EQ(player->timeControlStatus(), TimeControlStatus::paused);

    // The player paused itself at the end, so more time brings no second notification.
    clock->advance(10);
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(ends.count, 1);
    EXPECT_EQ(otherEnds.count, 0);

    // Rewound, it stays put until played again.
    item->seek(0);
    clock->advance(5);
    EXPECT_EQ(item->currentTime(), 0);
}

TEST(MediaPlayer, StallsFailuresAndForcedEndsArePostedWithTheItem) {
    ManualClockScope clock;
    auto item = remoteItem();
    Posts stalls(PlayerItemPlaybackStalledNotification, item.get());
    Posts failures(PlayerItemFailedToPlayToEndTimeNotification, item.get());
    Posts ends(PlayerItemDidPlayToEndTimeNotification, item.get());
    item->testBecomeReady(60);
    auto player = Player::make(item);
    player->play();
    clock->advance(1);

    // A stall makes the player wait, as a false keep-up value would, but is held apart from that
    // value.
    item->testStall();
    EXPECT_EQ(stalls.count, 1);
    EXPECT_EQ(player->timeControlStatus(), TimeControlStatus::waitingToPlayAtSpecifiedRate);
    EXPECT_TRUE(item->isPlaybackLikelyToKeepUp());  // a stall says nothing about the keep-up value
    clock->advance(2);
    EXPECT_DOUBLE_EQ(item->currentTime(), 1);
    // The value is true before and after, yet the report ends the stall. The position was held at
    // 1, so two more seconds give 3.
    item->testSetPlaybackLikelyToKeepUp(true);  // reported again: playing
    clock->advance(2);
    EXPECT_DOUBLE_EQ(item->currentTime(), 3);

    item->testFailToPlayToEnd(MediaError{MediaError::ContentIsUnavailable, "AVFoundationErrorDomain", "lost"});
    EXPECT_EQ(failures.count, 1);
    ASSERT_TRUE(failures.userInfo);
    // The notification carries the text of the error's description, not an error object.
    EXPECT_EQ((*failures.userInfo)[PlayerItemFailedToPlayToEndTimeErrorKey], item->error()->description());
    EXPECT_EQ(item->status(), PlayerItemStatus::readyToPlay);  // the item's status is not what failed
    EXPECT_EQ(player->timeControlStatus(), TimeControlStatus::paused);

    player->play();
    // Jumps to the duration and posts before it returns, so no drain is needed here, unlike an end
    // reached by the clock.
    item->testPlayToEnd();
    EXPECT_EQ(ends.count, 1);
    EXPECT_EQ(item->currentTime(), 60);
    EXPECT_EQ(player->rate(), 0);
}

TEST(MediaPlayer, AnEndDueForAnItemThatIsGoneDoesNothing) {
    ManualClockScope clock;
    int ends = 0;
    // A null object listens for the end of any item, so a late posting would be counted whichever
    // item it named.
    auto token = NotificationCenter::defaultCenter().addObserver(PlayerItemDidPlayToEndTimeNotification, nullptr,
                                                                 [&](const Notification&) { ++ends; });
    {
        auto item = remoteItem();
        item->testBecomeReady(1);
        auto player = Player::make(item);
        // Schedules an end one second ahead, then item and player go at the closing brace. The
        // clock is moved past that moment afterwards.
        player->play();
    }
    clock->advance(2);
    dispatch::RunLoop::main().drain();
    EXPECT_EQ(ends, 0);
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(MediaPlayer, ReplacingTheItemCarriesTheRateAndStopsTheOldOne) {
    ManualClockScope clock;
    auto first = remoteItem(), second = remoteItem();
    first->testBecomeReady(10);
    second->testBecomeReady(10);
    auto player = Player::make(first);
    player->play();
    clock->advance(1);
    // The player keeps its rate of 1 across the change: the old item stops at 1 and the new one
    // runs for 2 seconds.
    player->replaceCurrentItem(second);
    clock->advance(2);
    EXPECT_DOUBLE_EQ(first->currentTime(), 1);
    EXPECT_DOUBLE_EQ(second->currentTime(), 2);
    // Without an item the time is 0, but the wish to play remains, so the player waits instead of
    // being paused.
    player->replaceCurrentItem(nullptr);
    EXPECT_EQ(player->currentTime(), 0);
    EXPECT_EQ(player->timeControlStatus(), TimeControlStatus::waitingToPlayAtSpecifiedRate);
}

// One thread changes the item and the player while the other adds and removes observers and reads.
// How many calls arrive depends on timing, so only what is left at the end is checked.
TEST(MediaPlayerItem, DriversReadersAndObserversOnSeveralThreads) {
    auto item = remoteItem();
    item->testBecomeReady(1000);
    auto player = Player::make(item);
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::thread driver([&] {
        for (int i = 0; i < 500; ++i) {
            // Becoming ready left the value true, so i = 0 changes nothing and the other 499
            // rounds flip it.
            item->testSetPlaybackLikelyToKeepUp(i % 2 == 0);
            i % 3 ? player->play() : player->pause();
        }
        stop = true;
    });
    std::thread observer([&] {
        while (!stop) {
            auto token =
                item->addObserver("playbackLikelyToKeepUp", KeyValueObservingOptionNew, nullptr,
                                  [&](const std::string&, PlayerItem&, const KeyValueChange&, void*) { ++calls; });
            (void)player->currentTime();
            (void)player->timeControlStatus();
            // Each round ends its own observer, which is what brings the count back to zero at the
            // end.
            token->invalidate();
        }
    });
    // The observer thread loops until the driver sets stop, so the driver ends first.
    driver.join();
    observer.join();
    EXPECT_EQ(item->observerCount(), 0u);
}

}  // namespace
