// The retained view tree. Views are shared_ptr-managed: a superview holds its subviews strongly, a
// subview refers to its superview weakly. Main thread only, like the platform's views.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/UIColor.h"
#include "NorviaPlatform/UIGeometry.h"
#include "NorviaPlatform/UILayout.h"

namespace norvia::platform::ui {

class Window;
class GestureRecognizer;

// Values as the platform numbers them.
enum class ContentMode : int {
    scaleToFill = 0,
    scaleAspectFit = 1,
    scaleAspectFill = 2,
    redraw = 3,
    center = 4,
    top = 5,
    bottom = 6,
    left = 7,
    right = 8,
    topLeft = 9,
    topRight = 10,
    bottomLeft = 11,
    bottomRight = 12,
};

// Corners of a layer, as the platform's bits (x grows to the right, y downwards).
namespace CornerMask {
inline constexpr unsigned minXMinY = 1u << 0;  // top left
inline constexpr unsigned maxXMinY = 1u << 1;  // top right
inline constexpr unsigned minXMaxY = 1u << 2;  // bottom left
inline constexpr unsigned maxXMaxY = 1u << 3;  // bottom right
inline constexpr unsigned all = minXMinY | maxXMinY | minXMaxY | maxXMaxY;
}  // namespace CornerMask

// The view's layer: corner and border look.
struct Layer {
    double cornerRadius = 0;
    double borderWidth = 0;
    Color borderColor = Color::blackColor();
    bool masksToBounds = false;
    // The corners cornerRadius rounds (CornerMask bits); the others stay square.
    unsigned maskedCorners = CornerMask::all;
};

// "No intrinsic size" along an axis.
inline constexpr double ViewNoIntrinsicMetric = -1;

class NORVIA_PLATFORM_API View : public LayoutItem, public std::enable_shared_from_this<View> {
public:
    explicit View(const Rect& frame = Rect());
    ~View() override;

    // The class name the platform would show ("UIView"); subclasses return their own.
    virtual std::string className() const;
    // "<ClassName: 0x...; frame = (x y; w h)[; hidden = YES][; tag = N]>"
    std::string description() const;

    // Geometry. The frame is in the superview's coordinates; bounds in the view's own.
    Rect frame() const { return frame_; }
    void setFrame(const Rect& frame);
    Rect bounds() const { return bounds_; }
    void setBounds(const Rect& bounds);
    Point center() const { return {frame_.midX(), frame_.midY()}; }
    void setCenter(Point center);
    // Converts a point from this view's bounds coordinates into another view's (nullptr: the
    // root of this view's tree).
    Point convertPoint(Point point, const View* to) const;

    // Look.
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    double alpha() const { return alpha_; }
    void setAlpha(double alpha);
    const std::optional<Color>& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<Color> color) { backgroundColor_ = std::move(color); }
    std::optional<Color> tintColor() const { return tintColor_; }
    void setTintColor(std::optional<Color> color) { tintColor_ = std::move(color); }
    bool clipsToBounds() const { return layer_.masksToBounds; }
    void setClipsToBounds(bool clips) { layer_.masksToBounds = clips; }
    ContentMode contentMode() const { return contentMode_; }
    void setContentMode(ContentMode mode) { contentMode_ = mode; }
    Layer& layer() { return layer_; }
    const Layer& layer() const { return layer_; }
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    // This view when its tag matches, else the first match among its descendants (depth first).
    std::shared_ptr<View> viewWithTag(int tag);

    // Hierarchy.
    std::shared_ptr<View> superview() const;
    std::vector<std::shared_ptr<View>> subviews() const { return subviews_; }
    // Adding a view that has another superview moves it. Adding a view to itself or to one of its
    // own descendants is refused.
    void addSubview(const std::shared_ptr<View>& view);
    void insertSubview(const std::shared_ptr<View>& view, size_t index);
    void insertSubviewBelow(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling);
    void insertSubviewAbove(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling);
    void bringSubviewToFront(const std::shared_ptr<View>& view);
    void sendSubviewToBack(const std::shared_ptr<View>& view);
    void removeFromSuperview();
    bool isDescendantOf(const View* view) const;
    // The window at the root of this view's tree, or nullptr.
    std::shared_ptr<Window> window() const;
    // Hooks, called around every change of superview (also on removal).
    virtual void willMoveToSuperview(View* newSuperview);
    virtual void didMoveToSuperview();
    virtual void willMoveToWindow(Window* newWindow);
    virtual void didMoveToWindow();
    virtual void didAddSubview(View* subview);
    virtual void willRemoveSubview(View* subview);

