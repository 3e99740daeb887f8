// The full-screen video ad. Every block the ad hands to the platform (the delayed close button, the
// progress timer, the item's observers and notifications, the button and tap actions) holds it weakly:
// the presenting controller is what keeps a shown ad alive, and an ad that is never shown is released
// with the host's last reference.
#include "NorviaVaask/VideoAd.h"

#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/SafariViewController.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIColor.h"
#include "NorviaPlatform/URL.h"
#include "ads/AdScreenHelpers.h"
#include "ads/CloseButton.h"
#include "settings/Settings.h"

namespace norvia {

namespace ui = platform::ui;
namespace media = platform::media;
namespace console = platform::console;
namespace dispatch = platform::dispatch;

// Presents a video over the key window's root controller and reports its course to a weakly held
// delegate. build picks the kind of ad and presents it; the first viewWillAppear then queues
// setUpOnce, which loads the item, starts playback with a progress timer and adds the close
// button. From there the item's observations and notifications drive the shared state: the loading
// overlay, the end mark and the reward. closeAd or videoTapped ends the showing, and what closing
// reports depends on whether the end was reached.
VideoAdDelegate::~VideoAdDelegate() = default;

namespace {

// Seconds, counted from build and not from the start of playback, so a slow load uses up part of
// the wait.
constexpr double kRewardCloseDelay = 5.0;
constexpr double kProgressInterval = 0.1;
constexpr double kProgressHeight = 5;
constexpr double kOverlayAlpha = 0.8;
// Origin, then size: the button covers 16 to 46 on both axes.
const ui::Rect kCloseFrame(16, 16, 30, 30);
constexpr const char* kRewardName = "Yeeeey!";
constexpr int kRewardValue = 200;

// The screen's fixed diagnostics are written as debug descriptions of their text: in double quotes.
void debugLine(const std::string& text) { console::print("\"" + text + "\""); }

// How the platform prints an optional text ("Optional(\"...\")" or "nil") and an optional error.
std::string optionalText(const std::optional<std::string>& text) {
    // The text goes in as it stands, without escaping quotes inside it: a text abc prints as
    // Optional("abc").
    return text ? "Optional(\"" + *text + "\")" : std::string("nil");
}
std::string optionalError(const std::optional<media::MediaError>& error) {
    return error ? "Optional(" + error->description() + ")" : std::string("nil");
}

}  // namespace

// ---- making ---------------------------------------------------------------------------------

// The ad's state, kept out of its layout.
struct FullScreenVideoAd::Impl {
    // Read once in the constructor. supportedInterfaceOrientations answers from this value, so
    // turning the device later does not change the answer.
    ui::DeviceOrientation orientation{};
    // Null before the first play and again after stopTimer; play treats a null timer and an
    // invalidated one alike.
    std::shared_ptr<dispatch::Timer> playerTimer;
    double screenWidth = 0, screenHeight = 0;
    // Pairs the showing and removal of the overlay in observeValue, so that repeated reports of
    // the same value do nothing.
    bool startedBuffering = false;
    int playerItemContext = 0;  // its address tells the ad's observations from others
    std::shared_ptr<media::Asset> asset;
    std::shared_ptr<media::PlayerItem> playerItem;
    VideoAdType adType = VideoAdType::fullScreen;
    // Set when the item plays to its end and not cleared afterwards; closeAd chooses its delegate
    // call by it.
    bool reachedEnd = false;
    std::vector<std::string> requiredAssetKeys{"playable", "hasProtectedContent"};
    mutable std::mutex delegateMutex;  // observation handlers run where they are delivered
    // The ad does not keep its delegate alive. Each use goes through videoDelegate(), which gives
    // null once the host has let go of it.
    std::weak_ptr<VideoAdDelegate> videoDelegate;
    std::shared_ptr<ui::Button> closeButton;
    std::shared_ptr<ui::ProgressView> progressView;

