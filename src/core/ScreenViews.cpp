// Screen-view tracking.
#include "core/ScreenViews.h"

#include <array>

#include "NorviaVaask/NorviaVaaskFacade.h"

namespace norvia::screenviews {

namespace {

// The platform's own controllers: containers and the keyboard's and input system's screens.
constexpr std::array<const char*, 7> kExcludedClassNames = {
    "UIInputWindowController",
    "UICompatibilityInputViewController",
    "UISystemKeyboardDockController",
    "UISystemInputAssistantViewController",
    "UIPredictionViewController",
    "UINavigationController",
    "UIEditingOverlayViewController",
};

}  // namespace

bool isExcludedFromScreenViews(const std::string& description) {
    for (const char* name : kExcludedClassNames) {
        if (description.find(name) != std::string::npos) return true;
    }
    return false;
}

std::string pageName(const platform::ui::ViewController& controller) {
    std::string name = controller.className();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(0, dot + 1);
    return name;
}

void onScreenAppeared(platform::ui::ViewController& controller) {
    if (isExcludedFromScreenViews(controller.description())) return;
    NorviaVaask::norviaSendActivitySwizzle(kPageViewCode, pageName(controller));
}

void onScreenDisappeared(platform::ui::ViewController& controller) {
    // A disappearance reports nothing.
    (void)controller;
}

}  // namespace norvia::screenviews
