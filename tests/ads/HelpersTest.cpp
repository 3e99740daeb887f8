// The ad screens' helpers: the close button's look, the loading overlay, the display name, the icon
// walk over the main bundle's Info.plist, the full-screen orientation rule and the bottom pin.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/UIViewController.h"
#include "TempAppGroup.h"
#include "ads/AdScreenHelpers.h"
#include "ads/CloseButton.h"

namespace norvia {
namespace {

namespace ui = platform::ui;
using platform::PlistDictionary;
using platform::PlistStringArray;
using platform::PlistValue;

// Puts the shared main screen back to its defaults before and after a test, and the shared device
// after it. Both objects outlive a test, so bounds or a system version left behind would change
// what the next test in the process sees.
class ScreenScope {
public:
    ScreenScope() { ui::Screen::main().resetForTesting(); }
    ~ScreenScope() {
        ui::Screen::main().resetForTesting();
        ui::Device::current().resetForTesting();
    }
};

// ---- close button ---------------------------------------------------------------------------

void expectCloseLook(const CloseButton& button) {
    // Frame and actions are left out because they differ between the initialisers. These are
    // non-fatal checks, so one call reports all the mismatches together.
    EXPECT_EQ(button.title(ui::ControlState::normal), "X");
    EXPECT_EQ(button.titleColor(ui::ControlState::normal), ui::Color::blackColor());
    EXPECT_EQ(button.backgroundColor(), ui::Color::whiteColor());
    EXPECT_DOUBLE_EQ(button.alpha(), 0.6);
    EXPECT_EQ(button.layer().borderColor, ui::Color::blackColor());
    EXPECT_DOUBLE_EQ(button.layer().borderWidth, 1.0);
}

TEST(CloseButton, BothInitialisersGiveTheLookAndTheActionOneRegistersOnlyItsEvents) {
    auto framed = std::make_shared<CloseButton>(ui::Rect(10, 20, 30, 30));
    expectCloseLook(*framed);
    EXPECT_EQ(framed->frame(), ui::Rect(10, 20, 30, 30));
    EXPECT_EQ(framed->actionCount(), 0u);

    int taps = 0;
    // The action captures the counter by reference, so the counter has to outlive any tap on the
    // button.
    auto targeted = std::make_shared<CloseButton>([&taps](ui::Control&) { ++taps; }, ui::ControlEvent::touchUpInside);
    expectCloseLook(*targeted);
    // This initialiser takes no frame, so the button starts empty and is given 40 by 40 points
    // before the tap.
    EXPECT_EQ(targeted->frame(), ui::Rect());
    EXPECT_EQ(targeted->actionCount(ui::ControlEvent::touchUpInside), 1u);
    EXPECT_EQ(targeted->actionCount(ui::ControlEvent::touchDown), 0u);
    targeted->setFrame(ui::Rect(0, 0, 40, 40));
    EXPECT_TRUE(ui::tap(targeted));
    EXPECT_EQ(taps, 1);

    // No target: the look, nothing to send.
    auto untargeted = std::make_shared<CloseButton>(ui::Control::Action(), ui::ControlEvent::touchUpInside);
    expectCloseLook(*untargeted);
    EXPECT_EQ(untargeted->actionCount(), 0u);
}

TEST(CloseButton, RestoredFromAnArchiveHasNoneOfTheLook) {
    // The tag type selects the restoring constructor. What comes out is a bare button: no title,
    // no background, full opacity and no border, which is why the shared look check cannot be used
    // here.
    CloseButton restored{CloseButton::FromCoder{}};
    EXPECT_EQ(restored.title(ui::ControlState::normal), std::nullopt);
    EXPECT_EQ(restored.backgroundColor(), std::nullopt);
    EXPECT_DOUBLE_EQ(restored.alpha(), 1.0);
    EXPECT_DOUBLE_EQ(restored.layer().borderWidth, 0.0);
}

// ---- loading overlay ------------------------------------------------------------------------

std::vector<std::shared_ptr<ui::View>> viewsTagged(const std::shared_ptr<ui::View>& root, int tag) {
    // Walks the tree depth first with its own stack and collects all matches, the root included. A
    // lookup that stops at one view could not show that two overlays were stacked. The root must
    // not be null, as it is dereferenced at once.
    std::vector<std::shared_ptr<ui::View>> out;
    std::vector<std::shared_ptr<ui::View>> stack{root};
    while (!stack.empty()) {
        auto v = stack.back();
        stack.pop_back();
        if (v->tag() == tag) out.push_back(v);
        for (const auto& s : v->subviews()) stack.push_back(s);
    }
    return out;
}

TEST(LoadingOverlay, SitsOffTheScreenCentreWithItsIndicatorAndIsNeverStacked) {
    ScreenScope screen;
    // The bounds must be set before the overlay is started, since its place is worked out from the
    // screen at that moment.
    ui::Screen::main().setBounds(ui::Rect(0, 0, 390, 844));
    auto controller = std::make_shared<ui::ViewController>();
    const auto red = ui::Color::redColor(), blue = ui::Color::blueColor();

    eActivityStartAnimating(*controller, red, blue);
    auto first = controller->view()->viewWithTag(kLoadingOverlayTag);
    ASSERT_TRUE(first);
    // Each origin is the screen's middle less 27.5: 390 / 2 - 27.5 = 167.5 and 844 / 2 - 27.5 =
    // 394.5. Half the square is 25, so it sits 2.5 points up and left of the exact centre.
    EXPECT_EQ(first->frame(), ui::Rect(167.5, 394.5, 50, 50));
    EXPECT_EQ(first->backgroundColor(), blue);
    EXPECT_TRUE(first->clipsToBounds());
    EXPECT_DOUBLE_EQ(first->layer().cornerRadius, 8);
    EXPECT_EQ(first->superview(), controller->view());
    ASSERT_EQ(first->subviews().size(), 1u);
    auto indicator = std::dynamic_pointer_cast<ui::ActivityIndicator>(first->subviews()[0]);
    ASSERT_TRUE(indicator);
    // The square's own middle is (25, 25), so the indicator is one point off it. At 50 by 50 it
    // reaches from 1 to 51, and clipping to the square cuts the last point.
    EXPECT_EQ(indicator->center(), ui::Point(26, 26));
    EXPECT_EQ(indicator->frame().size(), ui::Size(50, 50));
    EXPECT_EQ(indicator->style(), ui::ActivityIndicator::Style::whiteLarge);
    EXPECT_EQ(indicator->color(), red);
    EXPECT_TRUE(indicator->hidesWhenStopped());
    EXPECT_TRUE(indicator->isAnimating());

    // A second call replaces the square: one overlay, the new one.
    eActivityStartAnimating(*controller, blue, red);
    auto tagged = viewsTagged(controller->view(), kLoadingOverlayTag);
    ASSERT_EQ(tagged.size(), 1u);
    // The old square is still held by the test, so its address cannot be reused and a different
    // pointer really means a new view.
    EXPECT_NE(tagged[0], first);
    EXPECT_EQ(first->superview(), nullptr);
    EXPECT_EQ(tagged[0]->backgroundColor(), red);
}

TEST(LoadingOverlay, FollowsTheScreenItIsShownOn) {
    ScreenScope screen;
    struct Case {
        ui::Rect screen;
        ui::Rect square;
    };
    // The same 27.5 rule on other screens. An empty screen gives negative origins instead of a
    // clamp to zero. The last row shows that the screen's origin counts: 10 + 100 / 2 - 27.5 =
    // 32.5 and 20 + 200 / 2 - 27.5 = 92.5.
    const Case cases[] = {
        {ui::Rect(0, 0, 844, 390), ui::Rect(394.5, 167.5, 50, 50)},
        {ui::Rect(0, 0, 0, 0), ui::Rect(-27.5, -27.5, 50, 50)},
        {ui::Rect(10, 20, 100, 200), ui::Rect(32.5, 92.5, 50, 50)},
    };
    for (const auto& c : cases) {
        ui::Screen::main().setBounds(c.screen);
        // A new controller for each case keeps the square of the previous screen out of the
        // lookup.
        auto controller = std::make_shared<ui::ViewController>();
        eActivityStartAnimating(*controller, ui::Color::whiteColor(), ui::Color::blackColor());
        auto square = controller->view()->viewWithTag(kLoadingOverlayTag);
        ASSERT_TRUE(square);
        EXPECT_EQ(square->frame(), c.square) << c.screen.width << "x" << c.screen.height;
    }
}

// ---- display name and icon ------------------------------------------------------------------

class BundleHelpers : public ::testing::Test {
protected:
    // A PNG in the host bundle under that file name.
    void writeIcon(const std::string& fileName, int side) const {
        // The side length doubles as a marker: the icon test tells by the width which file was
        // loaded. A fatal check in this helper ends the helper alone, not the test that called it.
        auto png = ui::Image::solid(side, side, ui::Color::greenColor())->pngData();
        ASSERT_TRUE(png);
        ASSERT_TRUE(
            platform::FileManager::defaultManager().writeFile(group_.appBundlePath() + "/" + fileName, *png, true));
    }
    // Together the two helpers build CFBundleIcons > CFBundlePrimaryIcon > CFBundleIconFiles. They
    // take any plist value, so a test can put a wrong type at one level and keep the levels above
    // it right.
    static PlistValue icons(PlistValue primary) { return PlistDictionary{{"CFBundlePrimaryIcon", std::move(primary)}}; }
    static PlistValue primary(PlistValue files) { return PlistDictionary{{"CFBundleIconFiles", std::move(files)}}; }

