// Small helpers of the ad screens: the loading overlay, the host app's display name and icon, the
// orientations a full-screen ad screen supports, the layout target that is either a view or a
// layout guide, presenting from the key window's root and letting go of a screen on the main queue. Main thread only,
// like the views they touch; none keeps state of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIColor.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UILayout.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaPlatform/UIViewController.h"

namespace norvia {

// Something layout code can pin a view to: a view or a layout guide, each answering the ten anchors
// (leading, trailing, left, right, top, bottom, width, height, centerX, centerY) with its own.
using LayoutGuideProvider = platform::ui::LayoutItem;

// What a view pins its bottom to inside `superview`: the safe-area guide from system 11 on, the
// superview itself before.
LayoutGuideProvider& bottomLayoutProvider(platform::ui::View& superview);

// The tag of the loading overlay's square.
inline constexpr int kLoadingOverlayTag = 475647;

// Shows the loading overlay over the controller's view: a 50 x 50 square (rounded, clipped, in
// backgroundColor) 2.5 points left of and above the screen's centre, holding a large activity
// indicator in activityColor that animates. Replaces an overlay already shown, never stacks one.
// The screen that starts it removes it by its tag.
void eActivityStartAnimating(platform::ui::ViewController& controller, const platform::ui::Color& activityColor,
                             const platform::ui::Color& backgroundColor);

// "CFBundleDisplayName" of the bundle when it is text; never the bundle name instead.
std::optional<std::string> displayName(const platform::Bundle& bundle);

// The host app's primary icon: the last of the main bundle's
// CFBundleIcons / CFBundlePrimaryIcon / CFBundleIconFiles names, as an image of the main bundle.
// Null when any level is missing or of another type, the list is empty or no such image exists.
std::shared_ptr<platform::ui::Image> applicationIcon();

// The orientations a full-screen ad screen supports, by the device orientation captured when it
// was made: portrait for portrait and upside down; for face up and face down portrait when the main
// screen is taller than wide, else landscape; landscape for anything else, unknown included.
unsigned fullScreenSupportedOrientations(platform::ui::DeviceOrientation captured);

// The key window's root view controller, which the full-screen ads are presented from; null without
// a key window or without a root.
std::shared_ptr<platform::ui::ViewController> keyRootViewController();

// Shows an ad's ready screen from the key window's root. While it is on show the presenter owns it
// and the ad only refers to it (`shown`); a presentation that is refused hands it back to the ad
// (`ready`). Nothing happens without a root. The screen answers presentFrom(presenter) with whether
// it was presented.
template <class Screen>
void presentReadyScreen(std::shared_ptr<Screen>& ready, std::weak_ptr<Screen>& shown) {
    auto root = keyRootViewController();
    if (!root) return;
    auto screen = std::move(ready);
    shown = screen;
    if (!screen->presentFrom(*root)) {
        ready = std::move(screen);
        shown.reset();
    }
}

// Lets go of a UI object on the main queue, after the presentation code now running is done with
// it: a reference that ends on a session's queue must not be the one that destroys a view controller.
template <class T>
void releaseOnMain(std::shared_ptr<T> object) {
    if (!object) return;
    platform::dispatch::Queue::main()->async([object = std::move(object)]() mutable { object.reset(); });
}

// A screen made from an archive: never supported. Prints "Fatal error: init(coder:) has not been
// implemented" and aborts.
[[noreturn]] void initCoderNotImplemented();

}  // namespace norvia
