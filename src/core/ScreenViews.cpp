// Screen-view tracking.
#include "core/ScreenViews.h"

#include <array>

#include "NorviaPlatform/Unicode.h"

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
    // A controller that names no class of its own is named by its dynamic type (the platform's
    // className()), so host screens reach the back end each under its own name.
    std::string name = controller.className();
    // A module prefix sits before the type's own name, never inside its template arguments.
    const auto dot = name.rfind('.', name.find('<'));
    if (dot != std::string::npos) name.erase(0, dot + 1);
    // A host's own class name is host text like any other: sent as well-formed UTF-8.
    return platform::toValidUTF8(name, /*replaceNul=*/true);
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
