// View controllers: a lazily loaded view, appearance calls, modal presentation, and a navigation
// stack. Main thread only.
//
// viewDidAppear / viewDidDisappear of the base class dispatch through the object runtime's method
// table: the entries "viewDidAppear:" and "viewDidDisappear:" of the runtime class
// "UIViewController", whose IMPs have the signature AppearanceSignature. Their original IMPs do the
// base class's bookkeeping; exchanging them with other methods of that class
// (runtime::method_exchangeImplementations) makes every view controller's appearance run the other
// method, which can reach the original by calling perform() with its own selector.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIView.h"

namespace norvia::platform::ui {

// Values as the platform numbers them.
enum class ModalPresentationStyle : int {
    fullScreen = 0,
    pageSheet = 1,
    formSheet = 2,
    currentContext = 3,
    custom = 4,
    overFullScreen = 5,
    overCurrentContext = 6,
    popover = 7,
    none = -1,
    automatic = -2,
};

enum class AppearanceState { disappeared, appearing, appeared, disappearing };

class ViewController;
// The signature of the appearance IMPs in the runtime table.
using AppearanceSignature = void(ViewController& self, bool animated);

// One presentation or dismissal as it happened, for hosts that check what a screen showed and how
// (nothing is drawn here).
// Controllers are held weakly, so the record keeps nothing alive.
struct NORVIA_PLATFORM_API PresentationRecord {
    enum class Kind { present, dismiss };
    Kind kind = Kind::present;
    std::weak_ptr<ViewController> presenter;  // the controller present() or dismiss() ran on
    std::weak_ptr<ViewController> presented;  // the controller shown, or the lowest one taken away
    ModalPresentationStyle style = ModalPresentationStyle::automatic;  // the presented controller's style then
    bool animated = false;
};

class NORVIA_PLATFORM_API ViewController : public std::enable_shared_from_this<ViewController> {
public:
    static constexpr const char* RuntimeClassName = "UIViewController";

    ViewController();
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // The class name the platform shows: "UIViewController" for the base, else the subclass's own
    // type without namespaces (runtime::plainTypeName). Subclasses may return another name.
    virtual std::string className() const;
    // "<" + className() + ": 0x" + address in hex + ">"
    std::string description() const;

    // The view, loaded on first use: loadView(), then viewDidLoad().
    std::shared_ptr<View> view();
    bool isViewLoaded() const { return static_cast<bool>(view_); }
    void setView(std::shared_ptr<View> view);
    // Makes the view (default: a plain view with the main screen's bounds). Overrides call
    // setView() and do not call the base.
    virtual void loadView();
    virtual void viewDidLoad();
    virtual void viewWillAppear(bool animated);
    // Overrides call the base; the base runs the runtime table's "viewDidAppear:" implementation.
    virtual void viewDidAppear(bool animated);
    virtual void viewWillDisappear(bool animated);
    // Overrides call the base; the base runs the runtime table's "viewDidDisappear:" implementation.
    virtual void viewDidDisappear(bool animated);
    virtual void viewWillLayoutSubviews() {}
    virtual void viewDidLayoutSubviews() {}

    // Runs the runtime table's implementation of an appearance-signature selector on this controller
    // (looked up on "UIViewController"). False when there is none with that signature.
    bool perform(const std::string& selector, bool animated);

    AppearanceState appearanceState() const { return appearance_; }
    // How often the original implementations of the base's appearance methods ran (bookkeeping).
    int baseViewDidAppearCount() const { return baseDidAppear_; }
    int baseViewDidDisappearCount() const { return baseDidDisappear_; }

    std::optional<std::string> title() const { return title_; }
    void setTitle(std::optional<std::string> title) { title_ = std::move(title); }

