// The close button of the ad screens: "X" in black on white at alpha 0.6 with a 1-point black
// border.
#pragma once

#include <memory>

#include "NorviaPlatform/UIControls.h"

namespace norvia {

class CloseButton : public platform::ui::Button {
public:
    // The frame initialiser: the button with the look.
    explicit CloseButton(const platform::ui::Rect& frame = platform::ui::Rect());
    // The plain button (zero frame, full look), the action registered for the events, then the look
    // once more without the border (as the video and HTML screens make their buttons). An empty
    // action registers nothing.
    CloseButton(platform::ui::Control::Action action, unsigned events);

    // Restored from an archive: only the button's own state, none of the look.
    struct FromCoder {
        explicit FromCoder() = default;
    };
    explicit CloseButton(FromCoder);

    std::string className() const override;

private:
    void applyLook();
};

}  // namespace norvia
