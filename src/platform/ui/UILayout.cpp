/*
 * Builds layout constraints between views and solves the equalities among them into frames for the
 * direct subviews of one container. Constraints come from anchors or from a visual format string,
 * and take effect once setActive installs them on a view, usually the closest common ancestor of
 * their items. resolveLayout then gathers the constraints installed on the container and its
 * subviews, spreads known values through them, fills what is left from intrinsic sizes and current
 * frames, and writes the results with setFrame. Constraints refer to items through shared handles
 * that are cleared on destruction, so a constraint can outlive the views it names.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>

#include "NorviaPlatform/UILayout.h"
#include "NorviaPlatform/UIView.h"

namespace norvia::platform::ui {

// ---- LayoutItem -----------------------------------------------------------------------------

LayoutItem::LayoutItem() : handle_(std::make_shared<LayoutItemHandle>(LayoutItemHandle{this})) {}
// Constraints share the handle, so it can outlive the item. Clearing the pointer here lets them
// see that the item is gone instead of following a dangling address.
LayoutItem::~LayoutItem() { handle_->item = nullptr; }

// ---- anchors --------------------------------------------------------------------------------

namespace {
// Shared by the anchor methods below. A null b means a constraint against a plain constant, with
// no second item.
std::shared_ptr<LayoutConstraint> relate(const LayoutAnchor& a, LayoutRelation rel, const LayoutAnchor* b,
                                         double multiplier, double constant) {
    return LayoutConstraint::make(a.item(), a.attribute(), rel, b ? b->item() : nullptr,
                                  b ? b->attribute() : LayoutAttribute::notAnAttribute, multiplier, constant);
}
}  // namespace

// Reads as this = other + constant, so an inset from a trailing or bottom edge needs a negative
// constant. The result is inactive until setActive(true).
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintEqualTo(const LayoutAnchor& other, double constant) const {
    return relate(*this, LayoutRelation::equal, &other, 1, constant);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintGreaterThanOrEqualTo(const LayoutAnchor& other,
                                                                               double constant) const {
    return relate(*this, LayoutRelation::greaterThanOrEqual, &other, 1, constant);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintLessThanOrEqualTo(const LayoutAnchor& other,
                                                                            double constant) const {
    return relate(*this, LayoutRelation::lessThanOrEqual, &other, 1, constant);
}
// With no second item the solver takes the other side as 0, so the multiplier has no influence and
// the value is the constant itself.
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintEqualToConstant(double constant) const {
    return relate(*this, LayoutRelation::equal, nullptr, 0, constant);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintEqualToMultiplier(const LayoutAnchor& other,
                                                                            double multiplier, double constant) const {
    return relate(*this, LayoutRelation::equal, &other, multiplier, constant);
}

// ---- guide ----------------------------------------------------------------------------------

LayoutGuide::LayoutGuide(View* owner) : owner_(owner) {}
View* LayoutGuide::owningView() const { return owner_; }
// The result is in the owner's own bounds coordinates. Solver::valueOf converts it when the owner
// is a subview of the container being laid out.
Rect LayoutGuide::layoutFrame() const {
    if (!owner_) return Rect();
    return insetRect(owner_->bounds(), owner_->safeAreaInsets());
}

// ---- constraints ----------------------------------------------------------------------------

std::shared_ptr<LayoutConstraint> LayoutConstraint::make(const LayoutItem* first, LayoutAttribute firstAttribute,
                                                         LayoutRelation relation, const LayoutItem* second,
                                                         LayoutAttribute secondAttribute, double multiplier,
                                                         double constant) {
    std::shared_ptr<LayoutConstraint> c(new LayoutConstraint());
    // Handles are stored rather than raw pointers, so destroying an item later does not leave the
    // constraint pointing at freed memory.
    c->first_ = first ? first->handle() : nullptr;
    c->second_ = second ? second->handle() : nullptr;
    c->firstAttribute_ = firstAttribute;
    // Forcing notAnAttribute here keeps a rule that propagate relies on: a real second attribute
    // with no second item can then mean only that the item was destroyed.
    c->secondAttribute_ = second ? secondAttribute : LayoutAttribute::notAnAttribute;
    c->relation_ = relation;
    c->multiplier_ = multiplier;
    c->constant_ = constant;
    return c;
}

// Gives null both when the constraint was not installed and when the view holding it has been
// destroyed. The downcast holds because setInstalledOn stores the handle of a View.
View* LayoutConstraint::installedOn() const { return installedOn_ ? static_cast<View*>(installedOn_->item) : nullptr; }

// Records the holder and nothing more; the view's own constraint list is not changed here.
void LayoutConstraint::setInstalledOn(View* view) { installedOn_ = view ? view->handle() : nullptr; }

bool LayoutConstraint::isActive() const { return installedOn() != nullptr; }

void LayoutConstraint::setConstant(double constant) {
    // Setting the same value again returns early and so does not request another layout.
    if (constant == constant_) return;
    constant_ = constant;
    if (View* v = installedOn()) v->setNeedsLayout();
}

namespace {
// Walks up from a until it reaches a view that b descends from. For siblings a and b under p, a
// fails the test and p is returned. If one side is null the other is returned, so a width or
// height constraint with no second item ends up on the view itself.
View* commonAncestor(View* a, View* b) {
    if (!a) return b;
    if (!b) return a;
    for (View* x = a; x; x = x->rawSuperview())
        if (b->isDescendantOf(x)) return x;
    return nullptr;
}
}  // namespace

void LayoutConstraint::setActive(bool active) {
    // Activating an active constraint leaves it on its present view, even if the hierarchy has
    // changed since. To choose the ancestor again, deactivate it first.
    if (active == isActive()) return;
    if (!active) {
        // isActive was true to get here, so installedOn cannot be null. Nothing in this method
        // touches the constraint after the call, which may release a reference to it.
        installedOn()->uninstallConstraint(this);
        return;
    }
    LayoutItem* a = firstItem();
    LayoutItem* b = secondItem();
    View* va = a ? a->owningView() : nullptr;
    View* vb = b ? b->owningView() : nullptr;
    View* target = commonAncestor(va, vb);
    if (!target) target = va ? va : vb;  // no common ancestor: kept on the first item, not applied
    if (!target) return;                 // its items are gone
    // The view needs shared ownership, so a constraint that no shared_ptr owns is left inactive.
    if (auto self = weak_from_this().lock()) target->installConstraint(self);
}

// Works in list order; null entries are skipped and constraints that are already active stay as
// they are.
void LayoutConstraint::activate(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
    for (const auto& c : constraints)
        if (c) c->setActive(true);
}

void LayoutConstraint::deactivate(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
    for (const auto& c : constraints)
        if (c) c->setActive(false);
}

// ---- visual format --------------------------------------------------------------------------

std::vector<std::shared_ptr<LayoutConstraint>> LayoutConstraint::constraintsWithVisualFormat(
    const std::string& format, const std::map<std::string, std::shared_ptr<View>>& views,
    const std::map<std::string, double>& metrics) {
    using Out = std::vector<std::shared_ptr<LayoutConstraint>>;
    // Collects inactive constraints. Any syntax error, unknown view or unknown metric returns an
    // empty vector, so a caller gets the whole format or nothing. For example
    // "H:|-[a(50)]-10-[b]|" gives a.width = 50, a.leading = super.leading + 20, b.leading =
    // a.trailing + 10 and b.trailing = super.trailing.
    Out out;
    size_t i = 0;
    bool vertical = false;
    // Without a prefix the format is horizontal. compare accepts a string shorter than two
    // characters, so an empty format passes through and yields no constraints.
    if (format.compare(0, 2, "H:") == 0) {
        i = 2;
    } else if (format.compare(0, 2, "V:") == 0) {
        vertical = true;
        i = 2;
    }
    const LayoutAttribute lead = vertical ? LayoutAttribute::top : LayoutAttribute::leading;
    const LayoutAttribute trail = vertical ? LayoutAttribute::bottom : LayoutAttribute::trailing;
    const LayoutAttribute dim = vertical ? LayoutAttribute::height : LayoutAttribute::width;

    auto skipSpaces = [&] {
        while (i < format.size() && std::isspace(static_cast<unsigned char>(format[i]))) ++i;
    };
    // Reads a literal number or a metric name and leaves i just after it. A name starts with a
    // letter or underscore and must exist in metrics, otherwise the read fails.
    auto readNumber = [&](double& v) -> bool {
        skipSpaces();
        size_t start = i;
        if (i < format.size() && (std::isalpha(static_cast<unsigned char>(format[i])) || format[i] == '_')) {
            while (i < format.size() && (std::isalnum(static_cast<unsigned char>(format[i])) || format[i] == '_')) ++i;
            auto it = metrics.find(format.substr(start, i - start));
            if (it == metrics.end()) return false;
            v = it->second;
            return true;
        }
        while (i < format.size() && (std::isdigit(static_cast<unsigned char>(format[i])) || format[i] == '.' ||
                                     (i == start && format[i] == '-')))
            ++i;
        if (i == start) return false;
        // The scan above also accepts text such as "-" or ".", for which stod throws; the catch
        // turns that into an ordinary parse failure.
        try {
            v = std::stod(format.substr(start, i - start));
        } catch (...) {
            return false;
        }
        return true;
    };

    // The format does not name the superview. It is taken from the first listed view that has one,
    // so views must be in the hierarchy before a format with '|' is parsed.
    View* superview = nullptr;
    bool leadingSuper = false;
    View* prev = nullptr;
    double gap = 0;  // pending connection before the next element
    bool explicitGap = false;
    bool sawConnection = false;

    skipSpaces();
    if (i < format.size() && format[i] == '|') {
        leadingSuper = true;
        ++i;
    }
    // Each turn consumes one connection, one view or the closing bar. A connection only records
    // its gap; the constraint is made when the element after it is known.
    while (true) {
        skipSpaces();
        if (i >= format.size()) break;
        char c = format[i];
        if (c == '-') {
            ++i;
            skipSpaces();
            double v = 0;
            // The parenthesised form, as in "-(==10)-" or "-(-5)-", allows an optional "==" and a
            // leading minus. The closing dash is required.
            if (i < format.size() && format[i] == '(') {
                ++i;
                if (format.compare(i, 2, "==") == 0) i += 2;
                if (!readNumber(v)) return {};
                skipSpaces();
                if (i >= format.size() || format[i] != ')') return {};
                ++i;
                skipSpaces();
                if (i >= format.size() || format[i] != '-') return {};
                ++i;
                gap = v;
                explicitGap = true;
            } else if (i < format.size() && (std::isdigit(static_cast<unsigned char>(format[i])) ||
                                             std::isalpha(static_cast<unsigned char>(format[i])))) {
                if (!readNumber(v)) return {};
                skipSpaces();
                if (i >= format.size() || format[i] != '-') return {};
                ++i;
                gap = v;
                explicitGap = true;
            } else {
                // Nothing after the dash is consumed, so the main loop reads the next element
                // itself.
                explicitGap = false;  // standard spacing
            }
            sawConnection = true;
            continue;
        }
        if (c == '[') {
            ++i;
            size_t start = i;
            while (i < format.size() && (std::isalnum(static_cast<unsigned char>(format[i])) || format[i] == '_')) ++i;
            auto it = views.find(format.substr(start, i - start));
            if (it == views.end() || !it->second) return {};
            View* view = it->second.get();
            if (!superview) superview = view->rawSuperview();
            skipSpaces();
            if (i < format.size() && format[i] == '(') {
                ++i;
                skipSpaces();
                if (format.compare(i, 2, "==") == 0) i += 2;
                double size = 0;
                if (!readNumber(size)) return {};
                skipSpaces();
                if (i >= format.size() || format[i] != ')') return {};
                ++i;
                // "[a(50)]" becomes width = 50, or height = 50 after "V:". With no second item,
                // activation places it on the view itself.
                out.push_back(
                    make(view, dim, LayoutRelation::equal, nullptr, LayoutAttribute::notAnAttribute, 0, size));
            }
            skipSpaces();
            if (i >= format.size() || format[i] != ']') return {};
            ++i;
            double spacing = 0;
            // A missing dash means the elements touch: "[a][b]" gives 0, "[a]-[b]" gives 8,
            // "|-[a]" gives 20 and "[a]-5-[b]" gives 5.
            if (sawConnection) spacing = explicitGap ? gap : (prev ? 8.0 : 20.0);
            // The first view gets a leading constraint only if the format opened with '|';
            // otherwise its position is left to other constraints.
            if (prev) {
                out.push_back(make(view, lead, LayoutRelation::equal, prev, trail, 1, spacing));
            } else if (leadingSuper) {
                if (!superview) return {};
                out.push_back(make(view, lead, LayoutRelation::equal, superview, lead, 1, spacing));
            }
            prev = view;
            // The gap belongs to one pair of elements. Without this reset, "[a]-5-[b][c]" would
            // carry the 5 over to c.
            explicitGap = false;
            sawConnection = false;
            continue;
        }
        if (c == '|') {
            ++i;
            if (!prev || !superview) return {};
            double spacing = sawConnection ? (explicitGap ? gap : 20.0) : 0.0;
            // The gap is negated because the view ends before its superview does: with a superview
            // 320 wide and a gap of 20, the trailing edge is at 300.
            out.push_back(make(prev, trail, LayoutRelation::equal, superview, trail, 1, -spacing));
            skipSpaces();
            // The closing bar must be the last thing in the format apart from spaces.
            if (i != format.size()) return {};
            break;
        }
        return {};
    }
    return out;
}

// ---- resolution -----------------------------------------------------------------------------

namespace {

// The positions along one axis, used to index Axis::v. kSlotCount is the array size, not a slot.
enum Slot { kMin, kMax, kSize, kCenter, kSlotCount };

// One dimension of a view as four linked values, each empty until known. Any two of them determine
// the other two.
struct Axis {
    std::optional<double> v[kSlotCount];

    int known() const {
        int n = 0;
        for (const auto& x : v) n += x.has_value();
        return n;
    }
    bool complete() const { return v[kMin] && v[kMax] && v[kSize] && v[kCenter]; }
    // Fills the other values once two are known. Returns true when something was added.
    bool derive() {
        if (complete() || known() < 2) return false;
        auto& mn = v[kMin];
        auto& mx = v[kMax];
        auto& sz = v[kSize];
        auto& ct = v[kCenter];
        // Each branch reduces its pair to a minimum and a size, from which the rest follows.
        // Minimum 10 and centre 40 give size 60 and maximum 70; maximum 100 and centre 70 give
        // size 60 and minimum 40.
        if (mn && sz) {
        } else if (mx && sz) {
            mn = *mx - *sz;
        } else if (ct && sz) {
            mn = *ct - *sz / 2;
        } else if (mn && mx) {
            sz = *mx - *mn;
        } else if (mn && ct) {
            sz = 2 * (*ct - *mn);
        } else if (mx && ct) {
            sz = 2 * (*mx - *ct);
            mn = *mx - *sz;
        }
        if (!mn || !sz) return false;
        // Both are recomputed even if one was an input, so the four values agree with each other.
        mx = *mn + *sz;
        ct = *mn + *sz / 2;
        return true;
    }
};

// Returns 1 for vertical attributes and 0 for everything else, matching the index into Node::axis.
int axisOf(LayoutAttribute a) {
    switch (a) {
        case LayoutAttribute::top:
        case LayoutAttribute::bottom:
        case LayoutAttribute::height:
        case LayoutAttribute::centerY: return 1;
        default: return 0;
    }
}

// Leading shares a slot with left, and trailing with right, so the solver treats them as the same
// edge whatever the text direction.
Slot slotOf(LayoutAttribute a) {
    switch (a) {
        case LayoutAttribute::left:
        case LayoutAttribute::leading:
        case LayoutAttribute::top: return kMin;
        case LayoutAttribute::right:
        case LayoutAttribute::trailing:
        case LayoutAttribute::bottom: return kMax;
        case LayoutAttribute::width:
        case LayoutAttribute::height: return kSize;
        default: return kCenter;
    }
}

double rectValue(const Rect& r, LayoutAttribute a) {
    bool y = axisOf(a) == 1;
    switch (slotOf(a)) {
        case kMin: return y ? r.y : r.x;
        case kMax: return y ? r.y + r.height : r.x + r.width;
        case kSize: return y ? r.height : r.width;
        default: return y ? r.midY() : r.midX();
    }
}

// Solver state for one direct subview. If solve is false, its current frame is a fixed input and
// is not written back.
struct Node {
    View* view;
    bool solve;  // laid out by constraints
    Axis axis[2];
};

// Works in two alternating steps: propagate applies constraints until nothing changes, then
// fallback supplies one missing value. Nodes are added only in the constructor, so the pointers
// nodeFor returns stay valid while solving.
class Solver {
public:
    explicit Solver(View& container) : container_(container) {
        for (const auto& s : container.subviews()) {
            nodes_.push_back(Node{s.get(), !s->translatesAutoresizingMaskIntoConstraints(), {}});
            if (!nodes_.back().solve) setFromRect(nodes_.back(), s->frame());
        }
        // Keeps equalities only; inequalities do not influence the frames computed here. The
        // container's constraints come before those of its subviews, and that order matters
        // because the first constraint to fix a value wins.
        auto gather = [&](const View& v) {
            for (const auto& c : v.constraints())
                if (c->relation() == LayoutRelation::equal && c->firstAttribute() != LayoutAttribute::notAnAttribute)
                    constraints_.push_back(c);
        };
        gather(container);
        // Size constraints are usually installed on the subview itself, so reading the container's
        // list alone would miss them.
        for (const auto& n : nodes_) gather(*n.view);
    }

    void run() {
        bool anySolve = std::any_of(nodes_.begin(), nodes_.end(), [](const Node& n) { return n.solve; });
        if (!anySolve) return;
        // Each successful step fills at least one empty slot and slots are not cleared, so the
        // loop ends by itself; the guard is an upper limit.
        for (int guard = 0; guard < 10000; ++guard) {
            if (propagate()) continue;
            if (!fallback()) break;
        }
        for (auto& n : nodes_) {
            if (!n.solve) continue;
            for (auto& a : n.axis) a.derive();
            // Values still unknown keep the current frame's. A size can come out negative when
            // edges cross: minimum 100 and maximum 80 give -20, which is written as width 0 at x =
            // 100.
            Rect f(n.axis[0].v[kMin].value_or(n.view->frame().x), n.axis[1].v[kMin].value_or(n.view->frame().y),
                   std::max(0.0, n.axis[0].v[kSize].value_or(n.view->frame().width)),
                   std::max(0.0, n.axis[1].v[kSize].value_or(n.view->frame().height)));
            n.view->setFrame(f);
        }
    }

private:
    static void setFromRect(Node& n, const Rect& r) {
        n.axis[0].v[kMin] = r.x;
        n.axis[0].v[kSize] = r.width;
        n.axis[1].v[kMin] = r.y;
        n.axis[1].v[kSize] = r.height;
        n.axis[0].derive();
        n.axis[1].derive();
    }

    Node* nodeFor(const LayoutItem* item) {
        for (auto& n : nodes_)
            if (n.view == item) return &n;
        return nullptr;
    }

    // The value of item.attribute in the container's bounds coordinates, when known.
    std::optional<double> valueOf(const LayoutItem* item, LayoutAttribute a) {
        if (!item) return std::nullopt;
        // Uses bounds, not frame, because subview frames are expressed in the container's bounds
        // coordinates.
        if (item == &container_) return rectValue(container_.bounds(), a);
        if (auto* guide = dynamic_cast<const LayoutGuide*>(item)) {
            View* owner = guide->owningView();
            if (owner == &container_) return rectValue(guide->layoutFrame(), a);
            Node* n = owner ? nodeFor(owner) : nullptr;
            // The owner must be placed on both axes before its guide can be converted, so until
            // then the constraint waits for a later round.
            if (!n || !n->axis[0].complete() || !n->axis[1].complete()) return std::nullopt;
            Rect g = guide->layoutFrame();
            Rect b = owner->bounds();
            // Moves the guide from the owner's bounds into the container. With the owner at x =
            // 30, a bounds origin of 10 and a guide x of 18, the result is 30 + 18 - 10 = 38.
            Rect inContainer(*n->axis[0].v[kMin] + g.x - b.x, *n->axis[1].v[kMin] + g.y - b.y, g.width, g.height);
            return rectValue(inContainer, a);
        }
        Node* n = nodeFor(item);
        if (!n) return std::nullopt;
        return n->axis[axisOf(a)].v[slotOf(a)];
    }

    bool assign(const LayoutItem* item, LayoutAttribute a, double value) {
        Node* n = nodeFor(item);
        // The container, guides and views with a fixed frame cannot be moved by a constraint;
        // reporting no change for them keeps propagate from looping.
        if (!n || !n->solve) return false;
        auto& slot = n->axis[axisOf(a)].v[slotOf(a)];
        if (slot) return false;  // the first constraint to fix a value wins
        slot = value;
        // Deriving at once lets later constraints in the same round use the new edges, and leaves
        // no open slot for a conflicting third value.
        n->axis[axisOf(a)].derive();
        return true;
    }

    // Accepts the container, its direct subviews and their guides. A null item passes because
    // constraints against a constant have no second item.
    bool inScope(const LayoutItem* item) {
        if (!item) return true;
        if (item == &container_) return true;
        if (auto* guide = dynamic_cast<const LayoutGuide*>(item)) {
            View* owner = guide->owningView();
            return owner == &container_ || (owner && nodeFor(owner));
        }
        return nodeFor(item) != nullptr;
    }

    bool propagate() {
        bool changed = false;
        for (const auto& c : constraints_) {
            const LayoutItem* a = c->firstItem();
            const LayoutItem* b = c->secondItem();
            if (!a || !inScope(a) || !inScope(b)) continue;
            // Without this check the lost item would count as 0 below and the first item would be
            // pinned to the bare constant.
            if (c->secondAttribute() != LayoutAttribute::notAnAttribute && !b) continue;  // its item is gone
            auto va = valueOf(a, c->firstAttribute());
            // Taking 0 for a missing second item reduces the formula to first = constant.
            std::optional<double> vb = b ? valueOf(b, c->secondAttribute()) : std::optional<double>(0.0);
            if (!va && vb) {
                // Constraints work in both directions. With b.leading = a.trailing + 8, a trailing
                // edge at 92 puts b at 100, and b at 100 puts the trailing edge at 92. The reverse
                // needs a nonzero multiplier because it divides by it.
                changed |= assign(a, c->firstAttribute(), c->multiplier() * *vb + c->constant());
            } else if (va && !vb && b && c->multiplier() != 0) {
                changed |= assign(b, c->secondAttribute(), (*va - c->constant()) / c->multiplier());
            }
        }
        for (auto& n : nodes_)
            for (auto& ax : n.axis) changed |= ax.derive();
        return changed;
    }

    // Fixes one missing value from what the view offers by itself. False when nothing is missing.
    bool fallback() {
        // Sizes first: intrinsic sizes, then the current size; then positions from the current frame.
        for (int pass = 0; pass < 3; ++pass) {
            // Returns after a single fix so that propagate can spread it before anything else is
            // guessed. A view with just leading = 16 and intrinsic width 40 gets maximum 56, which
            // may then place its neighbour.
            for (auto& n : nodes_) {
                if (!n.solve) continue;
                for (int ax = 0; ax < 2; ++ax) {
                    Axis& axis = n.axis[ax];
                    if (axis.complete()) continue;
                    Size intrinsic = n.view->intrinsicContentSize();
                    double iv = ax == 0 ? intrinsic.width : intrinsic.height;
                    Rect f = n.view->frame();
                    // A negative intrinsic size is treated as none, leaving the axis to the next
                    // pass. With two values known the size follows from them, so nothing is
                    // guessed.
                    if (pass == 0 && !axis.v[kSize] && axis.known() < 2 && iv >= 0) {
                        axis.v[kSize] = iv;
                        return true;
                    }
                    if (pass == 1 && !axis.v[kSize] && axis.known() < 2) {
                        axis.v[kSize] = ax == 0 ? f.width : f.height;
                        return true;
                    }
                    if (pass == 2) {
                        // The earlier passes have settled the sizes by now, so what is missing
                        // here is a position.
                        axis.v[kMin] = ax == 0 ? f.x : f.y;
                        if (!axis.v[kSize]) axis.v[kSize] = ax == 0 ? f.width : f.height;
                        return true;
                    }
                }
            }
        }
        return false;
    }

    View& container_;
    std::vector<Node> nodes_;
    // Holds shared ownership, so the constraints stay alive while setFrame runs on the views.
    std::vector<std::shared_ptr<LayoutConstraint>> constraints_;
};

}  // namespace

// Lays out one level only. Deeper subviews need their own call with their parent as the container.
void resolveLayout(View& container) { Solver(container).run(); }

}  // namespace norvia::platform::ui
