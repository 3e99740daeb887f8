// The banner's sizes and layout: the constraints it makes on each move to a superview, where they
// are installed and the frames they give, on current and old systems, for a banner added again,
// removed, or restored from an archive.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BannerTestSupport.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UILayout.h"
#include "NorviaPlatform/UIView.h"
#include "NorviaVaask/BannerView.h"

namespace norvia {
namespace {

namespace ui = platform::ui;
using test::RecordingBannerDelegate;

// ---- sizes ----------------------------------------------------------------------------------

TEST(BannerSizes, FixedSizesAndTheAdaptiveHeightAtItsThresholds) {
    test::DeviceScope device;
    struct Case {
        BannerSize size;
        double screenHeight;
        double height;
        double adaptive;  // heightForAdaptiveBanner afterwards
    };
    // The adaptive height has three steps: below 700 it is 32, from 700 up to just under 900 it is
    // 50, and from 900 on it is 90. The rows at 699.99 and 899.5 show that the screen height is
    // compared without rounding up. For a fixed size the screen plays no part and
    // heightForAdaptiveBanner stays 0.
    const Case cases[] = {
        {BannerSize::small, 500, 50, 0},       {BannerSize::medium, 500, 100, 0},
        {BannerSize::large, 1000, 250, 0},     {BannerSize::adaptive, 0, 32, 32},
        {BannerSize::adaptive, 699, 32, 32},   {BannerSize::adaptive, 699.99, 32, 32},
        {BannerSize::adaptive, 700, 50, 50},   {BannerSize::adaptive, 899, 50, 50},
        {BannerSize::adaptive, 899.5, 50, 50}, {BannerSize::adaptive, 900, 90, 90},
        {BannerSize::adaptive, 2796, 90, 90},
    };
    for (const auto& c : cases) {
        // The screen must be set before make, because the adaptive height is worked out when the
        // banner is created.
        ui::Screen::main().setBounds(ui::Rect(0, 0, 390, c.screenHeight));
        auto banner = BannerView::make(c.size, "slot", false);
        EXPECT_EQ(banner->bannerCGSize(), ui::Size(320, c.height)) << c.screenHeight;
        EXPECT_EQ(banner->heightForAdaptiveBanner(), c.adaptive) << c.screenHeight;
    }
}

TEST(BannerSizes, TheAdaptiveHeightUsesTheScreenAtCreationAndThePositionIsIgnored) {
    test::DeviceScope device;
    // A height of 390 lies in the lowest step, so 32 is expected. Had the banner looked again
    // after the turn, 844 would have given 50.
    ui::Screen::main().setBounds(ui::Rect(0, 0, 844, 390));  // landscape at creation
    auto banner = BannerView::make(BannerSize::adaptive, ui::Point{123, 456});
    ui::Screen::main().setBounds(ui::Rect(0, 0, 390, 844));  // turned afterwards
    EXPECT_EQ(banner->bannerCGSize(), ui::Size(320, 32));
    EXPECT_EQ(banner->screenHeight(), 390);
    // Read at creation the width would have been 844, so 390 shows that it came from the turned
    // screen.
    EXPECT_EQ(banner->screenWidth(), 390);  // the width is read (and kept) only now
    EXPECT_EQ(banner->frame(), ui::Rect());
    EXPECT_EQ(banner->adId(), "");
    EXPECT_FALSE(banner->showsCloseIcon());
    EXPECT_EQ(banner->delegate(), nullptr);
    EXPECT_TRUE(banner->isHidden());
}

TEST(BannerSizes, ThePlainViewInitialiserMakesAHiddenTappableBannerWithoutSize) {
    // Made from a plain rectangle the banner keeps that frame but has no banner size, so
    // bannerCGSize is zero although the frame is 300 x 40.
    auto banner = BannerView::make(ui::Rect(1, 2, 300, 40));
    EXPECT_EQ(banner->frame(), ui::Rect(1, 2, 300, 40));
    EXPECT_EQ(banner->bannerCGSize(), ui::Size(0, 0));
    EXPECT_TRUE(banner->isHidden());
    EXPECT_TRUE(banner->isUserInteractionEnabled());
    ASSERT_EQ(banner->gestureRecognizers().size(), 1u);
    EXPECT_EQ(banner->gestureRecognizers()[0]->className(), "UITapGestureRecognizer");
    EXPECT_TRUE(banner->subviews().empty());  // laid out on its first move to a superview
}

// ---- constraints ----------------------------------------------------------------------------

const char* attributeName(ui::LayoutAttribute a) {
    // An attribute outside this list reads as "none", so an unexpected one makes the text
    // comparison fail instead of passing for a known one.
    switch (a) {
        case ui::LayoutAttribute::left: return "left";
        case ui::LayoutAttribute::right: return "right";
        case ui::LayoutAttribute::top: return "top";
        case ui::LayoutAttribute::bottom: return "bottom";
        case ui::LayoutAttribute::leading: return "leading";
        case ui::LayoutAttribute::trailing: return "trailing";
        case ui::LayoutAttribute::width: return "width";
        case ui::LayoutAttribute::height: return "height";
        case ui::LayoutAttribute::centerX: return "centerX";
        case ui::LayoutAttribute::centerY: return "centerY";
        default: return "none";
    }
}

// The views of one layout, by name, so that constraints read as text.
struct Names {
    // The keys are bare addresses that own nothing. A Names is good only while the views it was
    // built from live, since a later view could take over a freed address.
    std::map<const ui::LayoutItem*, std::string> names;

