// Screen-view tracking.
#include "core/ScreenViews.h"

namespace norvia::screenviews {

void onScreenAppeared(platform::ui::ViewController& controller) {
    // The page-view activity of the controller is sent from here, once screen-view tracking is
    // part of the SDK: system controllers are skipped by their description, and the page is named
    // after the controller's type.
    (void)controller;
}

void onScreenDisappeared(platform::ui::ViewController& controller) {
    // A disappearance reports nothing.
    (void)controller;
}

}  // namespace norvia::screenviews
