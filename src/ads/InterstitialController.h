// The interstitial's screen and its body. InterstitialAD (NorviaVaask/InterstitialAd.h) owns the
// screen; the screen reports to its ad through six callbacks and holds the ad strongly only while it
// is presented, so an ad and its screen never keep each other alive. Main thread only, like every
// view controller, except the feed's completion, which moves to the main queue itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/SafariViewController.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaVaask/InterstitialAd.h"
#include "ads/CloseButton.h"
#include "model/AdFeedRecords.h"

namespace norvia {

// The ad's body: the creative and the ad's title. Portrait and portrait upside down put the image on
// the top half and the text below; every other orientation (landscape, flat, unknown) puts the
// image on the left half and the text on the right.
class ITIView : public platform::ui::View {
    struct Made {
        explicit Made() = default;
    };

public:
    // The view (zero frame) for the orientation, filled from the record: the title as text, the
    // creative ("img") loading on a session of its own.
    static std::shared_ptr<ITIView> make(platform::ui::DeviceOrientation orientation, const TavoObject& data);
    // Restoring the view from an archive is not supported: stops the process with
    // "init(coder:) has not been implemented".
    [[noreturn]] static std::shared_ptr<ITIView> makeFromCoder();

    ITIView(Made, platform::ui::DeviceOrientation orientation);
    std::string className() const override;

    const std::shared_ptr<platform::ui::ImageView>& imageView() const { return imageView_; }
    const std::shared_ptr<platform::ui::TextView>& textView() const { return textView_; }

    // The text and the creative from the record's first item.
    void setupITI(const TavoObject& data);
    // Downloads the image at the text (nothing for text that is no URL), decodes it off the main
    // queue unless it has more pixels than the screen shows, and shows it on the main queue; a failed
    // download (also one not done within the creatives' whole-request time-out) prints its
    // description followed by " ERROREEERR". The completion is kept for callers of the same shape
    // and never called.
    void loadImage(const std::string& from, const std::function<void(bool)>& completion);

private:
    std::shared_ptr<platform::ui::ImageView> imageView_;
    std::shared_ptr<platform::ui::TextView> textView_;
};

class InterstitialController : public platform::ui::ViewController,
                               public platform::browser::SafariViewControllerDelegate {
    struct Made {
        explicit Made() = default;
    };

public:
    using AdCallback = std::function<void(const std::shared_ptr<InterstitialAD>& ad)>;
    using FailedCallback =
        std::function<void(const std::shared_ptr<InterstitialAD>& ad, const std::optional<platform::URLError>& error)>;

    // The screen of the ad: records the device orientation, builds its backdrop and close button and
    // asks the feed for one ad of the main screen's size.
    static std::shared_ptr<InterstitialController> make(const std::shared_ptr<InterstitialAD>& ad,
                                                        const std::string& adId);
    // Restored from an archive: the initial values only; nothing is loaded or built.
    static std::shared_ptr<InterstitialController> makeFromCoder();

    explicit InterstitialController(Made);
    ~InterstitialController() override;
    std::string className() const override;

    // The six notices to the ad, each doing nothing until the ad sets it.
    AdCallback didReceiveInterstitialCLSR = [](const std::shared_ptr<InterstitialAD>&) {};
    FailedCallback interstitialFailedCLSR = [](const std::shared_ptr<InterstitialAD>&,
                                               const std::optional<platform::URLError>&) {};
    AdCallback willPresentInterstitialCLSR = [](const std::shared_ptr<InterstitialAD>&) {};
    AdCallback willDismissInterstitialCLSR = [](const std::shared_ptr<InterstitialAD>&) {};
    AdCallback willLeaveApplicationInterstitialCLSR = [](const std::shared_ptr<InterstitialAD>&) {};
    AdCallback interstitialClosedCLSR = [](const std::shared_ptr<InterstitialAD>&) {};
    // The screen was taken away (not covered): while on show its ad held it only weakly, the
    // presenter owning it; the ad takes it back.
    std::function<void(const std::shared_ptr<InterstitialController>& screen)> screenDidDisappearCLSR =
        [](const std::shared_ptr<InterstitialController>&) {};

    double screenWidth();
    double screenHeight();
    platform::ui::DeviceOrientation orientation() const { return orientation_; }
    const std::optional<std::string>& adId() const { return adId_; }
    bool isReady() const { return isReady_; }
    const std::shared_ptr<ITIView>& iti() const { return iti_; }
    // The owning ad: held strongly while the screen is presented, weakly otherwise.
    std::shared_ptr<InterstitialAD> interstitialAd() const;
    std::shared_ptr<platform::ui::ImageView> imageView();
    std::shared_ptr<CloseButton> closeButton();
    const std::shared_ptr<platform::ui::TapGestureRecognizer>& tapRecognizer() const { return tap_; }

    // Presents the screen from the controller; it keeps its ad alive until it is dismissed. False
    // when the presentation was refused.
    bool presentFrom(platform::ui::ViewController& presenter);

    void closeAd();
    void setUpCLoseButtonPosition();
    void openAd();
    void willLeaveApplication();
    void safariViewControllerDidFinish(platform::browser::SafariViewController& controller) override;

    // The main queue's part of a feed reply with an ad: the body built from the record and shown
    // between the backdrop and the close button, the tap moved to it, the screen ready and the ad
    // told. A screen takes one ad: later records are ignored.
    void adArrived(const TavoObject& object);

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    bool prefersStatusBarHidden() const override { return statusBarHidden_; }
    unsigned supportedInterfaceOrientations() const override;

private:
    void startLoading();

    std::optional<double> screenWidth_, screenHeight_;
    platform::ui::DeviceOrientation orientation_ = platform::ui::DeviceOrientation::unknown;
    std::optional<std::string> adId_;
    bool isReady_ = false;
    std::shared_ptr<ITIView> iti_;
    std::weak_ptr<InterstitialAD> ad_;
    std::shared_ptr<InterstitialAD> presentedAd_;  // the ad, kept alive while the screen is on show
    std::shared_ptr<platform::ui::ImageView> imageView_;
    std::shared_ptr<CloseButton> closeButton_;
    std::shared_ptr<platform::ui::TapGestureRecognizer> tap_;
    bool statusBarHidden_ = true;
};

}  // namespace norvia
