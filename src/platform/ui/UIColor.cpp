/*
 * Turns colour components held as doubles into 8-bit values and a text form; the text keeps values
 * outside 0 to 1.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "NorviaPlatform/UIColor.h"

namespace norvia::platform::ui {

namespace {
unsigned char to8(double v) {
    if (std::isnan(v)) return 0;
    // Clamped first, then rounded: 0.5 gives 127.5 and so 128.
    return static_cast<unsigned char>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}
}  // namespace

unsigned char Color::red8() const { return to8(red); }
unsigned char Color::green8() const { return to8(green); }
unsigned char Color::blue8() const { return to8(blue); }
unsigned char Color::alpha8() const { return to8(alpha); }

std::string Color::description() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "UIExtendedSRGBColorSpace %g %g %g %g", red, green, blue, alpha);
    return buf;
}

}  // namespace norvia::platform::ui
