// Colours: red, green, blue and alpha components from 0 to 1 (sRGB).
#pragma once

#include <string>

#include "NorviaPlatform/Export.h"

namespace norvia::platform::ui {

struct NORVIA_PLATFORM_API Color {
    double red, green, blue, alpha;

    Color(double r, double g, double b, double a) : red(r), green(g), blue(b), alpha(a) {}
    // A grey of the given white level.
    static Color fromWhite(double level, double a) { return Color(level, level, level, a); }

    // Exact component equality (colours built the same way compare equal).
    bool operator==(const Color& o) const {
        return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
    }
    bool operator!=(const Color& o) const { return !(*this == o); }

    Color withAlphaComponent(double a) const { return Color(red, green, blue, a); }
    // Components rounded to 0..255, clamped.
    unsigned char red8() const;
    unsigned char green8() const;
    unsigned char blue8() const;
    unsigned char alpha8() const;
    // e.g. "UIExtendedSRGBColorSpace 1 0 0 1", the platform's description form.
    std::string description() const;

    // The platform's named colours (blackColor, whiteColor, ...).
    static Color blackColor() { return Color(0, 0, 0, 1); }
    static Color darkGrayColor() { return fromWhite(1.0 / 3.0, 1); }
    static Color lightGrayColor() { return fromWhite(2.0 / 3.0, 1); }
    static Color whiteColor() { return Color(1, 1, 1, 1); }
    static Color grayColor() { return fromWhite(0.5, 1); }
    static Color redColor() { return Color(1, 0, 0, 1); }
    static Color greenColor() { return Color(0, 1, 0, 1); }
    static Color blueColor() { return Color(0, 0, 1, 1); }
    static Color cyanColor() { return Color(0, 1, 1, 1); }
    static Color yellowColor() { return Color(1, 1, 0, 1); }
    static Color magentaColor() { return Color(1, 0, 1, 1); }
    static Color orangeColor() { return Color(1, 0.5, 0, 1); }
    static Color purpleColor() { return Color(0.5, 0, 0.5, 1); }
    static Color brownColor() { return Color(0.6, 0.4, 0.2, 1); }
    static Color clearColor() { return Color(0, 0, 0, 0); }
};

}  // namespace norvia::platform::ui