    std::string of(const ui::LayoutItem* item) const {
        auto it = names.find(item);
        // An item that was not registered shows as "?", so a constraint to a wrong view, such as
        // an earlier superview, fails the comparison.
        return it == names.end() ? "?" : it->second;
    }
    // "first.attr == m * second.attr + c" (a constant: "first.attr == c").
    std::string describe(const ui::LayoutConstraint& c) const {
        // Every relation other than equal is written "!=". That is enough here, where the expected
        // texts all hold "==".
        const char* rel = c.relation() == ui::LayoutRelation::equal ? "==" : "!=";
        std::string text = of(c.firstItem()) + "." + attributeName(c.firstAttribute()) + " " + rel + " ";
        char number[64];
        // With a second item the text reads like "banner.bottom == 1 * safeArea.bottom + 0";
        // without one the multiplier is left out, as in "close.width == 15".
        if (c.secondItem()) {
            std::snprintf(number, sizeof number, "%g * ", c.multiplier());
            text += number + of(c.secondItem()) + "." + attributeName(c.secondAttribute()) + " + ";
        }
        // %g keeps the sign of a negative zero, which is why bannerOwn expects "+ -0" for the
        // bottom and trailing edges.
        std::snprintf(number, sizeof number, "%g", c.constant());
        return text + number;
    }
    // The order of the view's own list is kept, so the comparisons check the order of installation
    // as well as the content.
    std::vector<std::string> installedOn(const ui::View& view) const {
        std::vector<std::string> out;
        for (const auto& c : view.constraints()) out.push_back(describe(*c));
        return out;
    }
};

// Holds two possible superviews that differ in size and in bottom inset, so a pin or frame that
// belongs to the wrong one gives different numbers.
class BannerLayout : public ::testing::Test {
protected:
    // The views are created by the member initialisers below, which run before this body.
    BannerLayout() {
        host_->setSafeAreaInsets(ui::EdgeInsets{47, 0, 34, 0});
        other_->setSafeAreaInsets(ui::EdgeInsets{0, 0, 21, 0});
    }

    // Built for one banner and one parent, so it has to be made anew after a move to another
    // superview.
    Names namesFor(const BannerView& banner, const std::shared_ptr<ui::View>& parent) const {
        Names n;
        n.names[&banner] = "banner";
        n.names[banner.imageView().get()] = "image";
        n.names[banner.closeButton().get()] = "close";
        n.names[parent.get()] = "super";
        n.names[parent->safeAreaLayoutGuide().get()] = "safeArea";
        return n;
    }

