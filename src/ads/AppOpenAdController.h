// The app-open ad's screen: the creative over the current context, its view and click trackers, and
// the Continue button that closes it. However the screen goes (Continue, or the host dismissing it
// or what it was presented from), its ad hears of it once. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaVaask/RecordsAds.h"
#include "ads/AppOpenAdView.h"

namespace norvia {

// What the ad hands its screen: the decoded creative and the ad record it belongs to.
struct CustomizedAdObject {
    std::shared_ptr<platform::ui::Image> image;
    std::shared_ptr<const TavoObject> tavoObject;
};

class AppOpenAdController : public platform::ui::ViewController {
    struct Made {
        explicit Made() = default;
    };

public:
    static std::shared_ptr<AppOpenAdController> make();
    explicit AppOpenAdController(Made);
    ~AppOpenAdController() override;

    std::string className() const override;

    const std::shared_ptr<AppOpenAdView>& appOpenAdView() const { return appOpenAdView_; }
    // Both do nothing until set.
    std::function<void()> didDismissAd = [] {};
    std::function<void()> willPresentAd = [] {};
    std::optional<CustomizedAdObject> customizedAdObject;

    // Keeps owner alive until the screen has disappeared: the ad it belongs to must outlive a
    // screen on display, but neither may keep the other once it is gone.
    void holdWhilePresented(std::shared_ptr<const void> owner) { presentedOwner_ = std::move(owner); }

    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;

    // A tap on the ad: the click tracker, and a printed line with its result.
    virtual void didTapOpenAd();
    // The Continue button: didDismissAd, then the screen goes.
    void didTapGoToApp();

private:
    // didDismissAd, once: the Continue button and any other dismissal (the host's own) end the
    // presentation alike.
    void endPresentation();
    bool presentationEnded_ = false;

    std::shared_ptr<AppOpenAdView> appOpenAdView_;
    std::shared_ptr<const void> presentedOwner_;
};

}  // namespace norvia
