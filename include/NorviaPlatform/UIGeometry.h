// Points, sizes, rectangles and insets in points (the platform's CGFloat geometry).
#pragma once

#include <algorithm>

#include "NorviaPlatform/Export.h"

namespace norvia::platform::ui {

// Stores geometry as plain doubles without validation: a Rect keeps a negative width or height as
// given, and its min/max accessors sort the edges, which contains relies on.
struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;

    Rect() = default;
    Rect(double x_, double y_, double w, double h) : x(x_), y(y_), width(w), height(h) {}
    Rect(Point origin, Size size) : x(origin.x), y(origin.y), width(size.width), height(size.height) {}

    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }
    // A negative width extends left from x: x 10 with width -4 gives minX 6 and maxX 10.
    double minX() const { return std::min(x, x + width); }
    double maxX() const { return std::max(x, x + width); }
    double midX() const { return x + width / 2; }
    double minY() const { return std::min(y, y + height); }
    double maxY() const { return std::max(y, y + height); }
    double midY() const { return y + height / 2; }
    // A negative side does not count as empty.
    bool isEmpty() const { return width == 0 || height == 0; }
    // Max edges are excluded, so a zero-sized rectangle contains no point.
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    // Compares the stored fields, so two rectangles spanning the same area from opposite corners
    // are unequal.
    bool operator==(const Rect&) const = default;
};

struct EdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const EdgeInsets&) const = default;
};

// Sides are not clamped at zero: width 10 with left and right insets of 6 becomes -2. Negative
// insets enlarge the rectangle.
inline Rect insetRect(const Rect& r, const EdgeInsets& in) {
    return Rect(r.x + in.left, r.y + in.top, r.width - in.left - in.right, r.height - in.top - in.bottom);
}

}  // namespace norvia::platform::ui
