// The content-extension host: reads the extension's Info.plist once, loads the controller on the
// first notification it shows, and forwards notifications and responses to it.
#include "NorviaPlatform/NotificationContentExtension.h"

#include <algorithm>
#include <cmath>

#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIImage.h"

namespace norvia::platform::notifications {

// Missing or mistyped entries leave the defaults in place. With no category read, handlesCategory
// is false for everything and show refuses each notification.
ContentExtensionInfo ContentExtensionInfo::fromBundle(const Bundle& bundle) {
    ContentExtensionInfo info;
    auto extension = bundle.objectForInfoDictionaryKey("NSExtension");
    if (!extension) return info;
    auto extensionDict = extension->dictionaryValue();
    if (!extensionDict) return info;
    auto attributes = extensionDict->find("NSExtensionAttributes");
    if (attributes == extensionDict->end() || !attributes->second.isDictionary()) return info;
    const auto attrs = *attributes->second.dictionaryValue();
    if (auto it = attrs.find("UNNotificationExtensionCategory"); it != attrs.end()) {
        // The category may be written as a single string or as an array of strings; any other type
        // adds none.
        if (auto one = it->second.stringValue()) info.categories.push_back(*one);
        else if (auto list = it->second.stringArrayValue()) info.categories = *list;
    }
    if (auto it = attrs.find("UNNotificationExtensionInitialContentSizeRatio"); it != attrs.end()) {
        // A ratio may be written as a real or an integer; a value that is not a positive finite
        // number leaves the default.
        std::optional<double> ratio = it->second.doubleValue();
        // Only tried when the value does not read as a real, so an integer 2 becomes 2.0.
        if (!ratio)
            if (auto i = it->second.integerValue()) ratio = static_cast<double>(*i);
        if (ratio && std::isfinite(*ratio) && *ratio > 0) info.initialContentSizeRatio = *ratio;
    }
    return info;
}

// Without a bundle the main one is used. The plist values are read once, here, and not again for
// later notifications.
NotificationContentExtensionHost::NotificationContentExtensionHost(Factory factory, std::shared_ptr<Bundle> bundle)
    : factory_(std::move(factory)) {
    if (!bundle) bundle = Bundle::main();
    info_ = ContentExtensionInfo::fromBundle(*bundle);
}

// The limit belongs to ui::Image and not to this host, so it is put back. If show never loaded a
// controller there is nothing to restore.
NotificationContentExtensionHost::~NotificationContentExtensionHost() {
    if (decodePixelLimitBefore_) ui::Image::setDecodePixelLimit(*decodePixelLimitBefore_);
}

namespace {

// Pixels of a size in points at the scale, rounded up on each side; 0 for no size, and at most what
// any decode accepts.
std::int64_t pixelsOf(ui::Size size, double scale) {
    // A size of 100.5 by 50 points at scale 3 gives 302 by 150, so 45300 pixels.
    const double width = std::ceil(size.width * scale), height = std::ceil(size.height * scale);
    // Written as a negation so that NaN also ends as 0.
    if (!(width > 0) || !(height > 0)) return 0;
    const double pixels = width * height;
    // Compared as doubles before the cast, because casting a value beyond the 64-bit range is
    // undefined.
    return pixels >= static_cast<double>(ui::Image::MaxPixels) ? ui::Image::MaxPixels
                                                               : static_cast<std::int64_t>(pixels);
}

}  // namespace

// The view's pixels, capped at the whole screen's, but never below the service extension's limit.
// At scale 2, a 400 by 300 view on a 400 by 800 screen asks for 480000 pixels, and a higher
// service limit would replace that.
std::int64_t NotificationContentExtensionHost::decodePixelBudget(ui::Size viewSize) {
    const ui::Screen& screen = ui::Screen::main();
    const double scale = screen.scale() > 0 ? screen.scale() : 1.0;
    const std::int64_t view = pixelsOf(viewSize, scale);
    const std::int64_t whole = pixelsOf(screen.bounds().size(), scale);
    return std::max<std::int64_t>(ui::Image::serviceExtensionDecodePixelLimit, std::min(view, whole));
}

bool NotificationContentExtensionHost::handlesCategory(const std::string& category) const {
    return std::find(info_.categories.begin(), info_.categories.end(), category) != info_.categories.end();
}

// The controller's own wish comes first. Otherwise the size is the screen's width and the plist
// ratio: width 400 and ratio 0.5 give a height of 200.
ui::Size NotificationContentExtensionHost::preferredContentSize() const {
    if (controller_)
        if (auto size = controller_->preferredContentSize()) return *size;
    const double width = ui::Screen::main().bounds().width;
    return {width, width * info_.initialContentSizeRatio};
}

// The first accepted notification creates the controller; later ones reuse it and its context. If
// the factory yields nothing, controller_ stays null and the next call tries again.
bool NotificationContentExtensionHost::show(const Notification& notification) {
    if (!handlesCategory(notification.request.content.categoryIdentifier)) return false;
    if (!controller_) {
        if (!factory_) return false;
        auto controller = factory_();
        if (!controller) return false;
        context_ = std::make_shared<NotificationExtensionContext>();
        controller->setExtensionContext(context_);
        controller_ = std::move(controller);
        // After controller_ is set, since preferredContentSize() asks it for a size.
        const ui::Size size = preferredContentSize();
        // Before the controller's view loads: the carousel fetches its images as it is made.
        if (!decodePixelLimitBefore_) decodePixelLimitBefore_ = ui::Image::decodePixelLimit();
        ui::Image::setDecodePixelLimit(decodePixelBudget(size));
        controller_->view()->setFrame(ui::Rect(0, 0, size.width, size.height));
    }
    // Stored before didReceive, so a response arriving during that call already matches this
    // notification.
    shown_ = notification;
    // A second reference keeps the controller alive until its method returns, even if the host
    // lets go of it meanwhile.
    auto keep = controller_;
    keep->didReceive(notification);
    return true;
}

// Accepts a response only for the notification shown last, matched by request identifier. On false
// the completion is not called.
bool NotificationContentExtensionHost::respond(const NotificationResponse& response, ResponseCompletion completion) {
    if (!controller_ || !shown_ || response.notification.request.identifier != shown_->request.identifier) return false;
    auto keep = controller_;
    keep->didReceiveResponse(response, std::move(completion));
    return true;
}

}  // namespace norvia::platform::notifications