    // What the banner installs on itself and on its close button, whatever the superview.
    static std::vector<std::string> bannerOwn(double height, double width) {
        // Height comes before width in the arguments, as in bannerOwn(50, 320). The eight entries
        // are four image edges, two offsets of the close icon and two sizes. The icon's own 15 x
        // 15 pair is held by the button and checked there.
        return {
            "image.top == 1 * banner.top + 0",         "image.bottom == 1 * banner.bottom + -0",
            "image.leading == 1 * banner.leading + 0", "image.trailing == 1 * banner.trailing + -0",
            "close.top == 1 * image.top + 5",          "close.right == 1 * image.right + -10",
            "banner.height == " + format(height),      "banner.width == " + format(width),
        };
    }
    // Uses the same %g as Names::describe so that both sides agree: 50 gives "50", not
    // "50.000000".
    static std::string format(double v) {
        char number[64];
        std::snprintf(number, sizeof number, "%g", v);
        return number;
    }

    test::DeviceScope device_;
    std::shared_ptr<ui::View> host_ = std::make_shared<ui::View>(ui::Rect(0, 0, 390, 844));
    std::shared_ptr<ui::View> other_ = std::make_shared<ui::View>(ui::Rect(0, 0, 600, 400));
};

TEST_F(BannerLayout, ConstraintsAndFramesOnCurrentAndOldSystems) {
    struct Case {
        const char* version;
        const char* bottomTarget;
        double bannerY;
    };
    // 11.0 is the first of these versions that pins to the safe area, and 10.3 still pins to the
    // superview. For a banner 50 high that means a top edge at 844 - 34 - 50 = 760 against 844 -
    // 50 = 794.
    const Case cases[] = {
        {"17.0", "safeArea", 844 - 34 - 50},
        {"11.0", "safeArea", 844 - 34 - 50},
        {"10.3", "super", 844 - 50},
    };
    for (const auto& c : cases) {
        // The version has to be set before addSubview, as the bottom pin is chosen when the banner
        // moves to its superview.
        ui::Device::current().setSystemVersion(c.version);
        auto banner = BannerView::make(BannerSize::small, "slot", true);
        host_->addSubview(banner);
        const Names n = namesFor(*banner, host_);

        // Just the two pins that relate the banner to its superview live on the host; the rest
        // stays with the banner and its button.
        EXPECT_EQ(n.installedOn(*host_), (std::vector<std::string>{
                                             "banner.centerX == 1 * super.centerX + 0",
                                             std::string("banner.bottom == 1 * ") + c.bottomTarget + ".bottom + 0",
                                         }))
            << c.version;
        EXPECT_EQ(n.installedOn(*banner), bannerOwn(50, 320)) << c.version;
        EXPECT_EQ(n.installedOn(*banner->closeButton()),
                  (std::vector<std::string>{"close.height == 15", "close.width == 15"}))
            << c.version;
        // While this flag is on, UIKit makes constraints of its own from the autoresizing mask,
        // and they would compete with the ones installed here.
        EXPECT_FALSE(banner->translatesAutoresizingMaskIntoConstraints());
        EXPECT_FALSE(banner->imageView()->translatesAutoresizingMaskIntoConstraints());
        EXPECT_FALSE(banner->closeButton()->translatesAutoresizingMaskIntoConstraints());

        banner->layoutIfNeeded();
        // Centred, the banner starts at (390 - 320) / 2 = 35.
        EXPECT_EQ(banner->frame(), ui::Rect(35, c.bannerY, 320, 50)) << c.version;
        EXPECT_EQ(banner->imageView()->frame(), ui::Rect(0, 0, 320, 50)) << c.version;
        // The icon's right edge lies 10 inside the image, so its x is 320 - 10 - 15 = 295.
        EXPECT_EQ(banner->closeButton()->frame(), ui::Rect(295, 5, 15, 15)) << c.version;
        // Takes the pins off the host, so the next version again finds exactly two there.
        banner->removeFromSuperview();
    }
}

TEST_F(BannerLayout, TheSubviewsTakeTheirLookOnEveryMove) {
    auto banner = BannerView::make(BannerSize::medium, "slot", false);
    host_->addSubview(banner);
    // An ASSERT, because the next lines index into the list.
    ASSERT_EQ(banner->subviews().size(), 2u);
    EXPECT_EQ(banner->subviews()[0], banner->imageView());
    EXPECT_EQ(banner->subviews()[1], banner->closeButton());
    EXPECT_EQ(banner->imageView()->backgroundColor(), ui::Color::orangeColor());
    // UIKit image views ignore touches by default, so this has to be switched on for a tap on the
    // ad to arrive.
    EXPECT_TRUE(banner->imageView()->isUserInteractionEnabled());
    EXPECT_EQ(banner->imageView()->contentMode(), ui::ContentMode::scaleToFill);
    EXPECT_EQ(banner->closeButton()->backgroundColor(), ui::Color::grayColor());
    EXPECT_EQ(banner->closeButton()->title(), "X");
    EXPECT_TRUE(banner->closeButton()->isHidden());
    ASSERT_EQ(banner->closeButton()->gestureRecognizers().size(), 1u);
}

TEST_F(BannerLayout, AddedAgainItMovesItsPinsAndKeepsOneSetOfItsOwn) {
    auto delegate = std::make_shared<RecordingBannerDelegate>();
    auto banner = BannerView::make(BannerSize::small, "slot", true, delegate);
    host_->addSubview(banner);
    // Covers both ways to change superview: removal followed by a new add, and two direct moves.
    // In all the banner is added four times, so constraints made afresh without dropping the old
    // ones would pile up to 32 instead of 8.
    banner->removeFromSuperview();
    other_->addSubview(banner);
    host_->addSubview(banner);  // moved straight from one superview to another
    other_->addSubview(banner);

    EXPECT_TRUE(host_->constraints().empty());
    // Named for other_, so a pin that still pointed at host_ would read "?".
    const Names n = namesFor(*banner, other_);
    EXPECT_EQ(n.installedOn(*other_), (std::vector<std::string>{
                                          "banner.centerX == 1 * super.centerX + 0",
                                          "banner.bottom == 1 * safeArea.bottom + 0",
                                      }));
    EXPECT_EQ(n.installedOn(*banner), bannerOwn(50, 320));
    EXPECT_EQ(banner->closeButton()->constraints().size(), 2u);
    EXPECT_EQ(banner->subviews().size(), 2u);
    // A second recognizer left by an earlier move would report one tap twice.
    ASSERT_EQ(banner->closeButton()->gestureRecognizers().size(), 1u);

    banner->layoutIfNeeded();
    // The x is (600 - 320) / 2 = 140, and the bottom inset is now the 21 of other_.
    EXPECT_EQ(banner->frame(), ui::Rect(140, 400 - 21 - 50, 320, 50));

    // One tap on the close icon: one close.
    banner->setHidden(false);
    ASSERT_TRUE(ui::tap(banner->closeButton()));
    EXPECT_EQ(delegate->names(), std::vector<std::string>{"closed"});
    EXPECT_TRUE(banner->isHidden());
}

TEST_F(BannerLayout, RemovedItKeepsItsFrameAndLeavesNothingBehind) {
    auto banner = BannerView::make(BannerSize::large, "slot", false);
    host_->addSubview(banner);
    banner->layoutIfNeeded();
    const ui::Rect placed = banner->frame();
    EXPECT_EQ(placed, ui::Rect(35, 844 - 34 - 250, 320, 250));

    banner->removeFromSuperview();
    EXPECT_EQ(banner->superview(), nullptr);
    EXPECT_TRUE(host_->constraints().empty());
    // The eight constraints of the banner's own survive the removal; only the two pins on the host
    // go.
    EXPECT_EQ(banner->constraints().size(), 8u);
    // Without a superview there is nothing to place the banner by, so another layout pass must
    // leave its frame alone, while the image view still follows from the constraints that stayed.
    banner->layoutIfNeeded();
    EXPECT_EQ(banner->frame(), placed);
    EXPECT_EQ(banner->imageView()->frame(), ui::Rect(0, 0, 320, 250));
}

TEST_F(BannerLayout, RestoredFromAnArchiveItIsLaidOutAtOnceWithoutATapOfItsOwn) {
    auto banner = BannerView::makeFromCoder();
    EXPECT_TRUE(banner->isHidden());
    // Unlike a banner made from a rectangle, a restored one gets no tap recognizer on itself; the
    // close icon does have its own.
    EXPECT_TRUE(banner->gestureRecognizers().empty());
    ASSERT_EQ(banner->subviews().size(), 2u);
    EXPECT_EQ(banner->constraints().size(), 6u);  // the image view and the close icon; no size yet
    EXPECT_EQ(banner->closeButton()->gestureRecognizers().size(), 1u);
    EXPECT_TRUE(banner->closeButton()->isHidden());

    host_->addSubview(banner);
    const Names n = namesFor(*banner, host_);
    EXPECT_EQ(n.installedOn(*host_).size(), 2u);
    // The move adds the height and width that were missing, both 0, which brings the six
    // constraints to the usual eight.
    EXPECT_EQ(n.installedOn(*banner), bannerOwn(0, 0));
    banner->layoutIfNeeded();
    // With no width the centred banner starts at the middle, 390 / 2 = 195, and with no height its
    // top equals its bottom, 844 - 34 = 810.
    EXPECT_EQ(banner->frame(), ui::Rect(195, 844 - 34, 0, 0));
}

TEST_F(BannerLayout, ShowCloseIconLastsUntilTheNextMove) {
    struct Case {
        bool stored;
        bool shown;
    };
    // Both cases ask for the opposite of the stored value, so the icon's state tells which of the
    // two is in force.
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        auto banner = BannerView::make(BannerSize::small, "slot", c.stored);
        host_->addSubview(banner);
        EXPECT_EQ(banner->closeButton()->isHidden(), !c.stored);
        // Changes the button alone. The stored setting behind showsCloseIcon() is untouched, and
        // the next move sets the button from it again.
        banner->showCloseIcon(c.shown);
        EXPECT_EQ(banner->closeButton()->isHidden(), !c.shown);
        EXPECT_EQ(banner->showsCloseIcon(), c.stored);
        other_->addSubview(banner);
        EXPECT_EQ(banner->closeButton()->isHidden(), !c.stored);
        banner->removeFromSuperview();
    }
}

TEST_F(BannerLayout, ResignActiveReachesTheDelegateOnlyWhileTheBannerLives) {
    auto delegate = std::make_shared<RecordingBannerDelegate>();
    auto banner = BannerView::make(BannerSize::small, "slot", false, delegate);
    auto& app = ui::Application::shared();
    // The app is made active first, so that resigning is a real change of state.
    app.becomeActive();
    app.resignActive();
    EXPECT_EQ(delegate->names(), std::vector<std::string>{"leave"});

    // The banner was never added to a view, so this drops its last owner. The delegate lives on,
    // and its count staying at 1 shows that nothing still reports for the banner.
    banner.reset();
    app.becomeActive();
    app.resignActive();
    EXPECT_EQ(delegate->count(), 1u);

    // A delegate that is gone is not called either.
    auto other = std::make_shared<RecordingBannerDelegate>();
    auto kept = BannerView::make(BannerSize::small, "slot", false, other);
    // Drops the delegate's only owner. The banner does not keep it alive, so resigning must cope
    // with a missing delegate.
    other.reset();
    app.becomeActive();
    app.resignActive();
    EXPECT_EQ(kept->delegate(), nullptr);
}

}  // namespace
}  // namespace norvia