    // Modal presentation. present() loads the new controller's view, puts it in the presenter's
    // window (when the presenter's view is in one) and runs the appearance calls synchronously in
    // this order: presenter viewWillDisappear, presented viewWillAppear, presenter viewDidDisappear,
    // presented viewDidAppear. The presenter takes part only for the styles that cover it
    // (fullScreen, currentContext) and only while it is visible. The completion runs afterwards on
    // the main queue. Presenting while this controller already presents one, presenting a controller
    // that is already presented or has a parent, or presenting self is refused (message on stderr;
    // no completion).
    // The presented view takes the window's frame and its safe-area insets.
    void present(std::shared_ptr<ViewController> controller, bool animated, std::function<void()> completion = nullptr);
    // Dismisses what this controller presents (with everything stacked on it), or, when it presents
    // nothing, asks its presenter to dismiss it. Appearance order: presented viewWillDisappear,
    // presenter viewWillAppear, presented viewDidDisappear, presenter viewDidAppear. The links are
    // cleared before the completion, which runs on the main queue. Nothing to dismiss: nothing
    // happens and the completion does not run.
    void dismiss(bool animated, std::function<void()> completion = nullptr);
    // Every present() and dismiss() that took effect, oldest first (refused ones are not recorded).
    // Main thread only, like the rest of this class.
    static std::vector<PresentationRecord> presentationRecords();
    static void clearPresentationRecords();
    std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }
    std::shared_ptr<ViewController> presentedViewController() const { return presented_; }
    ModalPresentationStyle modalPresentationStyle() const { return style_; }
    void setModalPresentationStyle(ModalPresentationStyle style) { style_ = style; }
    bool modalPresentationCapturesStatusBarAppearance() const { return capturesStatusBar_; }
    void setModalPresentationCapturesStatusBarAppearance(bool on) { capturesStatusBar_ = on; }

    virtual bool prefersStatusBarHidden() const { return false; }
    virtual unsigned supportedInterfaceOrientations() const { return InterfaceOrientationMask::allButUpsideDown; }

    // Status bar appearance. A controller asks the system to read its prefersStatusBarHidden() again;
    // the stand-in counts each controller's requests and keeps the answer of the latest one as the
    // status bar's state.
    void setNeedsStatusBarAppearanceUpdate();
    int statusBarAppearanceUpdateCount() const { return statusBarUpdates_; }
    // Whether the latest request left the status bar hidden (false before any request).
    static bool statusBarHidden();
#ifdef NORVIA_TEST_DRIVERS
    static void resetStatusBarForTesting();
#endif  // NORVIA_TEST_DRIVERS

    // Containment.
    void addChild(const std::shared_ptr<ViewController>& child);
    void removeFromParent();
    std::shared_ptr<ViewController> parent() const;
    std::vector<std::shared_ptr<ViewController>> children() const { return children_; }
    // The children that share this controller's appearance calls (default: all of them).
    virtual std::vector<std::shared_ptr<ViewController>> childrenForAppearance() const { return children_; }

    // Internal: drives the appearance calls (this controller first, then its appearance children).
    void beginAppearance(bool appearing, bool animated);
    void endAppearance(bool animated);

private:
    void baseDidAppear(bool animated);
    void baseDidDisappear(bool animated);

    std::shared_ptr<View> view_;
    bool loadingView_ = false;
    AppearanceState appearance_ = AppearanceState::disappeared;
    int baseDidAppear_ = 0, baseDidDisappear_ = 0;
    std::optional<std::string> title_;
    std::weak_ptr<ViewController> presenting_;
    std::shared_ptr<ViewController> presented_;
    bool coveredByPresentation_ = false;
    ModalPresentationStyle style_ = ModalPresentationStyle::automatic;
    bool capturesStatusBar_ = false;
    int statusBarUpdates_ = 0;
    ViewController* parent_ = nullptr;  // cleared by the parent when it lets go or dies
    std::vector<std::shared_ptr<ViewController>> children_;

    friend struct ViewControllerRuntime;
};

class NORVIA_PLATFORM_API NavigationController : public ViewController {
public:
    explicit NavigationController(std::shared_ptr<ViewController> root = nullptr);
    // "UINavigationController" for this class itself; a subclass is shown by its own type.
    std::string className() const override;

    // While the navigation controller is visible, the old top disappears and the new one appears
    // (old viewWillDisappear, new viewWillAppear, old viewDidDisappear, new viewDidAppear).
    void pushViewController(const std::shared_ptr<ViewController>& controller, bool animated);
    // Pops the top controller unless it is the root; returns it.
    std::shared_ptr<ViewController> popViewController(bool animated);
    std::vector<std::shared_ptr<ViewController>> viewControllers() const { return children(); }
    std::shared_ptr<ViewController> topViewController() const;

    void viewDidLoad() override;
    std::vector<std::shared_ptr<ViewController>> childrenForAppearance() const override;

private:
    void showTop();
};

}  // namespace norvia::platform::ui
