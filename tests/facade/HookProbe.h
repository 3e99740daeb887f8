// Watches the screen-view hook from outside. Once start-up has hooked screen views, the selector the
// hook forwards to ("viewDidLoadSwizzlingMethod" for appearances, "viewDidDissapearSwizzlingMethod"
// for disappearances) holds the platform's own appearance method. While a probe lives it wraps that
// method with a counter, so the count says how often a call went through the hook to the platform's
// method; a call that bypasses the hook leaves it unchanged.
#pragma once

#include <atomic>
#include <memory>

#include "NorviaPlatform/Runtime.h"
#include "NorviaPlatform/UIViewController.h"

namespace norvia::test {

class HookProbe {
public:
    explicit HookProbe(const char* forwardedSelector) {
        namespace runtime = platform::runtime;
        namespace ui = platform::ui;
        method_ = runtime::class_getInstanceMethod(runtime::getClass(ui::ViewController::RuntimeClassName),
                                                   forwardedSelector);
        if (!method_) return;  // no hook installed: nothing forwards here
        original_ = runtime::method_getImplementation(method_);
        auto forward = original_.as<ui::AppearanceSignature>();
        runtime::method_setImplementation(method_,
                                          runtime::IMP::make<ui::AppearanceSignature>(
                                              [calls = calls_, forward](ui::ViewController& controller, bool animated) {
                                                  calls->fetch_add(1);
                                                  if (forward) (*forward)(controller, animated);
                                              }));
    }
    ~HookProbe() {
        if (method_) platform::runtime::method_setImplementation(method_, original_);
    }
    HookProbe(const HookProbe&) = delete;
    HookProbe& operator=(const HookProbe&) = delete;

    int calls() const { return calls_->load(); }

private:
    platform::runtime::Method method_ = nullptr;
    platform::runtime::IMP original_;
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace norvia::test
