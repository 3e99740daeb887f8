// The app-open ad's screen view: a white bar at the top with the app's icon and a "Continue to app"
// button, an "Advertisement" caption, and the creative below it in the safe area. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIView.h"

namespace norvia {

class AppOpenAdView : public platform::ui::View {
    struct Made {
        explicit Made() = default;
    };

public:
    // The view with its subviews laid out (setupView has run).
    static std::shared_ptr<AppOpenAdView> make(const platform::ui::Rect& frame);
    AppOpenAdView(Made, const platform::ui::Rect& frame);
    ~AppOpenAdView() override;

    std::string className() const override;

    // The parts, each made on first use.
    const std::shared_ptr<platform::ui::ImageView>& iconImageView();
    const std::shared_ptr<platform::ui::View>& container();
    const std::shared_ptr<platform::ui::Button>& continueButton();
    const std::shared_ptr<platform::ui::Label>& advertisementLabel();
    const std::shared_ptr<platform::ui::ImageView>& adView();
    // "Continue to app" in gray, a line break and the app's display name ("App" without one) in black.
    const platform::ui::AttributedString& attributedTitle() const { return attributedTitle_; }

    // The 19 constraints activated by setupView, in the order they were made.
    const std::vector<std::shared_ptr<platform::ui::LayoutConstraint>>& layoutConstraints() const {
        return constraints_;
    }

private:
    void setupView();

    std::shared_ptr<platform::ui::ImageView> iconImageView_;
    std::shared_ptr<platform::ui::View> container_;
    std::shared_ptr<platform::ui::Button> continueButton_;
    std::shared_ptr<platform::ui::Label> advertisementLabel_;
    std::shared_ptr<platform::ui::ImageView> adView_;
    platform::ui::AttributedString attributedTitle_;
    std::vector<std::shared_ptr<platform::ui::LayoutConstraint>> constraints_;
};

}  // namespace norvia
