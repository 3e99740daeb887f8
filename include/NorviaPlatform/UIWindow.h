// The window: the root of a view tree shown on the screen, with its root view controller.
#pragma once

#include <memory>

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/UIView.h"

namespace norvia::platform::ui {

class ViewController;

class NORVIA_PLATFORM_API Window : public View {
public:
    // Default frame: the main screen's bounds. A window starts hidden.
    Window();
    explicit Window(const Rect& frame);
    ~Window() override;
    std::string className() const override;

    std::shared_ptr<ViewController> rootViewController() const { return root_; }
    // The root's view fills the window. On a visible window the old root disappears and the new one
    // appears (old viewWillDisappear, new viewWillAppear, old viewDidDisappear, new viewDidAppear).
    void setRootViewController(std::shared_ptr<ViewController> controller);
    // Shows the window, makes it the application's key window and lets the root appear.
    void makeKeyAndVisible();
    void makeKey();
    bool isKeyWindow() const;

    // The window's safe-area insets (setSafeAreaInsets, what the device reserves) reach the views
    // of the controllers presented in it (ViewController::present).

private:
    std::shared_ptr<ViewController> root_;
};

}  // namespace norvia::platform::ui
