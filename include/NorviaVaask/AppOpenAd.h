// The app-open ad: a full-screen image ad loaded ahead of time and shown when the host asks.
//
// AppOpenAd::shared() preloads one ad from the ad feed, downloads its creative and remembers when it
// became ready; tryDisplayAd presents it over the given view controller while it is at most four hours
// old, or starts a new load otherwise. The screen shows the app's icon and a "Continue to app" button
// above the creative; it sends the ad's view tracker once on screen and the click tracker on a tap of
// the ad (which opens no page). Continue closes the screen and preloads the next ad at once; a screen the
// host dismisses itself ends the same way.
//
// The host calls these from the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaVaask/Export.h"
#include "NorviaVaask/RecordsAds.h"

namespace norvia {

// Receives the app-open ad's notices. Held weakly.
class NORVIA_API AppOpenAdDelegate {
public:
    virtual ~AppOpenAdDelegate();
    // A load ended without a usable ad. Runs on the main queue, except when the creative's URL is
    // unusable (the URL session's callback queue) or could not be read (the creatives' session queue).
    virtual void didFailToLoadAd() = 0;
    // A load has started (on the thread that started it).
    virtual void addWillPresentFullScreenContent() = 0;
    // The screen went: the user closed it with its Continue button, or the host dismissed it (main
    // queue); the next load follows.
    virtual void adDidDismissFullScreenContent() = 0;
};

class NORVIA_API AppOpenAd : public std::enable_shared_from_this<AppOpenAd> {
    struct Made {
        explicit Made() = default;
    };

public:
    // The process's one app-open ad, made on first use and kept for the process.
    static std::shared_ptr<AppOpenAd> shared();

    explicit AppOpenAd(Made);
    ~AppOpenAd();
    AppOpenAd(const AppOpenAd&) = delete;
    AppOpenAd& operator=(const AppOpenAd&) = delete;

    std::shared_ptr<AppOpenAdDelegate> delegate() const;
    void setDelegate(std::weak_ptr<AppOpenAdDelegate> delegate);

    // Remembers the placement and starts a load unless one is under way (a feed request or the
    // creative's download); then only the placement changes.
    void loadAppOpenAd(const std::string& placementId);
    // Presents the ready ad over the controller (over its current context) when it is at most
    // 14400 s old; else starts a load for the placement "Mobile_Banner". Does nothing while the
    // screen is up.
    void tryDisplayAd(const std::shared_ptr<platform::ui::ViewController>& viewController);

    // "<AppOpenAd: 0x...>"
    std::string description() const;

private:
#ifdef NORVIA_TEST_DRIVERS
    friend struct AppOpenAdAccess;
#endif  // NORVIA_TEST_DRIVERS

    void startLoad(std::string placementId);
    void loadFinished(std::optional<TavoObject> object, std::optional<std::string> errorText);
    void loadEndedWithoutReply();
    void imageFinished(std::shared_ptr<const TavoObject> record, std::shared_ptr<platform::ui::Image> image);
    void didDismissAd();
    void willPresentAd();

    // The state, out of the class's layout (which stays the same as it grows); never null.
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvia
