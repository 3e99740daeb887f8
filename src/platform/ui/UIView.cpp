/*
 * Maintains a tree of views, from geometry and subview order to constraints, layout passes and
 * taps. A parent owns its subviews through shared pointers while each child keeps a plain back
 * pointer, so destruction and removal must clear that pointer. Moving a view runs hooks around the
 * relinking, and hooks may change the tree, so the code rereads state after them. Changes that
 * affect layout mark a view and queue one block on the main queue, which later lays out whole
 * trees from the root down. A tap goes the other way: hit testing descends to the front-most view,
 * then the search climbs until a recognizer or control takes it.
 */
#include "NorviaPlatform/UIView.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <set>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIWindow.h"

namespace norvia::platform::ui {

namespace {

std::string formatNumber(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Views waiting for a layout pass on the main queue.
struct LayoutQueue {
    // Guards both fields below; hold it only for bookkeeping, not while layout runs.
    std::mutex m;
    // Weak, so a queued view can be destroyed before the pass and is then skipped.
    std::vector<std::weak_ptr<View>> pending;
    // True from the first request until the block takes the list, so a burst of requests shares
    // one block.
    bool scheduled = false;
};

LayoutQueue& layoutQueue() {
    // Allocated once and not deleted, so a view that asks for layout during static destruction
    // still finds a live queue.
    static LayoutQueue* q = new LayoutQueue();
    return *q;
}

void runPendingLayouts() {
    std::vector<std::weak_ptr<View>> pending;
    {
        auto& q = layoutQueue();
        std::lock_guard<std::mutex> lk(q.m);
        // The list is taken under the lock and worked through without it. Layout can call
        // setNeedsLayout, which comes back to scheduleLayout and would deadlock on this mutex.
        // With scheduled cleared here, such a request posts a fresh block.
        pending.swap(q.pending);
        q.scheduled = false;
    }
    for (auto& w : pending) {
        auto v = w.lock();
        if (!v) continue;
        // Layout starts at the root because a view's frame is decided by the views above it. When
        // several queued views share a root, the later turns find little or nothing left to do.
        View* root = v.get();
        while (root->rawSuperview()) root = root->rawSuperview();
        root->layoutIfNeeded();
    }
}

void scheduleLayout(std::weak_ptr<View> view) {
    auto& q = layoutQueue();
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lk(q.m);
        // Duplicates are not looked for here; View::setNeedsLayout avoids them through
        // layoutScheduled_.
        q.pending.push_back(std::move(view));
        if (!q.scheduled) q.scheduled = schedule = true;
    }
    if (schedule) dispatch::Queue::main()->async(runPendingLayouts);
}

}  // namespace

// ---- View -----------------------------------------------------------------------------------

View::View(const Rect& frame) : frame_(frame), bounds_(0, 0, frame.width, frame.height) {}

// Subviews, the layout guide and constraints are shared objects that may outlive this view, so
// each is told to let go of it. Without this their back pointers would dangle.
View::~View() {
    for (auto& sub : subviews_) sub->superview_ = nullptr;
    if (safeArea_) safeArea_->detach();
    for (auto& c : constraints_) c->setInstalledOn(nullptr);
}

std::string View::className() const { return "UIView"; }

// Gives text such as <UIView: 0x7f10; frame = (0 0; 100 50); hidden = YES; tag = 3>. The hidden
// and tag parts appear only when they are set.
std::string View::description() const {
    char addr[32];
    std::snprintf(addr, sizeof addr, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(this));
    std::string s = "<" + className() + ": " + addr + "; frame = (" + formatNumber(frame_.x) + " " +
                    formatNumber(frame_.y) + "; " + formatNumber(frame_.width) + " " + formatNumber(frame_.height) +
                    ")";
    if (hidden_) s += "; hidden = YES";
    if (tag_ != 0) s += "; tag = " + std::to_string(tag_);
    return s + ">";
}

// The bounds take over the new size but keep their own origin, so a scrolled offset survives. A
// pure move asks for no layout, since subviews are placed relative to the bounds.
void View::setFrame(const Rect& frame) {
    if (frame == frame_) return;
    bool resized = frame.width != frame_.width || frame.height != frame_.height;
    frame_ = frame;
    bounds_.width = frame.width;
    bounds_.height = frame.height;
    if (resized) setNeedsLayout();
}

// Resizes around the centre, which is read before the frame is overwritten. With the centre at
// (60, 35), bounds of 40 by 20 give a frame at (40, 25). A change of origin alone shifts the
// content and asks for no layout.
void View::setBounds(const Rect& bounds) {
    if (bounds == bounds_) return;
    Point c = center();
    bool resized = bounds.width != bounds_.width || bounds.height != bounds_.height;
    bounds_ = bounds;
    frame_ = Rect(c.x - bounds.width / 2, c.y - bounds.height / 2, bounds.width, bounds.height);
    if (resized) setNeedsLayout();
}

void View::setCenter(Point c) {
    setFrame(Rect(c.x - frame_.width / 2, c.y - frame_.height / 2, frame_.width, frame_.height));
}

// Converts through the root: p goes up from this view, then down to the target. A null target, or
// one in another tree, yields the point in root coordinates. Going up one level removes the bounds
// origin and adds the frame origin, so (5, 5) in a view framed at (10, 20) with zero bounds origin
// becomes (15, 25).
Point View::convertPoint(Point p, const View* to) const {
    // Up to the root of this tree.
    const View* v = this;
    for (; v->superview_; v = v->superview_) {
        p.x = p.x - v->bounds_.x + v->frame_.x;
        p.y = p.y - v->bounds_.y + v->frame_.y;
    }
    if (!to || to == v) return p;
    // Down from the root to `to` (only when `to` is in the same tree).
    std::vector<const View*> chain;
    const View* t = to;
    // The root stays out of the chain because p is already in its coordinates.
    for (; t->superview_; t = t->superview_) chain.push_back(t);
    if (t != v) return p;
    // The chain was gathered from the target upwards, so it is walked backwards to undo the levels
    // from the top down.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        p.x = p.x - (*it)->frame_.x + (*it)->bounds_.x;
        p.y = p.y - (*it)->frame_.y + (*it)->bounds_.y;
    }
    return p;
}

void View::setAlpha(double alpha) { alpha_ = std::clamp(alpha, 0.0, 1.0); }

// Searches depth first, this view before its subviews and those from back to front; the first
// match wins when tags repeat.
std::shared_ptr<View> View::viewWithTag(int tag) {
    if (tag_ == tag) return weak_from_this().lock();
    for (const auto& sub : subviews_)
        if (auto found = sub->viewWithTag(tag)) return found;
    return nullptr;
}

std::shared_ptr<View> View::superview() const { return superview_ ? superview_->weak_from_this().lock() : nullptr; }

// A view counts as a descendant of itself, and null gives false.
bool View::isDescendantOf(const View* view) const {
    for (const View* v = this; v; v = v->superview_)
        if (v == view) return true;
    return false;
}

// Only the root of a tree can be its window, so a tree whose root is a plain view gives null.
// Called on a root window, it returns that window.
std::shared_ptr<Window> View::window() const {
    const View* v = this;
    while (v->superview_) v = v->superview_;
    if (!dynamic_cast<const Window*>(v)) return nullptr;
    return std::static_pointer_cast<Window>(const_cast<View*>(v)->weak_from_this().lock());
}

// The base hooks are empty, so an override has nothing to call back to here. They run in the
// middle of insertAt and detachFromSuperview, where the tree may be half changed.
void View::willMoveToSuperview(View*) {}
void View::didMoveToSuperview() {}
void View::willMoveToWindow(Window*) {}
void View::didMoveToWindow() {}
void View::didAddSubview(View*) {}
void View::willRemoveSubview(View*) {}

// Visits a view before its subviews. The first phase passes the coming window, while the second
// passes none because the tree is already relinked. The list is copied since a hook may add or
// remove subviews during the loop.
void View::propagateWindowChange(Window* newWindow, bool did) {
    if (did) didMoveToWindow();
    else willMoveToWindow(newWindow);
    auto subs = subviews_;
    for (auto& s : subs) s->propagateWindowChange(newWindow, did);
}

namespace {
// Does the work of View::window with a plain pointer, so it needs no shared owner; callers compare
// the result and hand it to hooks.
Window* rootWindow(const View* v) {
    if (!v) return nullptr;
    while (v->rawSuperview()) v = v->rawSuperview();
    return dynamic_cast<Window*>(const_cast<View*>(v));
}
}  // namespace

void View::addSubview(const std::shared_ptr<View>& view) {
    if (!view) return;
    if (view->superview_ == this) {
        // Adding a view that is already a child only reorders it: no hooks run and its constraints
        // stay.
        bringSubviewToFront(view);
        return;
    }
    insertAt(view, subviews_.size());
}

// For a view already in the list, the index counts positions after it has been taken out. In [a,
// b, c], inserting a at 2 gives [b, c, a]. Too large an index means the front.
void View::insertSubview(const std::shared_ptr<View>& view, size_t index) {
    if (!view) return;
    if (view->superview_ == this) {
        auto it = std::find(subviews_.begin(), subviews_.end(), view);
        subviews_.erase(it);
        subviews_.insert(subviews_.begin() + std::min(index, subviews_.size()), view);
        return;
    }
    insertAt(view, index);
}

// An unknown sibling puts the view in front of all others.
void View::insertSubviewBelow(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling) {
    auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
    size_t index = it == subviews_.end() ? subviews_.size() : static_cast<size_t>(it - subviews_.begin());
    if (view && view->superview_ == this) {
        auto cur = std::find(subviews_.begin(), subviews_.end(), view);
        // insertSubview takes the view out first, which shifts later entries down by one. Moving a
        // below c in [a, b, c] finds c at 2, lowers it to 1 and gives [b, a, c].
        if (static_cast<size_t>(cur - subviews_.begin()) < index) --index;
    }
    insertSubview(view, index);
}

void View::insertSubviewAbove(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling) {
    auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
    size_t index = it == subviews_.end() ? subviews_.size() : static_cast<size_t>(it - subviews_.begin()) + 1;
    if (view && view->superview_ == this) {
        auto cur = std::find(subviews_.begin(), subviews_.end(), view);
        // Same shift as in insertSubviewBelow: moving a above b in [a, b, c] starts from index 2,
        // lowers it to 1 and gives [b, a, c].
        if (static_cast<size_t>(cur - subviews_.begin()) < index) --index;
    }
    insertSubview(view, index);
}

// The end of the list is the front, the order hitTest relies on. Views that are not children are
// ignored.
void View::bringSubviewToFront(const std::shared_ptr<View>& view) {
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    if (it == subviews_.end()) return;
    // A copy is needed because erase invalidates the iterator.
    auto keep = *it;
    subviews_.erase(it);
    subviews_.push_back(keep);
}

void View::sendSubviewToBack(const std::shared_ptr<View>& view) {
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    if (it == subviews_.end()) return;
    auto keep = *it;
    subviews_.erase(it);
    subviews_.insert(subviews_.begin(), keep);
}

// Shared path for views that are not yet children of this one. The hooks run in the order
// willMoveToSuperview, willMoveToWindow, the old parent's willRemoveSubview, didMoveToWindow,
// didMoveToSuperview and didAddSubview. Window hooks run only when the window really changes.
void View::insertAt(const std::shared_ptr<View>& view, size_t index) {
    // A cycle in the tree would make every walk up to the root endless.
    if (view.get() == this || isDescendantOf(view.get())) {
        std::fprintf(stderr, "[ui] refusing to add a view to itself or to one of its descendants\n");
        return;
    }
    std::shared_ptr<View> keep = view;  // hooks may drop other references
    // Both windows are noted before any hook or relinking, since afterwards the old one can no
    // longer be found from the view.
    Window* oldWindow = rootWindow(view.get());
    Window* newWindow = rootWindow(this);
    view->willMoveToSuperview(this);
    if (oldWindow != newWindow) view->propagateWindowChange(newWindow, false);
    // Read only now, because the hooks above may already have taken the view out of its parent.
    if (View* old = view->superview_) {
        old->willRemoveSubview(view.get());
        view->removeConstraintsCrossing(old);
        auto it = std::find(old->subviews_.begin(), old->subviews_.end(), view);
        if (it != old->subviews_.end()) old->subviews_.erase(it);
        view->superview_ = nullptr;
        old->setNeedsLayout();
    }
    // A hook may have moved things; insert where asked, within range.
    if (view->superview_ != nullptr || view.get() == this || isDescendantOf(view.get())) return;
    view->superview_ = this;
    // The index was worked out before the hooks ran, so it is limited again to the present length.
    subviews_.insert(subviews_.begin() + std::min(index, subviews_.size()), view);
    if (oldWindow != newWindow) view->propagateWindowChange(newWindow, true);
    view->didMoveToSuperview();
    didAddSubview(view.get());
    setNeedsLayout();
}

void View::removeFromSuperview() { detachFromSuperview(true); }

// With notify false the view is unlinked without a single hook. With it true, the will hooks see
// the old tree and the did hooks the new one.
void View::detachFromSuperview(bool notify) {
    View* old = superview_;
    if (!old) return;
    // The parent's list may hold the last reference, so the view keeps itself alive until the call
    // ends.
    auto keep = weak_from_this().lock();
    // Taken while still linked; without a window there is no window change to report.
    Window* oldWindow = rootWindow(this);
    if (notify) {
        willMoveToSuperview(nullptr);
        if (oldWindow) propagateWindowChange(nullptr, false);
        if (superview_ != old) return;  // a hook moved the view already
        old->willRemoveSubview(this);
    }
    removeConstraintsCrossing(old);
    auto it = std::find_if(old->subviews_.begin(), old->subviews_.end(),
                           [this](const std::shared_ptr<View>& v) { return v.get() == this; });
    std::shared_ptr<View> held;
    if (it != old->subviews_.end()) {
        held = *it;  // released at the end of this call, after the hooks
        old->subviews_.erase(it);
    }
    superview_ = nullptr;
    old->setNeedsLayout();
    if (notify) {
        if (oldWindow) propagateWindowChange(nullptr, true);
        didMoveToSuperview();
    }
}

// Drops constraints held by the former superview or its ancestors that mention something in this
// subtree. They would otherwise tie together items of separate trees. Constraints held inside the
// subtree move along with it.
void View::removeConstraintsCrossing(View* formerSuperview) {
    // Handles of every item in this subtree.
    std::set<const LayoutItemHandle*> inside;
    std::vector<const View*> stack{this};
    while (!stack.empty()) {
        const View* v = stack.back();
        stack.pop_back();
        // Items are matched by handle, which lets views and their layout guides share one set.
        inside.insert(v->handle().get());
        if (v->safeArea_) inside.insert(v->safeArea_->handle().get());
        for (const auto& s : v->subviews_) stack.push_back(s.get());
    }
    auto refersInside = [&](const std::shared_ptr<LayoutConstraint>& c) {
        const LayoutItem* a = c->firstItem();
        const LayoutItem* b = c->secondItem();
        // One item inside is enough, as the constraint is held outside the subtree; either item
        // may be null.
        return (a && inside.count(a->handle().get())) || (b && inside.count(b->handle().get()));
    };
    for (View* a = formerSuperview; a; a = a->superview_) {
        // Collected first because uninstallConstraint erases from the very list being read.
        std::vector<std::shared_ptr<LayoutConstraint>> gone;
        for (const auto& c : a->constraints_)
            if (refersInside(c)) gone.push_back(c);
        for (const auto& c : gone) a->uninstallConstraint(c.get());
    }
}

// A recognizer belongs to one view at a time, so adding it here takes it off its former view.
// Adding it twice to the same view changes nothing.
void View::addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
    if (!recognizer) return;
    if (auto old = recognizer->view()) {
        if (old.get() == this) return;
        old->removeGestureRecognizer(recognizer);
    }
    gestureRecognizers_.push_back(recognizer);
    recognizer->attach(this);
}

void View::removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
    auto it = std::find(gestureRecognizers_.begin(), gestureRecognizers_.end(), recognizer);
    if (it == gestureRecognizers_.end()) return;
    // Keeps the recognizer alive after the erase so that it can still be detached.
    auto keep = *it;
    gestureRecognizers_.erase(it);
    keep->attach(nullptr);
}

bool View::pointInside(Point p) const { return bounds_.contains(p); }

// Takes p in this view's own coordinates and returns the deepest view under it. Subviews are tried
// from front to back, and the view itself answers if none does. The bounds check comes first, so
// the part of a subview that sticks out of its parent cannot be hit.
std::shared_ptr<View> View::hitTest(Point p) {
    if (hidden_ || alpha_ < 0.01 || !userInteractionEnabled_ || !pointInside(p)) return nullptr;
    auto subs = subviews_;
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
        const auto& s = *it;
        // From parent to child coordinates: p (50, 60) with a frame origin of (40, 40) and a
        // bounds origin of (0, 100) becomes (10, 120).
        Point q{p.x - s->frame_.x + s->bounds_.x, p.y - s->frame_.y + s->bounds_.y};
        if (auto hit = s->hitTest(q)) return hit;
    }
    return weak_from_this().lock();
}

// Looks at hidden and alpha up to the root with the same 0.01 limit as hitTest and
// canReceiveTouches, so change the three together. Being in a window is not required.
bool View::isVisibleInTree() const {
    for (const View* v = this; v; v = v->superview_)
        if (v->hidden_ || v->alpha_ < 0.01) return false;
    return true;
}

void View::setTranslatesAutoresizingMaskIntoConstraints(bool on) {
    if (on == translatesAutoresizingMask_) return;
    translatesAutoresizingMask_ = on;
    // The superview's pass places this view, so that is the pass to repeat.
    setNeedsLayoutOfSuperview();
}

// A constraint is installed on one view at a time, so it is first taken off any other holder. This
// keeps it from appearing in two lists.
void View::addConstraint(const std::shared_ptr<LayoutConstraint>& constraint) {
    if (!constraint) return;
    if (View* cur = constraint->installedOn()) {
        if (cur == this) return;
        cur->uninstallConstraint(constraint.get());
    }
    installConstraint(constraint);
}

void View::addConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
    for (const auto& c : constraints) addConstraint(c);
}

void View::removeConstraint(const std::shared_ptr<LayoutConstraint>& constraint) {
    // A constraint held by another view is left alone.
    if (constraint && constraint->installedOn() == this) uninstallConstraint(constraint.get());
}

void View::removeConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
    for (const auto& c : constraints) removeConstraint(c);
}

// Does not look for duplicates; addConstraint has done so. The superview is marked too, since the
// constraint may decide this view's own frame.
void View::installConstraint(const std::shared_ptr<LayoutConstraint>& constraint) {
    constraints_.push_back(constraint);
    constraint->setInstalledOn(this);
    setNeedsLayout();
    setNeedsLayoutOfSuperview();
}

void View::uninstallConstraint(const LayoutConstraint* constraint) {
    auto it = std::find_if(constraints_.begin(), constraints_.end(),
                           [constraint](const std::shared_ptr<LayoutConstraint>& c) { return c.get() == constraint; });
    if (it == constraints_.end()) return;
    // The list may hold the last reference, and the constraint is still needed to clear its back
    // pointer.
    auto keep = *it;
    constraints_.erase(it);
    keep->setInstalledOn(nullptr);
    setNeedsLayout();
    setNeedsLayoutOfSuperview();
}

// Looks in this view, its ancestors and its descendants, since a constraint may be held at any of
// these levels. Each constraint sits in one list and is tested once, so the result has no repeats
// even when both items belong to this view.
std::vector<std::shared_ptr<LayoutConstraint>> View::constraintsAffecting() const {
    std::vector<std::shared_ptr<LayoutConstraint>> out;
    auto refersToMe = [this](const std::shared_ptr<LayoutConstraint>& c) {
        for (const LayoutItem* item : {c->firstItem(), c->secondItem()})
            if (item && item->owningView() == this) return true;
        return false;
    };
    auto scan = [&](const View* v) {
        for (const auto& c : v->constraints_)
            if (refersToMe(c)) out.push_back(c);
    };
    for (const View* a = this; a; a = a->superview_) scan(a);
    std::vector<const View*> stack;
    for (const auto& s : subviews_) stack.push_back(s.get());
    while (!stack.empty()) {
        const View* v = stack.back();
        stack.pop_back();
        scan(v);
        for (const auto& s : v->subviews_) stack.push_back(s.get());
    }
    return out;
}

std::shared_ptr<LayoutGuide> View::safeAreaLayoutGuide() {
    // Created on first use, which is why other code tests safeArea_ for null.
    if (!safeArea_) safeArea_ = std::make_shared<LayoutGuide>(this);
    return safeArea_;
}

void View::setSafeAreaInsets(const EdgeInsets& insets) {
    if (insets == safeAreaInsets_) return;
    safeAreaInsets_ = insets;
    setNeedsLayout();
}

Size View::intrinsicContentSize() const { return {ViewNoIntrinsicMetric, ViewNoIntrinsicMetric}; }

// The base answer is the present size, so sizeToFit leaves a plain view unchanged.
Size View::sizeThatFits(Size) const { return bounds_.size(); }

void View::sizeToFit() {
    Size s = sizeThatFits(bounds_.size());
    setFrame(Rect(frame_.x, frame_.y, s.width, s.height));
}

void View::layoutSubviews() { resolveLayout(*this); }

// Two flags work together: needsLayout_ says that work is due, layoutScheduled_ that the view is
// already queued. Ten calls before the next pass therefore queue it once.
void View::setNeedsLayout() {
    needsLayout_ = true;
    if (layoutScheduled_) return;
    auto self = weak_from_this();
    if (self.expired()) return;  // not owned yet (being constructed): laid out on first layout pass
    layoutScheduled_ = true;
    scheduleLayout(std::move(self));
}

void View::setNeedsLayoutOfSuperview() {
    if (superview_) superview_->setNeedsLayout();
}

void View::layoutIfNeeded() {
    // A view's own frame comes from its superview's pass, so pending layout above runs first: from
    // the highest ancestor that waits for layout, down through this view's subtree. A frame read
    // right after this call is the resolved one.
    View* top = this;
    // The loop does not stop at the first waiting ancestor, so top ends as the highest. With a
    // root A, its child B and B's child C, a call on C starts at A if A waits, even when B does
    // not.
    for (View* a = superview_; a; a = a->superview_)
        if (a->needsLayout_) top = a;
    auto keep = top->weak_from_this().lock();
    top->layoutSubtree();
}

// Goes through the whole subtree even where this view has nothing due, because a view further down
// may be waiting.
void View::layoutSubtree() {
    auto keep = weak_from_this().lock();
    layoutScheduled_ = false;
    if (needsLayout_) {
        // Cleared before layoutSubviews, so a request made during the pass is kept and queued
        // again instead of being wiped out.
        needsLayout_ = false;
        layoutSubviews();
    }
    // Copied after layoutSubviews, so views it has just added are included. The parent check in
    // the loop skips those that a sibling's layout has moved away.
    auto subs = subviews_;
    for (auto& s : subs)
        if (s->superview_ == this) s->layoutSubtree();
}

// ---- gesture recognizers --------------------------------------------------------------------

GestureRecognizer::GestureRecognizer(Action action) {
    // Empty actions are dropped here and in addTarget, so recognize can call each stored one
    // without a check.
    if (action) actions_.push_back(std::move(action));
}

GestureRecognizer::~GestureRecognizer() = default;

std::string GestureRecognizer::className() const { return "UIGestureRecognizer"; }
std::string TapGestureRecognizer::className() const { return "UITapGestureRecognizer"; }

void GestureRecognizer::addTarget(Action action) {
    if (action) actions_.push_back(std::move(action));
}

void GestureRecognizer::removeAllTargets() { actions_.clear(); }

std::shared_ptr<View> GestureRecognizer::view() const {
    // The recognizer holds the view's handle and does not own the view. The cast relies on attach,
    // which stores only handles of views.
    View* v = view_ ? static_cast<View*>(view_->item) : nullptr;
    return v ? v->weak_from_this().lock() : nullptr;
}

void GestureRecognizer::attach(View* view) { view_ = view ? view->handle() : nullptr; }

// The stored location is in the coordinates of the recognizer's own view, and is returned as it is
// when there is no view or no other view to convert to.
Point GestureRecognizer::locationInView(const View* other) const {
    View* v = view_ ? static_cast<View*>(view_->item) : nullptr;
    if (!v || !other || other == v) return location_;
    return v->convertPoint(location_, other);
}

// Location and state are set before the actions run, so an action can read both. The state is back
// at possible afterwards, ready for the next tap.
void GestureRecognizer::recognize(Point location) {
    if (!enabled_) return;
    auto keep = weak_from_this().lock();
    location_ = location;
    state_ = GestureRecognizerState::ended;
    // An action may change the targets or release the recognizer, so a copy is run and keep holds
    // the object.
    auto actions = actions_;
    for (auto& a : actions) a(*this);
    state_ = GestureRecognizerState::possible;
}

// ---- taps -----------------------------------------------------------------------------------

namespace {

// Checks the whole chain of ancestors, because tap can be called on a view directly, without the
// checks hitTest makes on the way down.
bool canReceiveTouches(const View& v) {
    for (const View* p = &v; p; p = p->rawSuperview())
        if (p->isHidden() || p->alpha() < 0.01 || !p->isUserInteractionEnabled()) return false;
    return true;
}

std::vector<std::shared_ptr<GestureRecognizer>> enabledTaps(const View& v) {
    std::vector<std::shared_ptr<GestureRecognizer>> out;
    for (auto& g : v.gestureRecognizers())
        if (g->isEnabled() && dynamic_cast<TapGestureRecognizer*>(g.get())) out.push_back(g);
    return out;
}

}  // namespace

// Acts as a touch in the middle of the view. Going upwards from it, the first view with an enabled
// tap recognizer or the first enabled control wins. On the same view recognizers come before the
// control.
bool tap(const std::shared_ptr<View>& view) {
    if (!view || !canReceiveTouches(*view)) return false;
    Point local{view->bounds().midX(), view->bounds().midY()};
    std::vector<std::pair<std::shared_ptr<GestureRecognizer>, Point>> toFire;
    std::shared_ptr<Control> control;
    std::shared_ptr<View> v = view;
    for (; v; v = v->superview()) {
        auto taps = enabledTaps(*v);
        if (!taps.empty()) {
            // Each recognizer expects the location in the coordinates of its own view.
            Point at = view->convertPoint(local, v.get());
            for (auto& g : taps) toFire.emplace_back(g, at);
            break;
        }
        // A disabled control does not stop the search, so a view above it can still take the tap.
        if (auto c = std::dynamic_pointer_cast<Control>(v); c && c->isEnabled()) {
            control = c;
            break;
        }
    }
    // Recognizers higher up that are allowed to recognize along with the winner.
    if (!toFire.empty() && v) {
        // Only the first recognizer found stands for the winner when delegates are asked; consent
        // from either side is enough.
        auto winner = toFire.front().first;
        for (auto up = v->superview(); up; up = up->superview()) {
            for (auto& g : enabledTaps(*up)) {
                auto d1 = g->delegate();
                auto d2 = winner->delegate();
                if ((d1 && d1->shouldRecognizeSimultaneously(*g, *winner)) ||
                    (d2 && d2->shouldRecognizeSimultaneously(*winner, *g)))
                    toFire.emplace_back(g, view->convertPoint(local, up.get()));
            }
        }
    }
    // Nothing fires until the search is over, since actions may rearrange the tree. The shared
    // pointers keep the recognizers and the control alive meanwhile.
    for (auto& [g, at] : toFire) g->recognize(at);
    if (control) control->sendActions(ControlEvent::touchUpInside);
    return !toFire.empty() || control != nullptr;
}

// The point, in root's coordinates, only picks the view; tap then reports the middle of that view
// as the location.
bool tapAt(const std::shared_ptr<View>& root, Point point) {
    if (!root) return false;
    auto hit = root->hitTest(point);
    return hit ? tap(hit) : false;
}

}  // namespace norvia::platform::ui