    // Interaction.
    bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
    void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }
    void addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
    void removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
    std::vector<std::shared_ptr<GestureRecognizer>> gestureRecognizers() const { return gestureRecognizers_; }
    // The deepest visible, interaction-enabled view containing the point (in this view's bounds
    // coordinates), front-most subviews first; nullptr when none.
    virtual std::shared_ptr<View> hitTest(Point point);
    virtual bool pointInside(Point point) const;
    // True when neither this view nor an ancestor is hidden or nearly transparent.
    bool isVisibleInTree() const;

    // Layout.
    bool translatesAutoresizingMaskIntoConstraints() const { return translatesAutoresizingMask_; }
    void setTranslatesAutoresizingMaskIntoConstraints(bool on);
    void addConstraint(const std::shared_ptr<LayoutConstraint>& constraint);
    void addConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints);
    void removeConstraint(const std::shared_ptr<LayoutConstraint>& constraint);
    void removeConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints);
    // The constraints installed on this view.
    std::vector<std::shared_ptr<LayoutConstraint>> constraints() const { return constraints_; }
    // Every active constraint that refers to this view or one of its guides, wherever it is installed
    // (this view, its ancestors and its descendants).
    std::vector<std::shared_ptr<LayoutConstraint>> constraintsAffecting() const;
    std::shared_ptr<LayoutGuide> safeAreaLayoutGuide();
    EdgeInsets safeAreaInsets() const { return safeAreaInsets_; }
    void setSafeAreaInsets(const EdgeInsets& insets);  // host/test: what the device reserves
    virtual Size intrinsicContentSize() const;
    // The size the view would like within the given size (default: its current size).
    virtual Size sizeThatFits(Size size) const;
    void sizeToFit();
    // Lays out the subviews: resolves the constraints among them and this view into their frames.
    // Subclasses that override it call the base first.
    virtual void layoutSubviews();
    // Marks the view for layout; the layout pass runs on the main queue (or at layoutIfNeeded()).
    void setNeedsLayout();
    // Runs the pending layout now, top down: that of the highest ancestor waiting for layout (whose
    // pass sets this view's frame) or else this view's, then down through the subtree.
    void layoutIfNeeded();
    bool needsLayout() const { return needsLayout_; }
    void invalidateIntrinsicContentSize() { setNeedsLayoutOfSuperview(); }

    View* owningView() const override { return const_cast<View*>(this); }
    View* rawSuperview() const { return superview_; }

    // Internal: installed-constraint bookkeeping.
    void installConstraint(const std::shared_ptr<LayoutConstraint>& constraint);
    void uninstallConstraint(const LayoutConstraint* constraint);

protected:
    void setNeedsLayoutOfSuperview();

private:
    void detachFromSuperview(bool notify);
    void layoutSubtree();
    void insertAt(const std::shared_ptr<View>& view, size_t index);
    void propagateWindowChange(Window* newWindow, bool did);
    void removeConstraintsCrossing(View* formerSuperview);

    Rect frame_, bounds_;
    bool hidden_ = false;
    double alpha_ = 1;
    std::optional<Color> backgroundColor_, tintColor_;
    ContentMode contentMode_ = ContentMode::scaleToFill;
    Layer layer_;
    int tag_ = 0;
    View* superview_ = nullptr;  // cleared by the superview when it lets go of this view or dies
    std::vector<std::shared_ptr<View>> subviews_;
    bool userInteractionEnabled_ = true;
    std::vector<std::shared_ptr<GestureRecognizer>> gestureRecognizers_;
    bool translatesAutoresizingMask_ = true;
    std::vector<std::shared_ptr<LayoutConstraint>> constraints_;
    std::shared_ptr<LayoutGuide> safeArea_;
    EdgeInsets safeAreaInsets_;
    bool needsLayout_ = true;
    bool layoutScheduled_ = false;
};

enum class GestureRecognizerState : int { possible = 0, began = 1, changed = 2, ended = 3, cancelled = 4, failed = 5 };

class GestureRecognizer;

// Answers whether two recognizers may both recognize the same touch. Held weakly.
class NORVIA_PLATFORM_API GestureRecognizerDelegate {
public:
    virtual ~GestureRecognizerDelegate() = default;
    virtual bool shouldRecognizeSimultaneously(GestureRecognizer& /*recognizer*/, GestureRecognizer& /*other*/) {
        return false;
    }
};

class NORVIA_PLATFORM_API GestureRecognizer : public std::enable_shared_from_this<GestureRecognizer> {
public:
    // Actions are called with the recognizer; capture targets weakly (the platform does not retain
    // a recognizer's targets).
    using Action = std::function<void(GestureRecognizer&)>;

    explicit GestureRecognizer(Action action = nullptr);
    virtual ~GestureRecognizer();
    virtual std::string className() const;

    void addTarget(Action action);
    void removeAllTargets();
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    // The view it is attached to, or nullptr.
    std::shared_ptr<View> view() const;
    GestureRecognizerState state() const { return state_; }
    // Where the last gesture happened, in the given view's coordinates (nullptr: the attached view).
    Point locationInView(const View* view) const;
    void setDelegate(std::weak_ptr<GestureRecognizerDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<GestureRecognizerDelegate> delegate() const { return delegate_.lock(); }

    // Recognizes a gesture at the point (attached view's coordinates) and runs the actions.
    void recognize(Point location);

    // Internal: attachment bookkeeping.
    void attach(View* view);

private:
    std::vector<Action> actions_;
    bool enabled_ = true;
    std::shared_ptr<LayoutItemHandle> view_;
    GestureRecognizerState state_ = GestureRecognizerState::possible;
    Point location_;
    std::weak_ptr<GestureRecognizerDelegate> delegate_;
};

class NORVIA_PLATFORM_API TapGestureRecognizer : public GestureRecognizer {
public:
    using GestureRecognizer::GestureRecognizer;
    std::string className() const override;
    int numberOfTapsRequired = 1;
    int numberOfTouchesRequired = 1;
};

// Drivers of the user's taps (for hosts: there is no touch screen here): a single tap as a finger
// would give it.
//
// tap(view) taps the centre of the view. It does nothing and returns false when the view or an
// ancestor is hidden, nearly transparent or has interaction disabled. Otherwise, from the view up
// through its superviews, the first view that has an enabled tap recognizer gets its recognizers
// run (plus, higher up, any that the delegate lets recognize simultaneously), or the first enabled
// control gets its touch-up-inside actions - whichever comes first. Returns true when something ran.
NORVIA_PLATFORM_API bool tap(const std::shared_ptr<View>& view);
// Taps at a point of root's bounds: hit-tests the tree and taps the hit view.
NORVIA_PLATFORM_API bool tapAt(const std::shared_ptr<View>& root, Point point);

}  // namespace norvia::platform::ui
