/*
 * Builds and replaces the ad screens' loading overlay and answers their questions about the system
 * version, the bundle, the screen and the key window. The overlay is tracked only through its tag
 * in the view tree, so starting it again, or removing it, depends on that tag being set. The
 * lookups read the platform afresh on each call and report a missing value as null or absent.
 */
#include "ads/AdScreenHelpers.h"

#include <cstdio>
#include <cstdlib>

#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIWindow.h"

namespace norvia {

namespace ui = platform::ui;
using platform::PlistDictionary;
using platform::PlistStringArray;

namespace {
constexpr double kOverlaySide = 50;
// The square's origin is this far from the screen's centre: its centre lies 2.5 points left of and
// above the screen's, which is how the overlay has always looked.
constexpr double kOverlayOffset = 27.5;
constexpr double kOverlayCornerRadius = 8;
constexpr int kSafeAreaMajorVersion = 11;
}  // namespace

LayoutGuideProvider& bottomLayoutProvider(ui::View& superview) {
    if (ui::Device::current().isSystemVersionAtLeast(kSafeAreaMajorVersion)) return *superview.safeAreaLayoutGuide();
    return superview;
}

void eActivityStartAnimating(ui::ViewController& controller, const ui::Color& activityColor,
                             const ui::Color& backgroundColor) {
    auto view = controller.view();
    // Looked up before the new square gets the same tag, so the search can only find an earlier
    // overlay.
    if (auto old = view->viewWithTag(kLoadingOverlayTag)) old->removeFromSuperview();

    const ui::Rect screen = ui::Screen::main().bounds();
    // On a 390 x 844 screen the centre is (195, 422), so the origin is (167.5, 394.5) and the
    // square's own centre (192.5, 419.5).
    auto square = std::make_shared<ui::View>(
        ui::Rect(screen.midX() - kOverlayOffset, screen.midY() - kOverlayOffset, kOverlaySide, kOverlaySide));
    square->setBackgroundColor(backgroundColor);
    square->setClipsToBounds(true);
    square->layer().cornerRadius = kOverlayCornerRadius;
    square->setTag(kLoadingOverlayTag);

    auto indicator = std::make_shared<ui::ActivityIndicator>(ui::Rect(0, 0, kOverlaySide, kOverlaySide));
    const ui::Rect frame = indicator->frame();
    // Works from the frame the indicator reports, not from the side it was given. With a side of
    // 50 the centre becomes (26, 26), one point right of and below the square's middle.
    indicator->setCenter({frame.width / 2 + 1, frame.height / 2 + 1});
    indicator->setHidesWhenStopped(true);
    indicator->setStyle(ui::ActivityIndicator::Style::whiteLarge);
    indicator->setColor(activityColor);
    indicator->startAnimating();

    view->addSubview(square);
    square->addSubview(indicator);
}

std::optional<std::string> displayName(const platform::Bundle& bundle) {
    return bundle.stringForInfoKey("CFBundleDisplayName");
}

std::shared_ptr<ui::Image> applicationIcon() {
    auto bundle = platform::Bundle::main();
    const PlistDictionary& info = bundle->infoDictionary();
    auto icons = info.find("CFBundleIcons");
    if (icons == info.end()) return nullptr;
    // A plist value can hold any type, so each level is checked for presence and then for type
    // before going deeper.
    const auto* iconsDict = icons->second.getIf<PlistDictionary>();
    if (!iconsDict) return nullptr;
    auto primary = iconsDict->find("CFBundlePrimaryIcon");
    if (primary == iconsDict->end()) return nullptr;
    const auto* primaryDict = primary->second.getIf<PlistDictionary>();
    if (!primaryDict) return nullptr;
    auto files = primaryDict->find("CFBundleIconFiles");
    if (files == primaryDict->end()) return nullptr;
    const auto* names = files->second.getIf<PlistStringArray>();
    if (!names || names->empty()) return nullptr;
    // The empty list is ruled out above, so back() is valid here; of two listed names the second
    // is used.
    return ui::Image::named(names->back(), bundle->bundlePath());
}

unsigned fullScreenSupportedOrientations(ui::DeviceOrientation captured) {
    using O = ui::DeviceOrientation;
    switch (captured) {
        case O::portrait:
        // Upside down gets the plain portrait mask too, not an upside-down one.
        case O::portraitUpsideDown: return ui::InterfaceOrientationMask::portrait;
        case O::faceUp:
        case O::faceDown: {
            // Lying flat says nothing of how the user holds the device: the screen's shape decides.
            const ui::Rect screen = ui::Screen::main().bounds();
            // 390 x 844 gives portrait and 844 x 390 landscape; equal sides count as landscape
            // because the comparison is strict.
            return screen.height > screen.width ? ui::InterfaceOrientationMask::portrait
                                                : ui::InterfaceOrientationMask::landscape;
        }
        default: return ui::InterfaceOrientationMask::landscape;
    }
}

std::shared_ptr<ui::ViewController> keyRootViewController() {
    auto window = ui::Application::shared().keyWindow();
    return window ? window->rootViewController() : nullptr;
}

void initCoderNotImplemented() {
    std::fputs("Fatal error: init(coder:) has not been implemented\n", stderr);
    // abort() need not flush open streams, so the message is pushed out first. The abort raises
    // SIGABRT, which the crash logger handles once it is registered.
    std::fflush(stderr);
    std::abort();
}

}  // namespace norvia
