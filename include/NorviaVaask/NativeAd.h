// Native ads, laid out by the host itself.
//
// NorviaAdLoader asks the ad feed for one ad sized to the main screen, sends its impression tracker and
// hands the ad (an opaque TavoObject) to its delegate and to the completion. NativeAdView takes that ad
// as nativeAd and offers ready-made parts (media, title, subtitle, icon, action area, close button) that
// the host places in its own layout; the view adds none of them to itself. Moving the view into a
// superview sends the ad's view tracker (once answered, never again); a tap on the action view sends the
// click tracker and opens the ad's landing page. NativeMediaView shows a creative from a URL, as an
// animated GIF when the URL ends in "gif".
//
// Everything here is used from the main thread, like the platform's views, unless a comment says
// otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIGeometry.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaVaask/Export.h"
#include "NorviaVaask/RecordsAds.h"

namespace norvia {

// Every size asks the feed for the whole main screen.
enum class NativeAdSize { fullScreen, medium, small };

class NorviaAdLoader;

// Receives the outcome of NorviaAdLoader::loadAd. Held weakly by the loader.
class NORVIA_API NorviaAdLoaderDelegate {
public:
    virtual ~NorviaAdLoaderDelegate();
    // No ad came back (a transport error or a reply that did not decode): error is "Error". Runs on the
    // URL session's callback queue, not on the main queue.
    virtual void adLoader(NorviaAdLoader& loader, const std::string& error) = 0;
    // An ad came back. Runs on the main queue, before the impression tracker is sent.
    virtual void adLoaderDidFinishLoading(NorviaAdLoader& loader, std::shared_ptr<const TavoObject> ad) = 0;
};

class NORVIA_API NorviaAdLoader : public std::enable_shared_from_this<NorviaAdLoader> {
    struct Made {
        explicit Made() = default;
    };

public:
    // The ad (absent never happens on a call) and no error. Called on the main queue, last, only on success.
    using Completion = std::function<void(std::shared_ptr<const TavoObject> ad, std::optional<std::string> error)>;

    // A loader for the root view controller (kept for the host; the loader shows nothing). Reads the main
    // screen's bounds: call from the main thread.
    static std::shared_ptr<NorviaAdLoader> make(std::shared_ptr<platform::ui::ViewController> rootVC,
                                                NativeAdSize nativeSize);
    NorviaAdLoader(Made, std::shared_ptr<platform::ui::ViewController> rootVC, NativeAdSize nativeSize);
    ~NorviaAdLoader();
    NorviaAdLoader(const NorviaAdLoader&) = delete;
    NorviaAdLoader& operator=(const NorviaAdLoader&) = delete;

    std::shared_ptr<platform::ui::ViewController> rootViewController() const;
    void setRootViewController(std::shared_ptr<platform::ui::ViewController> controller);
    std::shared_ptr<NorviaAdLoaderDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<NorviaAdLoaderDelegate>& delegate);

    // Asks the feed for one ad; returns at once. With no configuration or with ads switched off nothing
    // happens at all. A failure reaches only the delegate; a success reaches the delegate, then the
    // impression tracker goes out, then the completion runs. A loader released before the reply reports
    // nothing. Several loads may be outstanding; each reports on its own.
    void loadAd(Completion completion);

private:
    void requestFinished(std::shared_ptr<const TavoObject> ad, Completion completion);

    // The state, out of the class's layout (which stays the same as it grows); never null.
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The image view of a native ad's media.
class NORVIA_API NativeMediaView : public platform::ui::ImageView {
public:
    explicit NativeMediaView(std::shared_ptr<platform::ui::Image> image = nullptr);
    NativeMediaView(std::shared_ptr<platform::ui::Image> image, std::shared_ptr<platform::ui::Image> highlighted);
    explicit NativeMediaView(const platform::ui::Rect& frame);
    std::string className() const override;

    // Shows the creative at the URL (http or https only): a text ending in "gif" plays as an animated GIF
    // through the shared GIF manager, with a loader until it is in; any other text is read at once, on the
    // calling thread, and shown as a still image. Absent text, a text that is no usable URL and bytes that
    // are no image leave the view as it was. The view must be held by a shared_ptr.
    virtual void loadMediaFrom(const std::optional<std::string>& url);
};

class NORVIA_API NativeAdView : public platform::ui::View {
    struct Made {
        explicit Made() = default;
    };

public:
    // A view with the given frame, observing the app's will-resign-active and the device's orientation
    // changes (neither changes what the host sees).
    static std::shared_ptr<NativeAdView> make(const platform::ui::Rect& frame = platform::ui::Rect());
    NativeAdView(Made, const platform::ui::Rect& frame);
    ~NativeAdView() override;
    std::string className() const override;

    // The parts, each made on first access and kept; the host may replace any of them.
    std::shared_ptr<NativeMediaView> adImage();
    void setAdImage(std::shared_ptr<NativeMediaView> view);
    std::shared_ptr<platform::ui::Label> titleLabel();
    void setTitleLabel(std::shared_ptr<platform::ui::Label> label);
    std::shared_ptr<platform::ui::Label> subtitleLabel();
    void setSubtitleLabel(std::shared_ptr<platform::ui::Label> label);
    // Shows the host app's image named "logo".
    std::shared_ptr<platform::ui::ImageView> iconImage();
    void setIconImage(std::shared_ptr<platform::ui::ImageView> view);
    // The click area: a tap on it sends the click tracker and opens the landing page (http or https only).
    std::shared_ptr<platform::ui::View> actionView();
    void setActionView(std::shared_ptr<platform::ui::View> view);
    // A plain button the view gives no look, target or position.
    std::shared_ptr<platform::ui::Button> closeButton() const;
    void setCloseButton(std::shared_ptr<platform::ui::Button> button);

    // The ad shown, as the loader handed it over.
    std::shared_ptr<const TavoObject> nativeAd() const;
    void setNativeAd(std::shared_ptr<const TavoObject> ad);

    // Loads the creative into adImage() (see NativeMediaView::loadMediaFrom).
    virtual void setMediaFrom(const std::optional<std::string>& url);

    // Sends the view tracker until one has been answered, and names a missing ad.
    void didMoveToSuperview() override;

private:
    friend struct NativeAdViewInternals;

    void willResignActive();
    void updateLayout();
    void didClickAction();
    void observeApplication();

    // The state, out of the class's layout (which stays the same as it grows); never null.
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvia
