#include <utility>

#include "NorviaPlatform/SafariViewController.h"

namespace norvia::platform::browser {

std::shared_ptr<SafariViewController> SafariViewController::make(const URL& url) {
    // Anything but a web page is refused here, so a browser can never be shown for a file or a
    // custom scheme, nor for a web scheme without a host ("http:evil", "https:/etc/passwd").
    if (!url.isHTTP() || url.host().empty()) return nullptr;
    return std::make_shared<SafariViewController>(Made{}, url);
}

std::shared_ptr<SafariViewController> SafariViewController::make(const std::string& urlText) {
    auto url = URL::make(urlText);
    if (!url) return nullptr;
    return make(*url);
}

SafariViewController::SafariViewController(Made, URL url) : url_(std::move(url)) {}

std::string SafariViewController::className() const { return "SFSafariViewController"; }

void SafariViewController::finish(bool animated) {
    if (finished_) return;
    finished_ = true;
    auto keep = weak_from_this().lock();  // the dismissal drops the presenter's reference
    if (presentingViewController()) dismiss(animated);
    if (auto delegate = delegate_.lock()) delegate->safariViewControllerDidFinish(*this);
}

}  // namespace norvia::platform::browser
