// Screen views: what the SDK does when a view controller appears or disappears, and the hook through
// which the appearance methods of every view controller reach it.
#pragma once

#include <string>

#include "NorviaPlatform/UIViewController.h"

namespace norvia::screenviews {

// The activity code of a page view.
inline constexpr int kPageViewCode = 205;

// Runs after the platform's viewDidAppear of the controller: sends a page-view activity named
// after the controller's type, unless the controller is one of the platform's own (navigation,
// keyboard and input system) by its description.
void onScreenAppeared(platform::ui::ViewController& controller);
// Runs after the platform's viewDidDisappear of the controller; a disappearance reports nothing.
void onScreenDisappeared(platform::ui::ViewController& controller);

// True when the description contains (case-sensitive) one of the excluded class names:
// "UIInputWindowController", "UICompatibilityInputViewController", "UISystemKeyboardDockController",
// "UISystemInputAssistantViewController", "UIPredictionViewController", "UINavigationController",
// "UIEditingOverlayViewController", tested in this order.
bool isExcludedFromScreenViews(const std::string& description);

// The page name of a controller: its class name without a module prefix ("Demo.HomeVC" -> "HomeVC");
// a controller that does not name its class is named by its type ("demo::CartScreen" -> "CartScreen").
std::string pageName(const platform::ui::ViewController& controller);

// Hooks screen views, once per process: adds viewDidLoadSwizzlingMethod and
// viewDidDissapearSwizzlingMethod to the view-controller class and exchanges their implementations
// with those of viewDidAppear: and viewDidDisappear: (each pair only when both exist). Later calls do
// nothing, so repeated start-ups never swap the pairs back.
void hookScreenViews();

}  // namespace norvia::screenviews
