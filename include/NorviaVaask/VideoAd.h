// The full-screen video ad: a player screen that presents itself over the key window's root view
// controller, plays the SDK's sample video with a thin red progress bar at the bottom and a loading
// overlay while the video is not ready or stalls, and reports every event to its VideoAdDelegate.
// As a rewarded video its close button shows only after 5 s and the reward follows the end; as a
// plain full-screen video the close button is there at once and a tap opens the store page in the
// in-app browser. The video does not come from the ad feed and no tracker is sent.
//
//   auto ad = std::make_shared<FullScreenVideoAd>();
//   ad->setVideoDelegate(delegate);   // held weakly
//   ad->build(VideoAdType::reward);
//
// Main thread only, like every view controller. While presented the ad is kept alive by the
// controller that presents it; nothing of its own (timer, delayed close button, observers, button
// and tap actions) keeps it alive, so an ad that is never shown goes away with the host's last
// reference.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Media.h"
#include "NorviaPlatform/NotificationCenter.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaVaask/Export.h"

namespace norvia {

enum class VideoAdType { reward, fullScreen };

class VideoAdDelegate;

class NORVIA_API FullScreenVideoAd : public platform::media::PlayerViewController {
public:
    // What a rewarded video grants once it has played to its end.
    struct ReceivedReward {
        std::string name;
        nlohmann::json value;
        bool operator==(const ReceivedReward&) const = default;
    };

    FullScreenVideoAd();
    // Restored from an archive: the same starting values.
    struct FromCoder {
        explicit FromCoder() = default;
    };
    explicit FullScreenVideoAd(FromCoder);
    ~FullScreenVideoAd() override;

    VideoAdType adType() const;
    void setAdType(VideoAdType type);
    std::shared_ptr<VideoAdDelegate> videoDelegate() const;
    void setVideoDelegate(std::weak_ptr<VideoAdDelegate> delegate);

    // Sets the type and presents the ad over full screen from the key window's root view controller
    // (nothing is presented without one, or when the ad is not held by a shared_ptr).
    virtual void build(VideoAdType type);
    // The close button's action: closed after the end, a failure without error before it; dismisses.
    virtual void closeAd();
    // Makes the asset, item and player for the address and starts observing them. An address that is
    // no usable video URL makes no player (the overlay then stays until the ad is closed).
    virtual void prepareToPlay(const std::string& url);
    // Starts the player and the 0.1 s progress timer, unless it already plays.
    virtual void play();
    virtual void reachTheEndOfTheVideo(const platform::Notification& notification);
    virtual void failedPlayback(const platform::Notification& notification);
    virtual void playbackStalled(const platform::Notification& notification);
    virtual void videoTapped();

    unsigned supportedInterfaceOrientations() const override;
    void viewWillAppear(bool animated) override;
    // Changes of the observed player item arrive here; other contexts are not the ad's.
    virtual void observeValue(const std::optional<std::string>& keyPath, platform::media::PlayerItem* object,
                              const platform::media::KeyValueChange& change, void* context);
    // The app is about to resign active.
    void willLeaveApplication();

    // Read-only views of the ad's state (for hosts that inspect it, and tests).
    platform::ui::DeviceOrientation orientation() const;
    const std::shared_ptr<platform::dispatch::Timer>& playerTimer() const;
    double screenWidth() const;
    double screenHeight() const;
    bool startedBuffering() const;
    const std::shared_ptr<platform::media::Asset>& asset() const;
    const std::shared_ptr<platform::media::PlayerItem>& playerItem() const;
    bool reachedEnd() const;
    const std::vector<std::string>& requiredAssetKeys() const;
    // Created on first use.
    std::shared_ptr<platform::ui::Button> closeButton();
    std::shared_ptr<platform::ui::ProgressView> progressView();

private:
    void setUpOnce();
    void stopObservingItem();
    void addTapRecognizerOnce();
    void showOverlay();
    void removeOverlay();
    void stopTimer();
    void progressTick();
    std::weak_ptr<FullScreenVideoAd> weakSelf();

    // The state, out of the class's layout (which stays the same as it grows); never null.
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Held weakly by the ad. Calls come on the main thread, except those the player item's observation
// and notifications trigger, which come where the item reports them.
class NORVIA_API VideoAdDelegate {
public:
    virtual ~VideoAdDelegate();
    virtual void earnedVideoAd(FullScreenVideoAd& ad, const FullScreenVideoAd::ReceivedReward& didRewardUserWith) = 0;
    // The player item is ready to play.
    virtual void videoAdReceived(FullScreenVideoAd& ad) = 0;
    // The user tapped the video; the store page opens.
    virtual void videoAdOpened(FullScreenVideoAd& ad) = 0;
    // play() started the player.
    virtual void videoAdStartedPlaying(FullScreenVideoAd& ad) = 0;
    // The video played to its end.
    virtual void videoAdFinishedPlaying(FullScreenVideoAd& ad) = 0;
    // Closed after the end.
    virtual void videoAdClosed(FullScreenVideoAd& ad) = 0;
    // The app is about to resign active.
    virtual void videoAdWillLeaveApplication(FullScreenVideoAd& ad) = 0;
    // The item failed, playback failed before the end, or the ad was closed before the end (no error).
    virtual void videoFailed(FullScreenVideoAd& ad,
                             const std::optional<platform::media::MediaError>& didFailToLoadWithError) = 0;
};

}  // namespace norvia
