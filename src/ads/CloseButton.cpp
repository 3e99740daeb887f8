#include "ads/CloseButton.h"

#include <utility>

namespace norvia {

namespace ui = platform::ui;

namespace {
constexpr double kCloseAlpha = 0.6;
constexpr double kCloseBorderWidth = 1.0;
constexpr const char* kCloseTitle = "X";
}  // namespace

CloseButton::CloseButton(const ui::Rect& frame) : ui::Button(frame) {
    applyLook();
    layer().borderColor = ui::Color::blackColor();
    layer().borderWidth = kCloseBorderWidth;
}

CloseButton::CloseButton(ui::Control::Action action, unsigned events) : CloseButton(ui::Rect()) {
    if (action) addAction(std::move(action), events);
    // The look once more after the target is registered (the border stays from the frame
    // initialiser).
    applyLook();
}

CloseButton::CloseButton(FromCoder) : ui::Button(ui::Rect()) {}

std::string CloseButton::className() const { return "CloseButton"; }

// Title colour, alpha, background, title: in this order, as both initialisers set them.
void CloseButton::applyLook() {
    setTitleColor(ui::Color::blackColor(), ui::ControlState::normal);
    setAlpha(kCloseAlpha);
    setBackgroundColor(ui::Color::whiteColor());
    setTitle(std::string(kCloseTitle), ui::ControlState::normal);
}

}  // namespace norvia
