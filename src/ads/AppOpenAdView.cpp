/*
 * Builds the whole view tree of the ad screen in code and ties it together with layout
 * constraints. The factory constructs the view and then runs setupView once, which pulls each
 * subview out of its lazy accessor, nests them and activates the constraints. The accessors share
 * one pattern: create and style on the first call, then return the same stored object, so the
 * controller later reaches the very subviews that were laid out. No creative is set here; the
 * controller hands adView to the GIF manager, and the destructor tells that manager to drop it.
 */
#include "ads/AppOpenAdView.h"

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIGif.h"
#include "ads/AdScreenHelpers.h"

namespace norvia {

namespace ui = platform::ui;

namespace {

constexpr double kFontSize = 14;
constexpr double kCornerRadius = 5;
constexpr double kBarTopInset = 10;
constexpr double kBarHeight = 60;
// Share of the view's width: a view 400 points wide gets a 340-point bar starting at x = 60.
constexpr double kBarWidthShare = 0.85;
constexpr double kIconInset = 5;
constexpr double kIconSide = 45;
constexpr double kButtonGap = 10;
constexpr double kButtonHeight = 45;
constexpr double kSideInset = 10;
// Share of the safe area's height: of 800 points the creative takes 664, and the 136 left above it
// hold the bar (10 + 60) and the caption.
constexpr double kAdHeightShare = 0.83;
constexpr double kAdBorderWidth = 5;
constexpr double kBackgroundAlpha = 0.3;
constexpr int kSafeAreaMajorVersion = 11;
// The bar sits against the right-hand edge: only its left-hand corners are rounded.
constexpr unsigned kBarCorners = ui::CornerMask::minXMinY | ui::CornerMask::minXMaxY;

ui::AttributedString makeTitle() {
    ui::AttributedString title("Continue to app", ui::Color::grayColor(), ui::Font::systemFont(kFontSize));
    const std::string name = displayName(*platform::Bundle::main()).value_or("App");
    title.append(ui::AttributedString("\n" + name, ui::Color::blackColor(), ui::Font::systemFont(kFontSize)));
    return title;
}

}  // namespace

// Setup waits until make_shared owns the view, because shared_from_this does not work inside a
// constructor. The private Made tag keeps other code from constructing a view that skips this
// step.
std::shared_ptr<AppOpenAdView> AppOpenAdView::make(const ui::Rect& frame) {
    auto view = std::make_shared<AppOpenAdView>(Made{}, frame);
    view->setupView();
    return view;
}

// The title must exist before setupView runs, since continueButton() copies it into the button
// only when the button is first made.
AppOpenAdView::AppOpenAdView(Made, const ui::Rect& frame) : ui::View(frame), attributedTitle_(makeTitle()) {}

// Tests the member instead of calling adView(), which would create an image view during
// destruction.
AppOpenAdView::~AppOpenAdView() {
    // A GIF creative's frames are the manager's: give them back with the screen.
    if (adView_) ui::GifManager::shared()->deleteImageView(*adView_);
    platform::console::print("Deinited " + description());
}

std::string AppOpenAdView::className() const { return "AppOpenAdView"; }

const std::shared_ptr<ui::ImageView>& AppOpenAdView::iconImageView() {
    if (!iconImageView_) {
        iconImageView_ = std::make_shared<ui::ImageView>(applicationIcon());
        iconImageView_->setContentMode(ui::ContentMode::scaleAspectFit);
        // A corner radius alone does not cut an image view's picture; clipping does.
        iconImageView_->setClipsToBounds(true);
        iconImageView_->layer().cornerRadius = kCornerRadius;
        // Left on, the autoresizing mask would turn into constraints of its own and conflict with
        // those from setupView. The other subviews switch it off for the same reason.
        iconImageView_->setTranslatesAutoresizingMaskIntoConstraints(false);
    }
    return iconImageView_;
}

const std::shared_ptr<ui::View>& AppOpenAdView::container() {
    if (!container_) {
        container_ = std::make_shared<ui::View>();
        container_->setBackgroundColor(ui::Color::whiteColor());
        container_->layer().cornerRadius = kCornerRadius;
        container_->setClipsToBounds(true);
        // On older systems the mask is skipped, so all four corners are rounded.
        if (ui::Device::current().isSystemVersionAtLeast(kSafeAreaMajorVersion))
            container_->layer().maskedCorners = kBarCorners;
        container_->setTranslatesAutoresizingMaskIntoConstraints(false);
    }
    return container_;
}

const std::shared_ptr<ui::Button>& AppOpenAdView::continueButton() {
    if (!continueButton_) {
        continueButton_ = std::make_shared<ui::Button>();
        continueButton_->setAttributedTitle(attributedTitle_, ui::ControlState::normal);
        // The title contains a line break, so its label has to wrap to show the app's name on the
        // second line.
        continueButton_->titleLabel()->setLineBreakMode(ui::LineBreakMode::byWordWrapping);
        continueButton_->sizeToFit();
        continueButton_->setTranslatesAutoresizingMaskIntoConstraints(false);
    }
    return continueButton_;
}

const std::shared_ptr<ui::Label>& AppOpenAdView::advertisementLabel() {
    if (!advertisementLabel_) {
        advertisementLabel_ = std::make_shared<ui::Label>();
        advertisementLabel_->setText(std::string("Advertisement"));
        advertisementLabel_->setTextColor(ui::Color::grayColor());
        advertisementLabel_->setTextAlignment(ui::TextAlignment::center);
        advertisementLabel_->setBackgroundColor(ui::Color::whiteColor());
        advertisementLabel_->setFont(ui::Font::systemFont(kFontSize));
        advertisementLabel_->setTranslatesAutoresizingMaskIntoConstraints(false);
    }
    return advertisementLabel_;
}

const std::shared_ptr<ui::ImageView>& AppOpenAdView::adView() {
    if (!adView_) {
        adView_ = std::make_shared<ui::ImageView>();
        // Stretches the creative to the frame without keeping its proportions.
        adView_->setContentMode(ui::ContentMode::scaleToFill);
        adView_->layer().borderColor = ui::Color::whiteColor();
        adView_->layer().borderWidth = kAdBorderWidth;
        adView_->setTranslatesAutoresizingMaskIntoConstraints(false);
    }
    return adView_;
}

void AppOpenAdView::setupView() {
    // Translucent, so the screen underneath stays visible through the controller's
    // over-current-context presentation.
    setBackgroundColor(ui::Color::grayColor().withAlphaComponent(kBackgroundAlpha));
    addSubview(container());
    addSubview(advertisementLabel());
    addSubview(adView());
    container()->addSubview(iconImageView());
    container()->addSubview(continueButton());

    // Before system 11 there is no safe area: the view itself stands in for it.
    LayoutGuideProvider& safe = bottomLayoutProvider(*this);
    const auto& bar = container();
    const auto& icon = iconImageView();
    const auto& button = continueButton();
    const auto& caption = advertisementLabel();
    const auto& ad = adView();
    constraints_ = {
        bar->trailingAnchor().constraintEqualTo(trailingAnchor()),
        bar->topAnchor().constraintEqualTo(safe.topAnchor(), kBarTopInset),
        bar->heightAnchor().constraintEqualToConstant(kBarHeight),
        bar->widthAnchor().constraintEqualToMultiplier(widthAnchor(), kBarWidthShare),

        icon->leadingAnchor().constraintEqualTo(bar->leadingAnchor(), kIconInset),
        icon->widthAnchor().constraintEqualToConstant(kIconSide),
        icon->heightAnchor().constraintEqualToConstant(kIconSide),
        icon->centerYAnchor().constraintEqualTo(bar->centerYAnchor()),

        button->leadingAnchor().constraintEqualTo(icon->trailingAnchor(), kButtonGap),
        button->trailingAnchor().constraintEqualTo(bar->trailingAnchor(), -kButtonGap),
        button->heightAnchor().constraintEqualToConstant(kButtonHeight),
        button->centerYAnchor().constraintEqualTo(bar->centerYAnchor()),

        caption->leadingAnchor().constraintEqualTo(leadingAnchor(), kSideInset),
        caption->trailingAnchor().constraintEqualTo(trailingAnchor(), -kSideInset),
        caption->bottomAnchor().constraintEqualTo(ad->topAnchor()),

        ad->heightAnchor().constraintEqualToMultiplier(safe.heightAnchor(), kAdHeightShare),
        ad->bottomAnchor().constraintEqualTo(safe.bottomAnchor()),
        ad->leadingAnchor().constraintEqualTo(leadingAnchor(), kSideInset),
        ad->trailingAnchor().constraintEqualTo(trailingAnchor(), -kSideInset),
    };
    // Runs after every addSubview call: constraints between views without a common ancestor cannot
    // be activated.
    ui::LayoutConstraint::activate(constraints_);
}

}  // namespace norvia
