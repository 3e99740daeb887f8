// The interstitial: a full-screen ad of an image and a text, filled from the ad feed.
//
// Making an InterstitialAD starts loading at once: the ad feed is asked for one ad of the main
// screen's size, the impression tracker goes out and the screen's body is built. The ad is then
// ready (the delegate hears interstitialDidReceiveAd) and showAd() presents it over the key
// window's root view controller. A tap on the ad opens the SDK's fixed landing page outside the
// app; the close button closes the screen. Each InterstitialAD shows one ad once: after its screen
// was closed (or an in-app browser on it finished) it has no screen, and showAd() does nothing.
//
//   auto ad = InterstitialAD::make("Mobile_Interstitial");
//   ad->setInterstitialDelegate(delegate);              // held weakly
//   ... interstitialDidReceiveAd(*ad) -> ad->showAd();
//
// The host keeps the InterstitialAD until it is done with it; while the screen is on show it keeps
// its ad alive by itself. Main thread only; every delegate call comes on the main queue.
#pragma once

#include <memory>
#include <string>

#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaVaask/Export.h"

namespace norvia {

class InterstitialAD;
class InterstitialController;

// Held weakly by the ad. No call has a default: the host answers each one.
class NORVIA_API InterstitialDelegate {
public:
    virtual ~InterstitialDelegate();

    // The ad arrived and its screen is built: showAd() presents it from now on.
    virtual void interstitialDidReceiveAd(InterstitialAD& ad) = 0;
    // No ad: the feed request failed (a transport error), its reply did not decode
    // ("NSCocoaErrorDomain", code 4864, with the decoder's text), or the request ended without an
    // ad ("NorviaVaaskErrorDomain", code 1).
    virtual void interstitialView(InterstitialAD& ad, const platform::URLError& didFailToReceiveAdWithError) = 0;
    // The user tapped the ad; the landing page opens right after.
    virtual void interstitialWillPresentScreen(InterstitialAD& ad) = 0;
    // An in-app browser whose delegate is the ad's screen was closed.
    virtual void interstitialWillDismissScreen(InterstitialAD& ad) = 0;
    // The app is about to resign active while the ad's screen exists (shown or not).
    virtual void interstitialWillLeaveApplication(InterstitialAD& ad) = 0;
    // The user closed the screen with its close button.
    virtual void interstitialClosed(InterstitialAD& ad) = 0;
};

class NORVIA_API InterstitialAD : public std::enable_shared_from_this<InterstitialAD> {
    struct Made {
        explicit Made() = default;
    };

public:
    // Makes the ad and its screen for the placement id; the screen starts loading at once.
    static std::shared_ptr<InterstitialAD> make(const std::string& adId);
    InterstitialAD(Made, std::string adId);
    virtual ~InterstitialAD();
    InterstitialAD(const InterstitialAD&) = delete;
    InterstitialAD& operator=(const InterstitialAD&) = delete;

    std::shared_ptr<InterstitialDelegate> interstitialDelegate() const;
    void setInterstitialDelegate(std::weak_ptr<InterstitialDelegate> delegate);
    const std::string& adId() const;

    // Presents the screen over full screen, animated, from the key window's root view controller,
    // once the ad is ready. Does nothing before that, after the screen was closed, or without a key
    // window or root view controller.
    virtual void showAd();

    // The screen, while the ad has one (for hosts that inspect it).
    std::shared_ptr<platform::ui::ViewController> interstitialController() const;

    // The ad's text form, as its release line shows it: "NorviaVask.InterstitialAD".
    std::string description() const;

private:
    void wireCallbacks();
    std::shared_ptr<InterstitialController> screen() const;

    // The state, out of the class's layout (which stays the same as it grows); never null.
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvia
