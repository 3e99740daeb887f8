// A small constraint store: equalities item1.attribute = multiplier * item2.attribute + constant kept
// as data, activated and deactivated like the platform's, and resolved to frames for the simple
// cases (constants for width and height, edges and centres relative to the superview, its safe
// area guide or siblings). There is no general solver: inequalities are kept but not applied, and
// a view's constraints are resolved in its superview's layout pass only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/UIGeometry.h"

namespace norvia::platform::ui {

class View;
class LayoutItem;
class LayoutConstraint;

enum class LayoutAttribute : int {
    notAnAttribute = 0,
    left = 1,
    right = 2,
    top = 3,
    bottom = 4,
    leading = 5,
    trailing = 6,
    width = 7,
    height = 8,
    centerX = 9,
    centerY = 10,
};

enum class LayoutRelation : int { lessThanOrEqual = -1, equal = 0, greaterThanOrEqual = 1 };

// A reference to an item that goes null when the item is destroyed (usable from constructors).
struct LayoutItemHandle {
    LayoutItem* item = nullptr;
};

class NORVIA_PLATFORM_API LayoutAnchor {
public:
    LayoutAnchor(std::shared_ptr<LayoutItemHandle> item, LayoutAttribute attribute)
        : item_(std::move(item)), attribute_(attribute) {}

    LayoutItem* item() const { return item_ ? item_->item : nullptr; }
    LayoutAttribute attribute() const { return attribute_; }

    // this = other + constant
    std::shared_ptr<LayoutConstraint> constraintEqualTo(const LayoutAnchor& other, double constant = 0) const;
    std::shared_ptr<LayoutConstraint> constraintGreaterThanOrEqualTo(const LayoutAnchor& other,
                                                                     double constant = 0) const;
    std::shared_ptr<LayoutConstraint> constraintLessThanOrEqualTo(const LayoutAnchor& other, double constant = 0) const;
    // Dimensions: this = constant; this = multiplier * other + constant.
    std::shared_ptr<LayoutConstraint> constraintEqualToConstant(double constant) const;
    std::shared_ptr<LayoutConstraint> constraintEqualToMultiplier(const LayoutAnchor& other, double multiplier,
                                                                  double constant = 0) const;

private:
    std::shared_ptr<LayoutItemHandle> item_;
    LayoutAttribute attribute_;
};

// Something constraints can refer to: a view or a layout guide.
class NORVIA_PLATFORM_API LayoutItem {
public:
    LayoutItem();
    virtual ~LayoutItem();
    LayoutItem(const LayoutItem&) = delete;
    LayoutItem& operator=(const LayoutItem&) = delete;

    LayoutAnchor leadingAnchor() const { return {handle_, LayoutAttribute::leading}; }
    LayoutAnchor trailingAnchor() const { return {handle_, LayoutAttribute::trailing}; }
    LayoutAnchor leftAnchor() const { return {handle_, LayoutAttribute::left}; }
    LayoutAnchor rightAnchor() const { return {handle_, LayoutAttribute::right}; }
    LayoutAnchor topAnchor() const { return {handle_, LayoutAttribute::top}; }
    LayoutAnchor bottomAnchor() const { return {handle_, LayoutAttribute::bottom}; }
    LayoutAnchor widthAnchor() const { return {handle_, LayoutAttribute::width}; }
    LayoutAnchor heightAnchor() const { return {handle_, LayoutAttribute::height}; }
    LayoutAnchor centerXAnchor() const { return {handle_, LayoutAttribute::centerX}; }
    LayoutAnchor centerYAnchor() const { return {handle_, LayoutAttribute::centerY}; }

    // The view this item belongs to (itself for a view, the owning view for a guide).
    virtual View* owningView() const = 0;
    const std::shared_ptr<LayoutItemHandle>& handle() const { return handle_; }

private:
    std::shared_ptr<LayoutItemHandle> handle_;
};

// A rectangle inside a view for constraints: the safe area (the view's bounds inset by its safe
// area insets).
class NORVIA_PLATFORM_API LayoutGuide final : public LayoutItem {
public:
    explicit LayoutGuide(View* owner);
    View* owningView() const override;
    // In the owning view's bounds coordinates.
    Rect layoutFrame() const;
    void detach() { owner_ = nullptr; }

private:
    View* owner_;
};

class NORVIA_PLATFORM_API LayoutConstraint : public std::enable_shared_from_this<LayoutConstraint> {
public:
    // first.firstAttribute (relation) multiplier * second.secondAttribute + constant; second may be
    // null with secondAttribute notAnAttribute (a constant).
    static std::shared_ptr<LayoutConstraint> make(const LayoutItem* first, LayoutAttribute firstAttribute,
                                                  LayoutRelation relation, const LayoutItem* second,
                                                  LayoutAttribute secondAttribute, double multiplier, double constant);

    LayoutItem* firstItem() const { return first_ ? first_->item : nullptr; }
    LayoutItem* secondItem() const { return second_ ? second_->item : nullptr; }
    LayoutAttribute firstAttribute() const { return firstAttribute_; }
    LayoutAttribute secondAttribute() const { return secondAttribute_; }
    LayoutRelation relation() const { return relation_; }
    double multiplier() const { return multiplier_; }
    double constant() const { return constant_; }
    void setConstant(double constant);
    float priority() const { return priority_; }
    void setPriority(float priority) { priority_ = priority; }
    const std::string& identifier() const { return identifier_; }
    void setIdentifier(std::string id) { identifier_ = std::move(id); }

    bool isActive() const;
    // Activating installs the constraint on the nearest common ancestor of its items (or on the first
    // item's view when they share none); deactivating removes it from there.
    void setActive(bool active);
    static void activate(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints);
    static void deactivate(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints);

    // A subset of the visual format language: optional "H:" or "V:", "|" for the superview,
    // "-" (standard spacing 8), "-N-" or "-(N)-", "[name]", "[name(N)]" or "[name(==N)]", with N a
    // number or a metric name. Unknown names or malformed text give an empty list.
    static std::vector<std::shared_ptr<LayoutConstraint>> constraintsWithVisualFormat(
        const std::string& format, const std::map<std::string, std::shared_ptr<View>>& views,
        const std::map<std::string, double>& metrics = {});

    // The view the constraint is installed on while active (internal bookkeeping).
    View* installedOn() const;
    void setInstalledOn(View* view);

private:
    LayoutConstraint() = default;
    std::shared_ptr<LayoutItemHandle> first_, second_;
    LayoutAttribute firstAttribute_ = LayoutAttribute::notAnAttribute;
    LayoutAttribute secondAttribute_ = LayoutAttribute::notAnAttribute;
    LayoutRelation relation_ = LayoutRelation::equal;
    double multiplier_ = 1;
    double constant_ = 0;
    float priority_ = 1000;
    std::string identifier_;
    std::shared_ptr<LayoutItemHandle> installedOn_;
};

// Resolves the active equality constraints among container, its safe-area guide and its direct
// subviews into the frames of the subviews that do not translate autoresizing masks (what
// View::layoutSubviews does). An attribute no constraint fixes falls back to the intrinsic size,
// then to the current frame. Constraints reaching beyond the container's direct subviews are
// left to the layout pass of the level they belong to.
NORVIA_PLATFORM_API void resolveLayout(View& container);

}  // namespace norvia::platform::ui