    bool setUp = false;     // the player, its observers and the close button: once per ad
    bool rewarded = false;  // the reward: once per ad
    // Doubles as the mark that the recognizer was added: non-null means the view already has it.
    std::shared_ptr<ui::TapGestureRecognizer> tapRecognizer;
    // Kept, like the tokens below, so that stopObservingItem can end each registration one by one.
    std::vector<std::shared_ptr<media::KeyValueObservation>> itemObservations;
    std::vector<std::shared_ptr<platform::ObserverToken>> notificationTokens;
};

FullScreenVideoAd::FullScreenVideoAd() : impl_(std::make_unique<Impl>()) {
    impl_->orientation = ui::Device::current().orientation();
    const ui::Rect screen = ui::Screen::main().bounds();
    impl_->screenWidth = screen.width;
    impl_->screenHeight = screen.height;
}

// Starts from the same state as the default constructor; nothing is read from a coder.
FullScreenVideoAd::FullScreenVideoAd(FromCoder) : FullScreenVideoAd() {}

// The blocks hold the ad weakly and would find nothing by now, but a weak capture alone does not
// stop a repeating timer or end an observation, so both are ended here. impl_ is still whole while
// this body runs.
FullScreenVideoAd::~FullScreenVideoAd() {
    stopObservingItem();
    if (impl_->playerTimer) impl_->playerTimer->invalidate();
    debugLine("Video View deinited");
}

VideoAdType FullScreenVideoAd::adType() const { return impl_->adType; }
void FullScreenVideoAd::setAdType(VideoAdType type) { impl_->adType = type; }
ui::DeviceOrientation FullScreenVideoAd::orientation() const { return impl_->orientation; }
const std::shared_ptr<dispatch::Timer>& FullScreenVideoAd::playerTimer() const { return impl_->playerTimer; }
double FullScreenVideoAd::screenWidth() const { return impl_->screenWidth; }
double FullScreenVideoAd::screenHeight() const { return impl_->screenHeight; }
bool FullScreenVideoAd::startedBuffering() const { return impl_->startedBuffering; }
const std::shared_ptr<media::Asset>& FullScreenVideoAd::asset() const { return impl_->asset; }
const std::shared_ptr<media::PlayerItem>& FullScreenVideoAd::playerItem() const { return impl_->playerItem; }
bool FullScreenVideoAd::reachedEnd() const { return impl_->reachedEnd; }
const std::vector<std::string>& FullScreenVideoAd::requiredAssetKeys() const { return impl_->requiredAssetKeys; }

// The inherited weak pointer has the base type, so it is locked, cast down and made weak again. It
// is empty when no shared_ptr owns the ad, as during construction and destruction; a block made
// with it then would do nothing.
std::weak_ptr<FullScreenVideoAd> FullScreenVideoAd::weakSelf() {
    return std::static_pointer_cast<FullScreenVideoAd>(weak_from_this().lock());
}

// Returns a strong reference and gives up the mutex before the caller uses it. A delegate may
// therefore call setVideoDelegate from inside a callback without deadlocking on delegateMutex.
std::shared_ptr<VideoAdDelegate> FullScreenVideoAd::videoDelegate() const {
    std::lock_guard lock(impl_->delegateMutex);
    return impl_->videoDelegate.lock();
}

void FullScreenVideoAd::setVideoDelegate(std::weak_ptr<VideoAdDelegate> delegate) {
    std::lock_guard lock(impl_->delegateMutex);
    impl_->videoDelegate = std::move(delegate);
}

// Made hidden on first use and kept, so build, the delayed reveal and setUpOnce all work on one
// button. Whether it shows is stored on the button itself, so it does not matter if it is revealed
// before or after it joins the view.
std::shared_ptr<ui::Button> FullScreenVideoAd::closeButton() {
    if (!impl_->closeButton) {
        auto weak = weakSelf();
        auto button = std::make_shared<CloseButton>(
            [weak](ui::Control&) {
                if (auto self = weak.lock()) self->closeAd();
            },
            ui::ControlEvent::touchUpInside);
        button->setHidden(true);
        impl_->closeButton = std::move(button);
    }
    return impl_->closeButton;
}

std::shared_ptr<ui::ProgressView> FullScreenVideoAd::progressView() {
    if (!impl_->progressView) {
        impl_->progressView = std::make_shared<ui::ProgressView>(ui::ProgressView::Style::bar);
        impl_->progressView->setTrackTintColor(ui::Color::lightGrayColor());
        impl_->progressView->setProgressTintColor(ui::Color::redColor());
        // A strip along the bottom edge: on a screen 800 high the bar starts at 795 and is 5 high.
        // The size is the one read at construction.
        impl_->progressView->setFrame(
            ui::Rect(0, impl_->screenHeight - kProgressHeight, impl_->screenWidth, kProgressHeight));
    }
    return impl_->progressView;
}

// ---- presenting -----------------------------------------------------------------------------

void FullScreenVideoAd::build(VideoAdType type) {
    // Both branches set the type before the ad is presented, because viewWillAppear reads it to
    // decide whether the video can be tapped from the start.
    if (type == VideoAdType::reward) {
        debugLine("REWARD-FW");
        impl_->adType = VideoAdType::reward;
        auto weak = weakSelf();
        dispatch::Queue::main()->asyncAfter(kRewardCloseDelay, [weak] {
            if (auto self = weak.lock()) self->closeButton()->setHidden(false);
        });
    } else {
        debugLine("FS VIDEO-FW");
        impl_->adType = VideoAdType::fullScreen;
        closeButton()->setHidden(false);
    }
    setModalPresentationStyle(ui::ModalPresentationStyle::overFullScreen);
    // present needs a shared owner for the ad and a root controller to present on. Without either,
    // nothing is shown and the delegate is not told.
    auto self = weak_from_this().lock();
    auto root = keyRootViewController();
    if (self && root) root->present(self, true);
}

void FullScreenVideoAd::viewWillAppear(bool animated) {
    PlayerViewController::viewWillAppear(animated);
    auto weak = weakSelf();
    // Queued, so the setup runs only after this method has returned; an ad released in between is
    // not set up at all.
    dispatch::Queue::main()->async([weak] {
        if (auto self = weak.lock()) self->setUpOnce();
    });
    setShowsPlaybackControls(false);
    // A full-screen ad can be tapped from its first appearance. A reward ad gets its recognizer
    // only in reachTheEndOfTheVideo.
    if (impl_->adType == VideoAdType::fullScreen) addTapRecognizerOnce();
}

// The loading, the player, its observers and the close button belong to the ad, not to each
// appearance: a screen that appears again (after something shown over it) must not observe twice,
// run a second timer or grant a second reward.
void FullScreenVideoAd::setUpOnce() {
    if (impl_->setUp) return;
    // Set before the work, since play() calls the delegate: anything that leads back here from
    // that call finds the setup already taken.
    impl_->setUp = true;
    showOverlay();
    // Must come before play(), which starts whatever player this call has set.
    prepareToPlay(setting(Setting::VideoSampleUrl));
    play();
    auto button = closeButton();
    button->setFrame(kCloseFrame);
    // Added last, after the overlay and the progress bar, so that the button lies over both and
    // can be pressed while the video loads.
    view()->addSubview(button);
}

void FullScreenVideoAd::addTapRecognizerOnce() {
    // Asked for by viewWillAppear and again at the end of the video; for a full-screen ad the
    // second request ends here.
    if (impl_->tapRecognizer) return;
    auto weak = weakSelf();
    impl_->tapRecognizer = std::make_shared<ui::TapGestureRecognizer>([weak](ui::GestureRecognizer&) {
        if (auto self = weak.lock()) self->videoTapped();
    });
    view()->addGestureRecognizer(impl_->tapRecognizer);
}

unsigned FullScreenVideoAd::supportedInterfaceOrientations() const {
    return fullScreenSupportedOrientations(impl_->orientation);
}

// ---- loading and playing --------------------------------------------------------------------

void FullScreenVideoAd::stopObservingItem() {
    // Works on empty lists too, so the destructor may call it for an ad that was never set up.
    // Clearing the lists makes a repeated call harmless.
    for (auto& observation : impl_->itemObservations) observation->invalidate();
    impl_->itemObservations.clear();
    auto& center = platform::NotificationCenter::defaultCenter();
    for (auto& token : impl_->notificationTokens) center.removeObserver(token);
    impl_->notificationTokens.clear();
}

// Loads the item and hooks up everything that reports on it. If the text is no URL or gives no
// asset, the player is left as it was, while the progress bar and the resign-active observer are
// still added.
void FullScreenVideoAd::prepareToPlay(const std::string& url) {
    // A second call replaces the first item's observation instead of adding to it.
    stopObservingItem();
    auto weak = weakSelf();
    std::weak_ptr<const void> owner = weak;
    if (auto parsed = platform::URL::make(url)) {
        if (auto asset = media::Asset::make(*parsed)) {
            impl_->asset = asset;
            impl_->playerItem = media::PlayerItem::make(impl_->asset, impl_->requiredAssetKeys);
            const unsigned options = media::KeyValueObservingOptionNew | media::KeyValueObservingOptionOld;
            auto observe = [weak](const std::string& keyPath, media::PlayerItem& item,
                                  const media::KeyValueChange& change, void* context) {
                if (auto self = weak.lock()) self->observeValue(keyPath, &item, change, context);
            };
            // Registered before the item is handed to a player, so that a status change caused by
            // loading finds its observer in place. The context address passed here is what
            // observeValue checks first.
            for (const char* keyPath : {"status", "playbackLikelyToKeepUp"})
                impl_->itemObservations.push_back(
                    impl_->playerItem->addObserver(owner, keyPath, options, &impl_->playerItemContext, observe));
            setPlayer(media::Player::make(impl_->playerItem));
        }
    }
    view()->addSubview(progressView());

    auto& center = platform::NotificationCenter::defaultCenter();
    // The item's notifications only for this ad's own item: with no item there is nothing to observe,
    // and observing every item would end (and reward) this ad with another player's video.
    if (auto item = player() ? player()->currentItem() : nullptr) {
        using Handler = void (FullScreenVideoAd::*)(const platform::Notification&);
        // Pairs each notification with a member function, so one block can serve all three. The
        // block copies the handler pointer, because this table is gone when a notification
        // arrives.
        const std::pair<const char*, Handler> itemNotifications[] = {
            {media::PlayerItemDidPlayToEndTimeNotification, &FullScreenVideoAd::reachTheEndOfTheVideo},
            {media::PlayerItemFailedToPlayToEndTimeNotification, &FullScreenVideoAd::failedPlayback},
            {media::PlayerItemPlaybackStalledNotification, &FullScreenVideoAd::playbackStalled},
        };
        for (const auto& [name, handler] : itemNotifications) {
            impl_->notificationTokens.push_back(
                center.addObserver(owner, name, item.get(), nullptr, [weak, handler](const platform::Notification& n) {
                    if (auto self = weak.lock()) ((*self).*handler)(n);
                }));
        }
    }
    // Registered with no sender to match and outside the item check, as it concerns the
    // application and not the video. Its token joins the same list, so a second prepareToPlay
    // replaces it as well.
    impl_->notificationTokens.push_back(center.addObserver(owner, ui::ApplicationWillResignActiveNotification, nullptr,
                                                           nullptr, [weak](const platform::Notification&) {
                                                               if (auto self = weak.lock())
                                                                   self->willLeaveApplication();
                                                           }));
}

void FullScreenVideoAd::play() {
    auto currentPlayer = player();
    // Returning here also skips the delegate call below, so a video that is already running is not
    // announced as started again.
    if (currentPlayer && currentPlayer->timeControlStatus() == media::TimeControlStatus::playing) return;
    if (currentPlayer) currentPlayer->play();
    // A player that waits for its item is not "playing" yet: a second call then must not start a
    // second timer beside the first.
    if (!impl_->playerTimer || !impl_->playerTimer->isValid()) {
        auto weak = weakSelf();
        impl_->playerTimer =
            dispatch::Timer::scheduledRepeating(kProgressInterval, dispatch::Queue::main(), [weak](dispatch::Timer&) {
                if (auto self = weak.lock()) self->progressTick();
            });
    }
    // Without a player the timer still runs, its ticks returning early, but no start is reported.
    if (currentPlayer) {
        if (auto delegate = videoDelegate()) delegate->videoAdStartedPlaying(*this);
    }
}

// Moves the bar to the played fraction: 3 seconds into a 12 second video gives 3 / 12 = 0.25.
// Without a current item the bar stays where it is.
void FullScreenVideoAd::progressTick() {
    auto currentPlayer = player();
    auto item = currentPlayer ? currentPlayer->currentItem() : nullptr;
    if (!item) return;
    const double current = item->currentTime();
    const double duration = item->duration();
    // Unknown until the item is ready; a duration that is not positive (an empty or broken file) says
    // as little and would make the fraction infinite or NaN.
    if (!std::isfinite(duration) || duration <= 0 || !std::isfinite(current)) return;
    progressView()->setProgress(static_cast<float>(current / duration), true);
}

// Also drops the timer, so that playerTimer() gives null and a later play() schedules a new one.
// Calling it with no timer does nothing.
void FullScreenVideoAd::stopTimer() {
    if (impl_->playerTimer) impl_->playerTimer->invalidate();
    impl_->playerTimer.reset();
}

void FullScreenVideoAd::showOverlay() {
    eActivityStartAnimating(*this, ui::Color::blackColor(), ui::Color::whiteColor().withAlphaComponent(kOverlayAlpha));
}

// The ad keeps no pointer to the overlay and finds it by its tag. With none on the view this does
// nothing, so callers need not know whether one is showing.
void FullScreenVideoAd::removeOverlay() {
    if (auto overlay = view()->viewWithTag(kLoadingOverlayTag)) overlay->removeFromSuperview();
}

// ---- what the item reports ------------------------------------------------------------------

void FullScreenVideoAd::observeValue(const std::optional<std::string>& keyPath, media::PlayerItem* object,
                                     const media::KeyValueChange& change, void* context) {
    if (context != &impl_->playerItemContext) return;  // not the ad's observation: the base observes nothing
    if (!keyPath) return;
    auto keep = weak_from_this().lock();  // a delegate may drop the host's last reference

    if (*keyPath == "playbackLikelyToKeepUp") {
        auto currentPlayer = player();
        auto item = currentPlayer ? currentPlayer->currentItem() : nullptr;
        if (!item) return;
        // Read from the item and not from the change, so the latest state counts. Reports of
        // false, false, true show the overlay once, ignore the second and then remove it.
        const bool keepsUp = item->isPlaybackLikelyToKeepUp();
        if (!keepsUp && !impl_->startedBuffering) {
            impl_->startedBuffering = true;
            showOverlay();
        } else if (keepsUp && impl_->startedBuffering) {
            impl_->startedBuffering = false;
            removeOverlay();
        }
        return;
    }
    if (*keyPath != "status") return;

    std::optional<int> status;
    // A missing value or one that is not an integer leaves status empty, which is handled below
    // like the unknown status.
    if (change.newValue && change.newValue->is_number_integer()) status = change.newValue->get<int>();
    if (!status || *status == static_cast<int>(media::PlayerItemStatus::unknown)) {
        debugLine("status (waiting) unknown");
        return;
    }
    if (*status == static_cast<int>(media::PlayerItemStatus::readyToPlay)) {
        if (auto delegate = videoDelegate()) delegate->videoAdReceived(*this);
        removeOverlay();
    } else if (*status == static_cast<int>(media::PlayerItemStatus::failed)) {
        // The item may be null, in which case the log prints nil twice and the delegate gets no
        // error.
        const auto error = object ? object->error() : std::nullopt;
        console::print("Error: " + optionalText(error ? std::optional(error->localizedDescription) : std::nullopt) +
                       ", error: " + optionalError(error));
        if (auto delegate = videoDelegate()) delegate->videoFailed(*this, error);
        removeOverlay();
    }
}

void FullScreenVideoAd::playbackStalled(const platform::Notification&) { showOverlay(); }

void FullScreenVideoAd::reachTheEndOfTheVideo(const platform::Notification&) {
    auto keep = weak_from_this().lock();
    progressView()->removeFromSuperview();
    // From here on a reward ad can be tapped too; a full-screen ad already has its recognizer.
    addTapRecognizerOnce();
    stopTimer();
    // Set before any delegate call: if a callback leads to closeAd, the ad is then reported as
    // closed and not as failed.
    impl_->reachedEnd = true;
    if (auto currentPlayer = player()) {
        if (auto item = currentPlayer->currentItem()) item->seek(0);
    }
    // One strong reference serves both calls below, so the receiver told of the end is also the
    // one given the reward, even if the delegate is replaced in between.
    auto delegate = videoDelegate();
    if (delegate) delegate->videoAdFinishedPlaying(*this);
    removeOverlay();
    if (impl_->adType == VideoAdType::reward && !impl_->rewarded) {
        // Marked before the call, so playing to the end again from within it cannot grant a second
        // reward. It is marked without a delegate too: one set later does not receive the reward
        // for an earlier end.
        impl_->rewarded = true;
        if (delegate) delegate->earnedVideoAd(*this, ReceivedReward{kRewardName, kRewardValue});
    }
}

// Passes on the current item's error, or none when there is no player or item. It neither pauses
// nor dismisses, so the screen stays up for the user to close.
void FullScreenVideoAd::failedPlayback(const platform::Notification&) {
    auto keep = weak_from_this().lock();
    removeOverlay();
    auto currentPlayer = player();
    auto item = currentPlayer ? currentPlayer->currentItem() : nullptr;
    if (auto delegate = videoDelegate()) delegate->videoFailed(*this, item ? item->error() : std::nullopt);
    debugLine("Failed playback");
}

void FullScreenVideoAd::willLeaveApplication() {
    if (auto delegate = videoDelegate()) delegate->videoAdWillLeaveApplication(*this);
}

// ---- the user's actions ---------------------------------------------------------------------

void FullScreenVideoAd::closeAd() {
    auto keep = weak_from_this().lock();  // the dismissal lets go of the presented ad
    debugLine("CLOSE VIDEO AD");
    if (auto delegate = videoDelegate()) {
        // Closing before the end is reported as a failure without an error; only a video that has
        // played through counts as closed.
        if (impl_->reachedEnd) delegate->videoAdClosed(*this);
        else delegate->videoFailed(*this, std::nullopt);
    }
    stopTimer();
    if (auto currentPlayer = player()) currentPlayer->pause();
    if (auto presenter = presentingViewController()) presenter->dismiss(true);
}

// Leaves the ad for the store page. The delegate hears videoAdOpened here, not videoAdClosed, and
// hears it even when there is no presenter to go on with.
void FullScreenVideoAd::videoTapped() {
    auto keep = weak_from_this().lock();
    stopTimer();
    if (auto currentPlayer = player()) currentPlayer->pause();
    if (auto delegate = videoDelegate()) delegate->videoAdOpened(*this);
    // Fetched before the dismissal, because a dismissed ad no longer has a presenter and the
    // browser is shown on that same controller.
    auto presenter = presentingViewController();
    if (!presenter) return;
    // Without animation, so that the presenter is free to present the browser right after. If no
    // browser can be made for the address, the ad is gone all the same.
    presenter->dismiss(false);
    if (auto browser = platform::browser::SafariViewController::make(setting(Setting::StorePageUrl)))
        presenter->present(browser, true);
}

}  // namespace norvia
