/*
 * Runs the life of view controllers: loading views on demand, appearance calls, modal
 * presentation, child containment and a navigation stack. Every change of visibility is a pair,
 * beginAppearance and then endAppearance, which move a small state machine and pass the change on
 * to the children that take part. Presenting, dismissing, pushing and popping interleave the pairs
 * of the two sides and attach or remove views between them. The "did" calls go through a runtime
 * method table, with the base implementation as fallback. The presentation log and the status bar
 * flag are shared by all controllers.
 */
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <typeinfo>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Runtime.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"

namespace norvia::platform::ui {

// Registers the runtime classes of the view controllers with their original appearance IMPs.
struct ViewControllerRuntime {
    static runtime::Class viewControllerClass() {
        // The static runs the registration once, whether the first call comes at load time or from
        // a constructor.
        static runtime::Class cls = registerClasses();
        return cls;
    }

private:
    static runtime::Class registerClasses() {
        using runtime::IMP;
        // Superclasses are registered first because each registration needs the class above it.
        runtime::Class object = runtime::registerClass("NSObject", nullptr);
        runtime::Class responder = runtime::registerClass("UIResponder", object);
        runtime::Class vc = runtime::registerClass(ViewController::RuntimeClassName, responder);
        runtime::registerClass("UINavigationController", vc);
        // perform looks these methods up by selector on each call, so whatever the class holds at
        // that moment is what runs. The lambdas go straight to the base functions; calling
        // viewDidAppear instead would come back here without end.
        runtime::class_addMethod(
            vc, "viewDidAppear:",
            IMP::make<AppearanceSignature>([](ViewController& self, bool animated) { self.baseDidAppear(animated); }),
            "v@:B");
        runtime::class_addMethod(
            vc, "viewDidDisappear:", IMP::make<AppearanceSignature>([](ViewController& self, bool animated) {
                self.baseDidDisappear(animated);
            }),
            "v@:B");
        return vc;
    }
};

namespace {
// The classes exist from load time, so code can look them up before any controller is made.
[[maybe_unused]] const runtime::Class kRegisteredAtLoad = ViewControllerRuntime::viewControllerClass();

void runOnMain(std::function<void()> completion) {
    // The completion is queued on the main queue and not called in place; an empty one is dropped.
    if (completion) dispatch::Queue::main()->async(std::move(completion));
}

// With any other style the presenter stays visible, so it gets no appearance calls.
bool coversPresenter(ModalPresentationStyle style) {
    return style == ModalPresentationStyle::fullScreen || style == ModalPresentationStyle::currentContext;
}
}  // namespace

// Makes sure the classes exist even when a controller is built during static initialization,
// before this unit's own constant is set.
ViewController::ViewController() { ViewControllerRuntime::viewControllerClass(); }

ViewController::~ViewController() {
    // Children may have other owners and outlive the parent, so their plain back pointer is
    // cleared.
    for (auto& c : children_) c->parent_ = nullptr;
}

// A subclass that names no class of its own is shown by its own type, as the platform shows every
// subclass; only the base itself is the platform's class.
std::string ViewController::className() const {
    // typeid on the object gives its dynamic type, so a subclass fails this test.
    if (typeid(*this) == typeid(ViewController)) return RuntimeClassName;
    return runtime::plainTypeName(typeid(*this));
}

std::string ViewController::description() const {
    char addr[32];
    std::snprintf(addr, sizeof addr, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(this));
    return "<" + className() + ": " + addr + ">";
}

// Loads the view on first use. While loadView runs, loadingView_ makes a nested call return
// whatever is set so far instead of loading again. viewDidLoad comes after the flag is cleared and
// the view is set, so it can call view() freely.
std::shared_ptr<View> ViewController::view() {
    if (!view_ && !loadingView_) {
        loadingView_ = true;
        loadView();
        // Fallback for a loadView that sets no view.
        if (!view_) view_ = std::make_shared<View>(Screen::main().bounds());
        loadingView_ = false;
        viewDidLoad();
    }
    return view_;
}

// A view set before the first use of view() suppresses both loadView and viewDidLoad. Setting null
// makes the next use load again.
void ViewController::setView(std::shared_ptr<View> view) { view_ = std::move(view); }

void ViewController::loadView() { setView(std::make_shared<View>(Screen::main().bounds())); }

void ViewController::viewDidLoad() {}
void ViewController::viewWillAppear(bool) {}
void ViewController::viewWillDisappear(bool) {}

void ViewController::viewDidAppear(bool animated) {
    if (!perform("viewDidAppear:", animated)) baseDidAppear(animated);
}

void ViewController::viewDidDisappear(bool animated) {
    if (!perform("viewDidDisappear:", animated)) baseDidDisappear(animated);
}

// The lookup starts at the base controller class whatever the type of this object. False means
// that no implementation was found and the caller must run the base function.
bool ViewController::perform(const std::string& selector, bool animated) {
    auto imp = runtime::implementation<AppearanceSignature>(ViewControllerRuntime::viewControllerClass(), selector);
    if (!imp) return false;
    // The implementation may release the last reference to this controller.
    auto keep = weak_from_this().lock();
    (*imp)(*this, animated);
    return true;
}

// Counts how often the base implementation was reached; an implementation that does not call it
// leaves the count as it was.
void ViewController::baseDidAppear(bool) { ++baseDidAppear_; }
void ViewController::baseDidDisappear(bool) { ++baseDidDisappear_; }

// First half of a transition. A call in a direction already taken or finished does nothing, for
// the children too, so callers may repeat it. Turning round midway is allowed: appearing can go
// straight to disappearing. The state changes before the hook, so the hook sees the new one.
void ViewController::beginAppearance(bool appearing, bool animated) {
    auto keep = weak_from_this().lock();
    if (appearing) {
        if (appearance_ == AppearanceState::appeared || appearance_ == AppearanceState::appearing) return;
        appearance_ = AppearanceState::appearing;
        viewWillAppear(animated);
    } else {
        if (appearance_ == AppearanceState::disappeared || appearance_ == AppearanceState::disappearing) return;
        appearance_ = AppearanceState::disappearing;
        viewWillDisappear(animated);
    }
    for (auto& c : childrenForAppearance()) c->beginAppearance(appearing, animated);
}

// Second half: finishes whichever direction was begun, and does nothing when no transition is
// open.
void ViewController::endAppearance(bool animated) {
    auto keep = weak_from_this().lock();
    if (appearance_ == AppearanceState::appearing) {
        appearance_ = AppearanceState::appeared;
        viewDidAppear(animated);
    } else if (appearance_ == AppearanceState::disappearing) {
        appearance_ = AppearanceState::disappeared;
        viewDidDisappear(animated);
    } else {
        return;
    }
    for (auto& c : childrenForAppearance()) c->endAppearance(animated);
}

namespace {
// One log for the whole process, created on first use.
std::vector<PresentationRecord>& presentationLog() {
    static std::vector<PresentationRecord> log;
    return log;
}
}  // namespace

std::vector<PresentationRecord> ViewController::presentationRecords() { return presentationLog(); }
void ViewController::clearPresentationRecords() { presentationLog().clear(); }

void ViewController::present(std::shared_ptr<ViewController> controller, bool animated,
                             std::function<void()> completion) {
    if (!controller || controller.get() == this) {
        std::fprintf(stderr, "[ui] present: nothing to present\n");
        return;
    }
    // A controller presents one other at a time; a further one has to be presented by the
    // controller on top.
    if (presented_) {
        std::fprintf(stderr, "[ui] Attempt to present %s on %s which is already presenting %s\n",
                     controller->description().c_str(), description().c_str(), presented_->description().c_str());
        return;
    }
    // The newcomer must be free: not presented, not a child and not on screen. Otherwise its
    // appearance calls would come from two sides.
    if (controller->presentingViewController() || controller->parent_ ||
        controller->appearance_ != AppearanceState::disappeared) {
        std::fprintf(stderr, "[ui] Attempt to present %s which is already presented or shown\n",
                     controller->description().c_str());
        return;
    }
    // The back link and the log need a shared pointer to this controller, so an object without a
    // shared owner cannot present.
    auto self = weak_from_this().lock();
    if (!self) {
        std::fprintf(stderr, "[ui] present: the presenting controller is not owned by a shared_ptr\n");
        return;
    }
    // Both links are in place before the view loads, so viewDidLoad can already see who presents
    // it.
    presented_ = controller;
    controller->presenting_ = self;
    presentationLog().push_back(
        {PresentationRecord::Kind::present, self, controller, controller->modalPresentationStyle(), animated});

    auto presentedView = controller->view();
    // Asks isViewLoaded first, so that looking for a window does not load this controller's view.
    // The key window is the fallback; with no window at all the appearance calls still run.
    std::shared_ptr<Window> window = isViewLoaded() ? view_->window() : nullptr;
    if (!window) window = Application::shared().keyWindow();
    if (window) {
        presentedView->setFrame(window->bounds());
        window->addSubview(presentedView);
        // The presented screen covers the window, so the area the device reserves there is its
        // safe area too: its safeAreaLayoutGuide keeps content clear of it.
        presentedView->setSafeAreaInsets(window->safeAreaInsets());
    }

    // Only a presenter that is on screen can be covered. The flag is kept so that dismiss knows to
    // bring it back.
    bool cover = coversPresenter(controller->modalPresentationStyle()) && appearance_ == AppearanceState::appeared;
    if (cover) {
        coveredByPresentation_ = true;
        beginAppearance(false, animated);
    }
    // With a covered presenter the order is: presenter will disappear, new one will appear,
    // presenter did disappear, new one did appear.
    controller->beginAppearance(true, animated);
    if (cover) endAppearance(animated);
    controller->endAppearance(animated);
    runOnMain(std::move(completion));
}

void ViewController::dismiss(bool animated, std::function<void()> completion) {
    if (!presented_) {
        // A controller that presents nothing passes the call to its presenter, so a presented
        // controller can dismiss itself.
        if (auto presenter = presentingViewController()) presenter->dismiss(animated, std::move(completion));
        return;
    }
    auto self = weak_from_this().lock();  // may be empty while being destroyed
    // The stack above this controller, top first.
    std::vector<std::shared_ptr<ViewController>> stack;
    // Inserting at the front reverses the chain: if A presented B and B presented C, dismissing
    // from A gives [C, B].
    for (auto c = presented_; c; c = c->presented_) stack.insert(stack.begin(), c);
    presentationLog().push_back({PresentationRecord::Kind::dismiss, weak_from_this(), presented_,
                                 presented_->modalPresentationStyle(), animated});

    bool reappear = coveredByPresentation_;
    // A controller in the middle that was covered has already disappeared, so its calls have no
    // effect.
    for (auto& c : stack) c->beginAppearance(false, animated);
    if (reappear) beginAppearance(true, animated);
    for (auto& c : stack) {
        c->endAppearance(animated);
        // The view stays in the window until its controller has finished disappearing.
        if (c->isViewLoaded()) c->view_->removeFromSuperview();
    }
    if (reappear) {
        coveredByPresentation_ = false;
        endAppearance(animated);
    }
    // The links are cut last, so a present call on this controller from one of the hooks above is
    // still refused. The stack keeps the controllers alive while they are unlinked.
    for (auto& c : stack) {
        c->presenting_.reset();
        c->coveredByPresentation_ = false;
        c->presented_.reset();
    }
    presented_.reset();
    runOnMain(std::move(completion));
}

// A child has one parent, so it leaves the former one first. No appearance calls are made here;
// containers such as NavigationController make them.
void ViewController::addChild(const std::shared_ptr<ViewController>& child) {
    if (!child || child.get() == this || child->parent_ == this) return;
    child->removeFromParent();
    child->parent_ = this;
    children_.push_back(child);
}

void ViewController::removeFromParent() {
    ViewController* p = parent_;
    if (!p) return;
    // The parent's list may hold the last reference.
    auto keep = weak_from_this().lock();
    parent_ = nullptr;
    auto it = std::find_if(p->children_.begin(), p->children_.end(),
                           [this](const std::shared_ptr<ViewController>& c) { return c.get() == this; });
    if (it != p->children_.end()) p->children_.erase(it);
}

std::shared_ptr<ViewController> ViewController::parent() const {
    return parent_ ? parent_->weak_from_this().lock() : nullptr;
}

// ---- NavigationController -------------------------------------------------------------------

NavigationController::NavigationController(std::shared_ptr<ViewController> root) {
    // addChild stores a plain pointer to this, so it works in a constructor, where no shared owner
    // exists yet.
    if (root) addChild(root);
}

std::string NavigationController::className() const {
    if (typeid(*this) == typeid(NavigationController)) return "UINavigationController";
    return runtime::plainTypeName(typeid(*this));
}

// The children are the navigation stack, with the last one on top.
std::shared_ptr<ViewController> NavigationController::topViewController() const {
    auto c = children();
    return c.empty() ? nullptr : c.back();
}

// Only the top controller follows the container's appearance; those below it stay disappeared.
std::vector<std::shared_ptr<ViewController>> NavigationController::childrenForAppearance() const {
    auto top = topViewController();
    if (!top) return {};
    return {top};
}

// Shows a controller that was pushed before the container's view existed, which showTop had
// skipped then.
void NavigationController::viewDidLoad() { showTop(); }

void NavigationController::showTop() {
    // Returns early so that pushing does not load the container's view.
    if (!isViewLoaded()) return;
    auto top = topViewController();
    if (!top) return;
    auto v = view();
    auto tv = top->view();
    tv->setFrame(v->bounds());
    v->addSubview(tv);
}

// Ignores a controller that already has a parent. When the container is on screen, the old top
// begins to disappear, the new one begins to appear, the old one finishes and loses its view, and
// the new one finishes.
void NavigationController::pushViewController(const std::shared_ptr<ViewController>& controller, bool animated) {
    if (!controller || controller->parent()) return;
    // Read before addChild, which makes the new controller the top.
    auto old = topViewController();
    // When the container is not on screen no calls are made here; the new top gets them when the
    // container appears.
    bool visible = appearanceState() == AppearanceState::appeared;
    if (visible && old) old->beginAppearance(false, animated);
    addChild(controller);
    showTop();
    if (visible) controller->beginAppearance(true, animated);
    if (visible && old) {
        old->endAppearance(animated);
        if (old->isViewLoaded()) old->view()->removeFromSuperview();
    }
    if (visible) controller->endAppearance(animated);
}

std::shared_ptr<ViewController> NavigationController::popViewController(bool animated) {
    auto stack = children();
    // The root controller cannot be popped, so a stack of one or none gives null.
    if (stack.size() < 2) return nullptr;
    auto top = stack.back();
    auto below = stack[stack.size() - 2];
    bool visible = appearanceState() == AppearanceState::appeared;
    if (visible) top->beginAppearance(false, animated);
    // Must come before showTop, which then finds the controller below as the new top. The local
    // pointer keeps the popped one alive to be returned.
    top->removeFromParent();
    showTop();
    if (visible) below->beginAppearance(true, animated);
    if (visible) top->endAppearance(animated);
    if (top->isViewLoaded()) top->view()->removeFromSuperview();
    if (visible) below->endAppearance(animated);
    return top;
}

}  // namespace norvia::platform::ui

// ---- status bar appearance ------------------------------------------------------------------

namespace norvia::platform::ui {

namespace {
// One value for the whole process: the last controller to update it decides. It is atomic, so it
// can be read from another thread.
std::atomic<bool> gStatusBarHidden{false};
}  // namespace

// Takes effect at once and asks only this controller, not its children or a presented one.
void ViewController::setNeedsStatusBarAppearanceUpdate() {
    ++statusBarUpdates_;
    gStatusBarHidden = prefersStatusBarHidden();
}

bool ViewController::statusBarHidden() { return gStatusBarHidden; }

// Resets the shared flag only; the update counts of the controllers stay.
void ViewController::resetStatusBarForTesting() { gStatusBarHidden = false; }

}  // namespace norvia::platform::ui
