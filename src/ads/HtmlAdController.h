// The HTML ad's screen: the built-in page in a full-screen web view, a close button over it and a
// tap recogniser over the whole page. HtmlAD (NorviaVaask/HtmlAd.h) owns the screen; the screen
// reports to its ad through callbacks and holds the ad strongly only while it is presented, so an
// ad and its screen never keep each other alive. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaPlatform/WebView.h"
#include "NorviaVaask/HtmlAd.h"
#include "ads/CloseButton.h"

namespace norvia {

class HtmlAdController : public platform::ui::ViewController, public platform::ui::GestureRecognizerDelegate {
    struct Made {
        explicit Made() = default;
    };

public:
    using AdCallback = std::function<void(const std::shared_ptr<HtmlAD>& ad)>;
    using FailedCallback =
        std::function<void(const std::shared_ptr<HtmlAD>& ad, const std::optional<platform::URLError>& error)>;

    // The screen of the ad; records the device orientation. Nothing is loaded until its view is.
    static std::shared_ptr<HtmlAdController> make(const std::shared_ptr<HtmlAD>& ad);
    // Restoring the screen from an archive is not supported: stops the process with
    // "init(coder:) has not been implemented".
    [[noreturn]] static std::shared_ptr<HtmlAdController> makeFromCoder();

    explicit HtmlAdController(Made);
    ~HtmlAdController() override;

    AdCallback webViewTappedCLSR = [](const std::shared_ptr<HtmlAD>&) {};
    AdCallback addDismissedCLSR = [](const std::shared_ptr<HtmlAD>&) {};
    FailedCallback htmlAdFailedToLoadCLSR = [](const std::shared_ptr<HtmlAD>&,
                                               const std::optional<platform::URLError>&) {};
    // The screen was taken away (not covered): while on show its ad held it only weakly, the
    // presenter owning it; the ad takes it back.
    std::function<void(const std::shared_ptr<HtmlAdController>& screen)> screenDidDisappearCLSR =
        [](const std::shared_ptr<HtmlAdController>&) {};

    const std::shared_ptr<platform::web::WebView>& webview() const { return webview_; }
    platform::ui::DeviceOrientation orientation() const { return orientation_; }
    // The owning ad: held strongly while the screen is presented, weakly otherwise.
    std::shared_ptr<HtmlAD> htmlAd() const;
    std::shared_ptr<CloseButton> closeButton();
    const std::shared_ptr<platform::ui::TapGestureRecognizer>& tapRecognizer() const { return tap_; }

    // Presents the screen from the controller; it keeps its ad alive until it is taken away. False
    // when the presentation was refused.
    bool presentFrom(platform::ui::ViewController& presenter);

    void closeAd();
    void wvTapped();

    void viewDidLoad() override;
    void viewDidDisappear(bool animated) override;
    unsigned supportedInterfaceOrientations() const override;
    bool shouldRecognizeSimultaneously(platform::ui::GestureRecognizer& recognizer,
                                       platform::ui::GestureRecognizer& other) override;

private:
    std::shared_ptr<platform::web::WebView> webview_;
    platform::ui::DeviceOrientation orientation_ = platform::ui::DeviceOrientation::unknown;
    std::weak_ptr<HtmlAD> ad_;
    std::shared_ptr<HtmlAD> presentedAd_;  // the ad, kept alive while the screen is on show
    std::shared_ptr<CloseButton> closeButton_;
    std::shared_ptr<platform::ui::TapGestureRecognizer> tap_;
};

}  // namespace norvia
