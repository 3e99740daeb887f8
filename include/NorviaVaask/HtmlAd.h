// The HTML ad: the SDK's built-in HTML page in a full-screen web view with a close button.
//
// loadHTMLAd() presents the ad's screen over the key window's root view controller. A tap anywhere
// on the page (outside the close button) reports the tap, takes the screen away and opens the SDK's
// store page in an in-app browser; the close button closes the screen. Either way the ad is spent:
// it lets go of its screen and its delegate, and a later loadHTMLAd() does nothing. No tracker is
// sent and no configuration switch applies.
//
//   auto ad = HtmlAD::make();
//   ad->setHtmlDelegate(delegate);   // held weakly
//   ad->loadHTMLAd();
//
// The host keeps the HtmlAD until it is done with it; while the screen is on show it keeps its ad
// alive by itself. Main thread only; delegate calls come on the main thread.
#pragma once

#include <memory>
#include <string>

#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaVaask/Export.h"

namespace norvia {

class HtmlAdController;

// Held weakly by the ad. Each call names the format, "htmlAd". No call has a default.
class NORVIA_API HtmlAdDelegate {
public:
    virtual ~HtmlAdDelegate();

    // The user tapped the page; the store page opens in the in-app browser.
    virtual void htmlAdTapped(const std::string& ad) = 0;
    // The user closed the screen with its close button.
    virtual void htmlAdDismissed(const std::string& ad) = 0;
    // The built-in page could not be read from the SDK's bundle, so nothing was presented
    // ("NSCocoaErrorDomain", code 260).
    virtual void htmlAdFailedToLoad(const std::string& ad, const platform::URLError& error) = 0;
};

class NORVIA_API HtmlAD : public std::enable_shared_from_this<HtmlAD> {
    struct Made {
        explicit Made() = default;
    };

public:
    // The name every delegate call passes.
    static constexpr const char* kAdName = "htmlAd";

    // Makes the ad with its screen; nothing is shown yet.
    static std::shared_ptr<HtmlAD> make();
    explicit HtmlAD(Made);
    virtual ~HtmlAD();
    HtmlAD(const HtmlAD&) = delete;
    HtmlAD& operator=(const HtmlAD&) = delete;

    std::shared_ptr<HtmlAdDelegate> htmlDelegate() const;
    void setHtmlDelegate(std::weak_ptr<HtmlAdDelegate> delegate);
    // The built-in page, read from the SDK's bundle when the ad was made (empty when it could not be).
    const std::string& htmlString() const;

    // Presents the screen over full screen, animated, from the key window's root view controller.
    // Does nothing once the ad is spent, or without a key window or root view controller.
    virtual void loadHTMLAd();

    // The screen, while the ad has one (for hosts that inspect it).
    std::shared_ptr<platform::ui::ViewController> htmlAdController() const;

    // The ad's text form, as its release line shows it: "NorviaVask.HtmlAD".
    std::string description() const;

private:
    void observeEvents();
    std::shared_ptr<HtmlAdController> screen() const;
    void releaseScreen();

    // The state, out of the class's layout (which stays the same as it grows); never null.
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvia
