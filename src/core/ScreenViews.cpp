// Screen-view tracking, and the hook that brings every view controller's appearances here.
#include "core/ScreenViews.h"

#include <array>
#include <mutex>

#include "NorviaPlatform/Runtime.h"
#include "NorviaPlatform/Unicode.h"
#include "core/Analytics.h"

namespace norvia::screenviews {

namespace {

namespace runtime = platform::runtime;
namespace ui = platform::ui;

constexpr const char* kViewDidAppear = "viewDidAppear:";
constexpr const char* kViewDidDisappear = "viewDidDisappear:";
constexpr const char* kAppearHook = "viewDidLoadSwizzlingMethod";
constexpr const char* kDisappearHook = "viewDidDissapearSwizzlingMethod";

// The SDK's screen-view methods for the view-controller class. After the exchange each one runs as
// the platform's appearance method; calling its own selector reaches the platform's original.
runtime::IMP appearHook() {
    return runtime::IMP::make<ui::AppearanceSignature>([](ui::ViewController& controller, bool animated) {
        controller.perform(kAppearHook, animated);
        onScreenAppeared(controller);
    });
}

runtime::IMP disappearHook() {
    return runtime::IMP::make<ui::AppearanceSignature>([](ui::ViewController& controller, bool animated) {
        controller.perform(kDisappearHook, animated);
        onScreenDisappeared(controller);
    });
}

// The platform's own controllers: containers and the keyboard's and input system's screens.
constexpr std::array<const char*, 7> kExcludedClassNames = {
    "UIInputWindowController",        "UICompatibilityInputViewController",
    "UISystemKeyboardDockController", "UISystemInputAssistantViewController",
    "UIPredictionViewController",     "UINavigationController",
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
    NorviaAnalytics::norviaSendActivitySwizzle(kPageViewCode, pageName(controller));
}

void onScreenDisappeared(platform::ui::ViewController& controller) {
    // A disappearance reports nothing.
    (void)controller;
}

void hookScreenViews() {
    // Once per process: a second exchange would swap the pairs back and silently end screen-view
    // tracking.
    static std::once_flag once;
    std::call_once(once, [] {
        runtime::Class cls = runtime::getClass(ui::ViewController::RuntimeClassName);
        if (!cls) return;
        runtime::class_addMethod(cls, kAppearHook, appearHook(), "v@:B");
        runtime::class_addMethod(cls, kDisappearHook, disappearHook(), "v@:B");
        auto exchange = [cls](const char* original, const char* hook) {
            runtime::Method a = runtime::class_getInstanceMethod(cls, original);
            runtime::Method b = runtime::class_getInstanceMethod(cls, hook);
            if (a && b) runtime::method_exchangeImplementations(a, b);
        };
        exchange(kViewDidAppear, kAppearHook);
        exchange(kViewDidDisappear, kDisappearHook);
    });
}

}  // namespace norvia::screenviews