    test::TempAppGroup group_;
};

TEST_F(BundleHelpers, DisplayNameIsTheDisplayNameKeyWhenItIsText) {
    struct Case {
        const char* name;
        std::optional<PlistValue> value;
        std::optional<std::string> expected;
    };
    // Empty text is still text and comes back as an empty string, while a missing key or a value
    // of another type gives no name at all.
    const Case cases[] = {
        {"text", PlistValue("Shop"), "Shop"},
        {"empty text", PlistValue(""), ""},
        {"missing (the bundle name is not used)", std::nullopt, std::nullopt},
        {"a number", PlistValue(7), std::nullopt},
        {"a list", PlistValue(PlistStringArray{"Shop"}), std::nullopt},
    };
    for (const auto& c : cases) {
        PlistDictionary info;
        // An empty optional leaves the key out entirely, which is a different case from a key
        // holding the wrong type.
        if (c.value) info["CFBundleDisplayName"] = *c.value;
        group_.setHostInfo(info);
        EXPECT_EQ(displayName(*platform::Bundle::main()), c.expected) << c.name;
    }
}

TEST_F(BundleHelpers, IconIsTheLastPrimaryIconFileAndEveryWrongTypeGivesNone) {
    writeIcon("AppIcon60x60.png", 60);
    writeIcon("AppIcon76x76@2x.png", 76);
    struct Case {
        const char* name;
        std::optional<PlistValue> iconsValue;
        int expectedWidth;  // 0: no icon
    };
    // Only the last name is tried: with "Missing" at the end the valid first name is not a
    // fallback. A name without extension also finds the @2x file, and the expected width is that
    // file's full 76 pixels, not half of them.
    const Case cases[] = {
        {"several names: the last", icons(primary(PlistStringArray{"AppIcon60x60", "AppIcon76x76"})), 76},
        {"one name with its extension", icons(primary(PlistStringArray{"AppIcon60x60.png"})), 60},
        {"empty list", icons(primary(PlistStringArray{})), 0},
        {"no such image", icons(primary(PlistStringArray{"AppIcon60x60", "Missing"})), 0},
        {"no CFBundleIcons", std::nullopt, 0},
        {"CFBundleIcons is text", PlistValue("AppIcon60x60"), 0},
        {"CFBundleIcons is a list", PlistValue(PlistStringArray{"AppIcon60x60"}), 0},
        {"no primary icon", PlistValue(PlistDictionary{{"Other", primary(PlistStringArray{"AppIcon60x60"})}}), 0},
        {"primary icon is a list", icons(PlistValue(PlistStringArray{"AppIcon60x60"})), 0},
        {"no icon files", icons(PlistValue(PlistDictionary{{"CFBundleIconName", PlistValue("AppIcon60x60")}})), 0},
        {"icon files is text", icons(primary(PlistValue("AppIcon60x60"))), 0},
        {"icon files is a dictionary", icons(primary(PlistValue(PlistDictionary{{"a", PlistValue("AppIcon60x60")}}))),
         0},
    };
    for (const auto& c : cases) {
        PlistDictionary info;
        if (c.iconsValue) info["CFBundleIcons"] = *c.iconsValue;
        group_.setHostInfo(info);
        auto icon = applicationIcon();
        // Zero marks the rows without an icon. In the other branch the check is fatal, because the
        // next line dereferences the icon.
        if (c.expectedWidth == 0) {
            EXPECT_FALSE(icon) << c.name;
        } else {
            ASSERT_TRUE(icon) << c.name;
            EXPECT_EQ(icon->width(), c.expectedWidth) << c.name;
        }
    }
}

// ---- orientation rule and bottom pin --------------------------------------------------------

TEST(FullScreenOrientations, PortraitLandscapeOrTheScreensShapeWhenLyingFlat) {
    ScreenScope screen;
    // The results are bit masks: 2 is the single portrait bit, and 24 is 8 + 16, the two landscape
    // bits together.
    constexpr unsigned P = 2, L = 24;
    const ui::Rect tall(0, 0, 390, 844), wide(0, 0, 844, 390), square(0, 0, 500, 500);
    struct Case {
        int orientation;
        unsigned onTall, onWide, onSquare;
    };
    // Only 5 and 6 look at the screen, and only a screen taller than wide gives portrait, so the
    // 500 by 500 square counts as landscape. Unknown and undefined values fall to landscape, while
    // upside down gets the plain portrait mask.
    const Case cases[] = {
        {0, L, L, L},  // unknown
        {1, P, P, P},  // portrait
        {2, P, P, P},  // upside down
        {3, L, L, L},  // landscape left
        {4, L, L, L},  // landscape right
        {5, P, L, L},  // face up
        {6, P, L, L},  // face down
        {7, L, L, L},  // a value the platform does not define
        {-1, L, L, L},
    };
    for (const auto& c : cases) {
        // The table holds plain integers so that values without an enumerator, 7 and -1, can be
        // passed in as well.
        const auto o = static_cast<ui::DeviceOrientation>(c.orientation);
        ui::Screen::main().setBounds(tall);
        EXPECT_EQ(fullScreenSupportedOrientations(o), c.onTall) << c.orientation;
        ui::Screen::main().setBounds(wide);
        EXPECT_EQ(fullScreenSupportedOrientations(o), c.onWide) << c.orientation;
        ui::Screen::main().setBounds(square);
        EXPECT_EQ(fullScreenSupportedOrientations(o), c.onSquare) << c.orientation;
    }
}

TEST(LayoutGuideProvider, BottomPinIsTheSafeAreaFromSystemElevenOnElseTheViewItself) {
    ScreenScope scope;
    auto view = std::make_shared<ui::View>(ui::Rect(0, 0, 100, 100));
    struct Case {
        const char* version;
        bool guide;
    };
    // 11.0 is the first version with the guide. 9.0 guards against comparing versions as text,
    // where "9.0" would sort after "11.0".
    const Case cases[] = {{"17.0", true}, {"11.0", true}, {"10.3.1", false}, {"9.0", false}};
    for (const auto& c : cases) {
        ui::Device::current().setSystemVersion(c.version);
        // The result is a reference to the view or to its guide, not a copy, so the view has to
        // stay alive while the pin is used. The checks compare addresses for that reason.
        LayoutGuideProvider& pin = bottomLayoutProvider(*view);
        if (c.guide) {
            EXPECT_EQ(&pin, view->safeAreaLayoutGuide().get()) << c.version;
        } else {
            EXPECT_EQ(&pin, view.get()) << c.version;
        }
        // The anchor has to name the chosen object itself, so that a constraint made from it holds
        // to the guide or the view that was picked.
        EXPECT_EQ(pin.bottomAnchor().item(), &pin) << c.version;
    }
}

}  // namespace
}  // namespace norvia
