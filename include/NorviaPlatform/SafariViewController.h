// The in-app browser: a view controller that shows one web page over the app and tells its delegate
// when the user is done with it. It opens http and https pages with a host only: for any other URL
// there is no browser (make() returns nullptr), so nothing can be presented. It loads nothing here;
// it records the URL it was made for. Main thread only, like every view controller.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/URL.h"

namespace norvia::platform::browser {

class SafariViewController;

// Held weakly by the browser: a delegate that is gone is not called.
class SafariViewControllerDelegate {
public:
    virtual ~SafariViewControllerDelegate() = default;
    // The user closed the browser ("Done"); it has been dismissed by then.
    virtual void safariViewControllerDidFinish(SafariViewController& controller) = 0;
};

class NORVIA_PLATFORM_API SafariViewController : public ui::ViewController {
public:
    // A browser for the page, or nullptr when the URL is not http or https with a host (or, for the
    // text form, is no URL at all).
    static std::shared_ptr<SafariViewController> make(const URL& url);
    static std::shared_ptr<SafariViewController> make(const std::string& urlText);

    std::string className() const override;
    const URL& url() const { return url_; }

    void setDelegate(std::weak_ptr<SafariViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<SafariViewControllerDelegate> delegate() const { return delegate_.lock(); }

    // The user taps "Done": the browser is dismissed when it is presented, then the delegate hears
    // of it. A second call after the first does nothing.
    void finish(bool animated = true);
    bool isFinished() const { return finished_; }

private:
    struct Made {
        explicit Made() = default;
    };

public:
    SafariViewController(Made, URL url);

private:
    URL url_;
    std::weak_ptr<SafariViewControllerDelegate> delegate_;
    bool finished_ = false;
};

}  // namespace norvia::platform::browser
