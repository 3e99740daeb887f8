// The banner ad: a view the host makes in code, adds to one of its views and asks to load an ad.
// It sits centred at the bottom of its superview with a fixed size, stays hidden until the ad's
// creative is on screen, sends the ad's impression, view and click trackers, opens the ad's landing
// page on a tap and can show a close icon. The host hears about it through AdBannerDelegate.
//
//   auto banner = BannerView::make(BannerSize::adaptive, "Mobile_Banner", true, delegate);
//   hostView->addSubview(banner);   // lays the banner out
//   banner->loadAd();
//
// Main thread only, like every view; ads are requested only while the installed configuration's
// ad switch (tavo) is on.
#pragma once

#include <memory>
#include <string>

#include "NorviaPlatform/SafariViewController.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaVaask/Export.h"
#include "NorviaVaask/RecordsAds.h"

namespace norvia {

// Banner sizes, in points: small 320 x 50, medium 320 x 100, large 320 x 250, adaptive 320 x 32 /
// 50 / 90 by the main screen's height (below 700, below 900, else).
enum class BannerSize { small, medium, large, adaptive };

// Not used by any operation: every banner sits at the bottom.
enum class BannerPosition { top, bottom };

class BannerView;

// Held weakly by the banner. Calls come on the main queue, except the failure, which comes on the
// queue of the feed request's completion.
class NORVIA_API AdBannerDelegate {
public:
    virtual ~AdBannerDelegate();

    // An ad arrived (before its creative is shown).
    virtual void adBannerDidReceiveAd(BannerView& banner) = 0;
    // The feed request failed: a transport error, or a reply that did not decode
    // ("NSCocoaErrorDomain" with the decoder's text).
    virtual void bannerView(BannerView& banner, const platform::URLError& didFailToReceiveAdWithError) = 0;
    // The landing page is about to be opened.
    virtual void adBannerWillPresentScreen(BannerView& banner) = 0;
    // An in-app browser whose delegate is the banner was closed.
    virtual void adBannerWillDismissScreen(BannerView& banner) = 0;
    // The app is resigning active while the banner exists.
    virtual void adBannerWillLeaveApplication(BannerView& banner) = 0;
    // The user closed the banner with its close icon.
    virtual void adBannerClosed(BannerView& banner) = 0;
};

class NORVIA_API BannerView : public platform::ui::View, public platform::browser::SafariViewControllerDelegate {
public:
    // The usual way to make a banner: its size, placement id, close-icon switch and delegate.
    static std::shared_ptr<BannerView> make(BannerSize size, const std::string& adId, bool showCloseIcon,
                                            std::weak_ptr<AdBannerDelegate> delegate = {});
    // A banner without placement id, close icon or delegate; the point is not used.
    static std::shared_ptr<BannerView> make(BannerSize size, platform::ui::Point position);
    // The plain view initialiser: hidden, tappable, no size of its own.
    static std::shared_ptr<BannerView> make(const platform::ui::Rect& frame);
    // A banner restored from an archive: the same fields, no tap on the banner, laid out at once.
    static std::shared_ptr<BannerView> makeFromCoder();

    ~BannerView() override;
    std::string className() const override;

    // Requests one ad and shows it. Does nothing while an ad is visible (beyond stopping a running
    // GIF) or without the ad switch.
    void loadAd();
    // Shows or hides the close icon now; the next layout pass applies the stored switch again.
    void showCloseIcon(bool show);

    double heightForAdaptiveBanner() const;
    void setHeightForAdaptiveBanner(double height);
    std::shared_ptr<AdBannerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<AdBannerDelegate> delegate);

    // The host made the banner an in-app browser's delegate and the browser was closed.
    void safariViewControllerDidFinish(platform::browser::SafariViewController& controller) override;

    // Read-only views of the banner's state (for hosts that inspect it, and tests).
    const std::shared_ptr<platform::ui::ImageView>& imageView() const;
    const std::shared_ptr<platform::ui::Button>& closeButton() const;
    platform::ui::Size bannerCGSize() const;
    const std::string& adId() const;
    bool showsCloseIcon() const;
    // The ad now shown; null before the first ad arrived.
    std::shared_ptr<const TavoObject> bannedObject() const;
    double screenWidth();
    double screenHeight();

    void didMoveToSuperview() override;

    // Gesture and notification actions (the recognizers and the observer call these).
    void didTapBanner();
    void closeAd();
    void willResignActive();

private:
    struct Made {
        explicit Made() = default;
    };

public:
    BannerView(Made, const platform::ui::Rect& frame);

private:
#ifdef NORVIA_TEST_DRIVERS
    // The SDK's own benchmarks.
    friend struct BannerViewAccess;
#endif  // NORVIA_TEST_DRIVERS
    struct CreativeLoader;

    void finishInit(bool fromCoder);
    void bannerDimensionForPortrait(BannerSize size);
    void setupUI();
    void showAd(TavoObject object);
    void showAd(TavoObject object, const CreativeLoader& loader);

    // The state, out of the class's layout (which stays the same as it grows); never null.
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvia
