/*
 * Shows a root controller's view across the window's bounds and pairs each beginAppearance with an
 * endAppearance, both sent only while the window is not hidden.
 */
#include "NorviaPlatform/UIWindow.h"

#include <memory>
#include <string>
#include <utility>

#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIViewController.h"

namespace norvia::platform::ui {

Window::Window() : Window(Screen::main().bounds()) {}

Window::Window(const Rect& frame) : View(frame) { setHidden(true); }

Window::~Window() = default;

std::string Window::className() const { return "UIWindow"; }

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
    if (controller == root_) return;
    // Keeps the outgoing controller alive until its view is detached.
    auto old = root_;
    bool visible = !isHidden();
    if (visible && old) old->beginAppearance(false, false);
    root_ = std::move(controller);
    if (root_) {
        auto v = root_->view();
        v->setFrame(bounds());
        addSubview(v);
        bringSubviewToFront(v);
    }
    if (visible && root_) root_->beginAppearance(true, false);
    if (old) {
        if (visible) old->endAppearance(false);
        // Checking isViewLoaded() first avoids asking for a view never loaded; the superview test
        // spares one since moved to another parent.
        if (old->isViewLoaded() && old->view()->superview().get() == this) old->view()->removeFromSuperview();
    }
    if (visible && root_) root_->endAppearance(false);
}

void Window::makeKey() {
    // Null when no shared_ptr owns this window, as during construction; the call then does
    // nothing.
    auto self = std::static_pointer_cast<Window>(weak_from_this().lock());
    if (self) Application::shared().setKeyWindow(self);
}

bool Window::isKeyWindow() const { return Application::shared().keyWindow().get() == this; }

void Window::makeKeyAndVisible() {
    makeKey();
    // A window already showing gets no second round of appearance calls.
    if (!isHidden()) return;
    setHidden(false);
    if (root_) {
        root_->beginAppearance(true, false);
        root_->endAppearance(false);
    }
    setNeedsLayout();
}

}  // namespace norvia::platform::ui
