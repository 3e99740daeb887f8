// Screen views: what the SDK does when a view controller appears or disappears. The appearance
// methods of every view controller reach these once start-up has hooked them.
#pragma once

#include <cstdint>

#include "NorviaPlatform/UIViewController.h"

namespace norvia::screenviews {

// Runs after the platform's viewDidAppear of the controller.
void onScreenAppeared(platform::ui::ViewController& controller);
// Runs after the platform's viewDidDisappear of the controller.
void onScreenDisappeared(platform::ui::ViewController& controller);

// How often the hooked appearance methods have run in this process.
std::uint64_t appearedCount();
std::uint64_t disappearedCount();

}  // namespace norvia::screenviews
