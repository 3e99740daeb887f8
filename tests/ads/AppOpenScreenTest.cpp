// The app-open ad's screen: its 19 constraints, the frames they give on a 390 x 844 screen with and
// without a safe area (and on a system before 11, which has neither the safe-area guide nor corner
// masks), its look, the view and click trackers, and who keeps whom alive.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppOpenSupport.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIDevice.h"

namespace norvia {
namespace {

namespace ui = platform::ui;
using test::AppOpenFixture;
using A = ui::LayoutAttribute;

// Exercises the full-screen ad in two ways. The layout test presents a bare controller from the
// fixture's root and compares its constraints and frames with tables. The tracker, GIF and
// lifetime tests take the whole road: load, display, find the shown controller, then tap Continue
// or dismiss from the host. Tests that loop over rows reuse one root controller and one feed
// server, so each pass takes its screen down before the next begins. The lifetime tests drop their
// own strong references first, so that an expired weak pointer says something about the ad and its
// screen rather than about the test.
class AppOpenScreenTest : public AppOpenFixture {
public:
    // A screen presented from the host's root controller, laid out.
    std::shared_ptr<AppOpenAdController> presentScreen() {
        // The forced layout pass settles the frames before the caller reads them; the presentation
        // is not animated, so there is no transition to wait for.
        auto screen = AppOpenAdController::make();
        root_->present(screen, false);
        screen->view()->layoutIfNeeded();
        return screen;
    }
};

// A constraint flattened to plain values, so that two whole lists can be compared at once and a
// mismatch names the parts instead of printing addresses.
struct ConstraintRow {
    std::string first;
    A firstAttribute;
    std::string second;  // "" for a constant
    A secondAttribute;
    double multiplier;
    double constant;
    // Compares the doubles exactly, without tolerance: a multiplier of 0.85 matches only if the
    // view was given that same double.
    bool operator==(const ConstraintRow&) const = default;
};

// Lets the test framework print a row when the lists differ. Attributes appear as their enum
// numbers, so a failure has to be read against the enum.
std::ostream& operator<<(std::ostream& os, const ConstraintRow& r) {
    return os << r.first << "." << static_cast<int>(r.firstAttribute) << " = " << r.multiplier << " * " << r.second
              << "." << static_cast<int>(r.secondAttribute) << " + " << r.constant;
}

// What each constraint relates, by the names of the screen's parts.
std::vector<ConstraintRow> describe(AppOpenAdView& view) {
    // Keyed by address, so the names hold for this one view and the parts it has now; another
    // screen needs its own map.
    const std::map<const ui::LayoutItem*, std::string> names{
        {&view, "view"},
        {view.safeAreaLayoutGuide().get(), "safe"},
        {view.container().get(), "container"},
        {view.iconImageView().get(), "icon"},
        {view.continueButton().get(), "button"},
        {view.advertisementLabel().get(), "label"},
        {view.adView().get(), "ad"},
    };
    // The null test comes before the lookup, so a constraint with no second item reads as "" even
    // if the map holds a null key for a missing guide. An item outside the map becomes "?", which
    // no expected row contains, so a constraint on an unexpected part fails the comparison.
    auto name = [&](const ui::LayoutItem* item) -> std::string {
        if (!item) return "";
        auto it = names.find(item);
        return it == names.end() ? "?" : it->second;
    };
    std::vector<ConstraintRow> out;
    // Keeps the view's own order, because the comparison with the expected list is positional: the
    // same constraints in another order would fail.
    for (const auto& c : view.layoutConstraints())
        out.push_back({name(c->firstItem()), c->firstAttribute(), name(c->secondItem()), c->secondAttribute(),
                       c->multiplier(), c->constant()});
    return out;
}

// The name passed in replaces the vertical reference in three rows: the bar's top and the ad's
// height and bottom. Horizontal edges refer to the view itself in either case. A constraint to a
// constant has an empty second item and multiplier 0, with its size in the last column.
std::vector<ConstraintRow> expectedConstraints(const std::string& safe) {
    return {
        {"container", A::trailing, "view", A::trailing, 1, 0},
        {"container", A::top, safe, A::top, 1, 10},
        {"container", A::height, "", A::notAnAttribute, 0, 60},
        {"container", A::width, "view", A::width, 0.85, 0},
        {"icon", A::leading, "container", A::leading, 1, 5},
        {"icon", A::width, "", A::notAnAttribute, 0, 45},
        {"icon", A::height, "", A::notAnAttribute, 0, 45},
        {"icon", A::centerY, "container", A::centerY, 1, 0},
        {"button", A::leading, "icon", A::trailing, 1, 10},
        {"button", A::trailing, "container", A::trailing, 1, -10},
        {"button", A::height, "", A::notAnAttribute, 0, 45},
        {"button", A::centerY, "container", A::centerY, 1, 0},
        {"label", A::leading, "view", A::leading, 1, 10},
        {"label", A::trailing, "view", A::trailing, 1, -10},
        {"label", A::bottom, "ad", A::top, 1, 0},
        {"ad", A::height, safe, A::height, 0.83, 0},
        {"ad", A::bottom, safe, A::bottom, 1, 0},
        {"ad", A::leading, "view", A::leading, 1, 10},
        {"ad", A::trailing, "view", A::trailing, 1, -10},
    };
}

// The tolerance absorbs rounding in products such as 0.83 * 763, which have no exact binary value.
void expectFrame(const ui::Rect& got, const ui::Rect& want, const char* what) {
    EXPECT_NEAR(got.x, want.x, 1e-6) << what;
    EXPECT_NEAR(got.y, want.y, 1e-6) << what;
    EXPECT_NEAR(got.width, want.width, 1e-6) << what;
    EXPECT_NEAR(got.height, want.height, 1e-6) << what;
}

// One device to lay the screen out on. The window insets are what the system reports, while the
// vertical range is what the layout is expected to use; the two part ways on a system without the
// guide.
struct LayoutRow {
    const char* name;
    const char* systemVersion;
    ui::EdgeInsets windowInsets;
    // Both are y positions from the top of the view, not insets: a bottom inset of 34 on a height
    // of 844 gives 810.
    double safeTop, safeBottom;  // the area the layout keeps to, in the view
    bool safeGuide;              // pinned to the safe-area guide (else to the view itself)
    unsigned barCorners;
};

TEST_F(AppOpenScreenTest, TheNineteenConstraintsAndTheirFramesOnA390x844Screen) {
    const LayoutRow rows[] = {
        {"notched, system 17",
         "17.0",
         {47, 0, 34, 0},
         47,
         810,
         true,
         ui::CornerMask::minXMinY | ui::CornerMask::minXMaxY},
        {"no insets, system 11", "11.0", {0, 0, 0, 0}, 0, 844, true, 5},
        {"system 10.3: no guide, no mask", "10.3", {20, 0, 0, 0}, 0, 844, false, ui::CornerMask::all},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Version and insets are set before the screen is made, so that they are in force both
        // when the view builds its constraints and when it is laid out.
        ui::Device::current().setSystemVersion(row.systemVersion);
        window_->setSafeAreaInsets(row.windowInsets);
        auto screen = presentScreen();
        auto& view = *screen->appOpenAdView();
        EXPECT_EQ(screen->view().get(), &view);
        // The view reports the insets even on 10.3, where the layout does not use them: that row
        // has a top inset of 20, yet its bar starts at 0 + 10.
        EXPECT_EQ(view.safeAreaInsets(), row.windowInsets);

        // The count is asserted first, so a missing or extra constraint is reported as such and
        // ends the test before the long list comparison.
        ASSERT_EQ(view.layoutConstraints().size(), 19u);
        for (const auto& c : view.layoutConstraints()) EXPECT_TRUE(c->isActive());
        EXPECT_EQ(describe(view), expectedConstraints(row.safeGuide ? "safe" : "view"));
        // A part that still turned its autoresizing mask into constraints would get extra ones
        // from its frame, and these would compete with the nineteen.
        for (const auto& part :
             std::vector<std::shared_ptr<ui::View>>{view.container(), view.iconImageView(), view.continueButton(),
                                                    view.advertisementLabel(), view.adView()})
            EXPECT_FALSE(part->translatesAutoresizingMaskIntoConstraints());

        expectFrame(view.frame(), ui::Rect(0, 0, 390, 844), "view");
        // The bar has no leading constraint: its width is 0.85 * 390 = 331.5 and its right edge is
        // the view's, which leaves x at 58.5.
        expectFrame(view.container()->frame(), ui::Rect(390 - 331.5, row.safeTop + 10, 331.5, 60), "container");
        // Frames of the icon and the button are in the bar's coordinates. Centring 45 in a height
        // of 60 gives y = 7.5.
        expectFrame(view.iconImageView()->frame(), ui::Rect(5, 7.5, 45, 45), "icon");
        // The button starts after the icon, at 5 + 45 + 10 = 60, and ends 10 before the bar's
        // right edge, so it is 261.5 wide.
        expectFrame(view.continueButton()->frame(), ui::Rect(60, 7.5, 331.5 - 10 - 60, 45), "button");
        // On the notched screen the usable height is 810 - 47 = 763, so the ad is 633.29 high and,
        // being pinned at the bottom, starts at 176.71.
        const double adHeight = 0.83 * (row.safeBottom - row.safeTop);
        const double adTop = row.safeBottom - adHeight;
        expectFrame(view.adView()->frame(), ui::Rect(10, adTop, 370, adHeight), "ad");
        // No constraint fixes the caption's height, so it follows from the label's text and font.
        // The check above zero keeps a collapsed caption from passing, since the frame below is
        // computed from the same value.
        const double captionHeight = view.advertisementLabel()->intrinsicContentSize().height;
        EXPECT_GT(captionHeight, 0);
        expectFrame(view.advertisementLabel()->frame(), ui::Rect(10, adTop - captionHeight, 370, captionHeight),
                    "caption");
        EXPECT_EQ(view.container()->layer().maskedCorners, row.barCorners);

        // The next row presents from the same root, which must be free again by then.
        root_->dismiss(false);
    }
}

// The controller is made but not presented, so everything checked here has to be in place once it
// is constructed.
TEST_F(AppOpenScreenTest, Look) {
    auto screen = AppOpenAdController::make();
    EXPECT_EQ(screen->modalPresentationStyle(), ui::ModalPresentationStyle::overCurrentContext);
    auto& view = *screen->appOpenAdView();
    EXPECT_EQ(view.backgroundColor(), ui::Color::grayColor().withAlphaComponent(0.3));
    // Subview order is also drawing order: a later sibling is drawn over an earlier one.
    const auto subviews = view.subviews();
    ASSERT_EQ(subviews.size(), 3u);
    EXPECT_EQ(subviews[0], view.container());
    EXPECT_EQ(subviews[1], view.advertisementLabel());
    EXPECT_EQ(subviews[2], view.adView());
    const auto bar = view.container()->subviews();
    ASSERT_EQ(bar.size(), 2u);
    EXPECT_EQ(bar[0], view.iconImageView());
    EXPECT_EQ(bar[1], view.continueButton());

    EXPECT_EQ(view.container()->backgroundColor(), ui::Color::whiteColor());
    EXPECT_EQ(view.container()->layer().cornerRadius, 5);
    EXPECT_TRUE(view.container()->clipsToBounds());
    EXPECT_EQ(view.iconImageView()->contentMode(), ui::ContentMode::scaleAspectFit);
    EXPECT_TRUE(view.iconImageView()->clipsToBounds());
    EXPECT_EQ(view.iconImageView()->layer().cornerRadius, 5);
    EXPECT_EQ(view.adView()->contentMode(), ui::ContentMode::scaleToFill);
    EXPECT_EQ(view.adView()->layer().borderWidth, 5);
    EXPECT_EQ(view.adView()->layer().borderColor, ui::Color::whiteColor());
    const auto& caption = *view.advertisementLabel();
    EXPECT_EQ(caption.text(), "Advertisement");
    EXPECT_EQ(caption.textColor(), ui::Color::grayColor());
    EXPECT_EQ(caption.textAlignment(), ui::TextAlignment::center);
    EXPECT_EQ(caption.font(), ui::Font::systemFont(14));
    EXPECT_EQ(caption.backgroundColor(), ui::Color::whiteColor());

    const auto title = view.continueButton()->attributedTitle();
    ASSERT_TRUE(title);
    ASSERT_EQ(title->runs.size(), 2u);
    EXPECT_EQ(title->runs[0].text, "Continue to app");
    EXPECT_EQ(title->runs[0].color, ui::Color::grayColor());
    EXPECT_EQ(title->runs[1].text, "\nApp");  // the host has no display name
    EXPECT_EQ(title->runs[1].color, ui::Color::blackColor());
    for (const auto& run : title->runs) EXPECT_EQ(run.font, ui::Font::systemFont(14));
    EXPECT_EQ(view.continueButton()->titleLabel()->lineBreakMode(), ui::LineBreakMode::byWordWrapping);

    // The view is made anew after the host info changes, to show that a display name replaces the
    // fallback "App" in the second line of the title.
    group_.setHostInfo({{"NorviaVaaskTrackID", platform::PlistValue("pub-7")},
                        {"CFBundleDisplayName", platform::PlistValue("Demo Shop")}});
    EXPECT_EQ(AppOpenAdView::make(ui::Rect(0, 0, 390, 844))->attributedTitle().string(), "Continue to app\nDemo Shop");
}

// Both path lists are totals since the display, not increments: the list after the tap repeats the
// view tracker where there is one.
struct TrackerRow {
    const char* name;
    bool viewTracker, clickTracker;
    std::vector<std::string> afterAppear, afterTap;  // tracker paths
    const char* tapLine;                             // its start; nullptr: none
};

TEST_F(AppOpenScreenTest, ViewTrackerOnScreenClickTrackerOnATapAndNoPageOpens) {
    const TrackerRow rows[] = {
        {"both", true, true, {"/t/a/view"}, {"/t/a/view", "/t/a/click"}, "class: <AppOpenAdController: 0x"},
        {"no click tracker", true, false, {"/t/a/view"}, {"/t/a/view"}, "No click tracker"},
        {"no view tracker", false, true, {}, {"/t/a/click"}, "class: <AppOpenAdController: 0x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server().clearRequests();
        console_.clear();
        auto m = md("a", url("/c/a.png"));
        // Removing the key from the ad's record is what makes a row without that tracker; the rest
        // of the record stays the same.
        if (!row.viewTracker) m.erase("cpv_t");
        if (!row.clickTracker) m.erase("cpc_t");
        queueFeed({feed(m)});
        ad_ = AppOpenAdAccess::make();
        ASSERT_TRUE(loadReady());
        // Cleared again after the load, so that what the load itself requested is left out of the
        // paths compared below.
        server().clearRequests();
        display();
        auto screen = shownController();
        ASSERT_TRUE(screen);
        settle([&] { return trackerPaths().size() >= row.afterAppear.size(); });
        EXPECT_EQ(trackerPaths(), row.afterAppear);

        // The point is half way across the 390 wide view and below the ad's top edge (143.48
        // without insets, 176.71 on the notched screen), so it hits the picture and not the bar.
        ASSERT_TRUE(ui::tapAt(screen->appOpenAdView(), ui::Point{195, 500}));
        settle([&] { return trackerPaths().size() >= row.afterTap.size(); });
        EXPECT_EQ(trackerPaths(), row.afterTap);
        if (row.clickTracker) {
            ASSERT_TRUE(settle([&] { return console_.contains("didTapOpenAd()"); }));
            EXPECT_TRUE(console_.contains(", success: true, error: nil"));
            bool found = false;
            // The description contains the screen's address, so the table can hold only the start
            // of the line. The line is found by that prefix and then compared in full with the
            // description of this very screen.
            for (const auto& line : console_.lines())
                if (line.rfind(row.tapLine, 0) == 0) {
                    found = true;
                    EXPECT_EQ(line,
                              "class: " + screen->description() + " >> didTapOpenAd(), success: true, error: nil");
                }
            EXPECT_TRUE(found);
        } else {
            EXPECT_TRUE(console_.contains(row.tapLine));
        }
        EXPECT_TRUE(ui::Application::shared().openedURLs().empty());
        // Continue frees the root for the next row and starts another load. Waiting for that load
        // to end keeps its requests and printed lines out of the next row.
        ASSERT_TRUE(tapContinue());
        settleIdle();
    }
}

TEST_F(AppOpenScreenTest, TheScreenShowsTheCreativeThroughTheGifPlayer) {
    ASSERT_TRUE(loadReady());
    display();
    auto screen = shownController();
    ASSERT_TRUE(screen);
    // Compares pointers: the screen shows the very image object the ad loaded, not a second decode
    // of it.
    EXPECT_EQ(screen->appOpenAdView()->adView()->image(), flags().tavoImage);
    const auto records = ui::ViewController::presentationRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].animated);
    EXPECT_EQ(records[0].style, ui::ModalPresentationStyle::overCurrentContext);
}

// A 1 x 1 GIF of ten frames (black and white in turn), 0.1 s each, looping forever.
std::string tenFrameGif() {
    // Each piece is given its length, because the bytes include zeros and a plain C string would
    // end at the first one.
    std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
    gif += std::string("\x00\x00\x00\xFF\xFF\xFF", 6);
    gif += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (int i = 0; i < 10; ++i) {
        gif += std::string("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);
        gif += std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
        gif += i % 2 ? std::string("\x02\x02\x4C\x01\x00", 5) : std::string("\x02\x02\x44\x01\x00", 5);
    }
    gif += '\x3B';
    return gif;
}

TEST_F(AppOpenScreenTest, AGifCreativeKeepsFourFifthsOfItsFramesAndAnimatesOnTheScreen) {
    server().on("GET", "/c/anim.gif", test::LoopbackReply::text(200, tenFrameGif(), "image/gif"));
    queueFeed({feed(md("a", url("/c/anim.gif")))});
    ASSERT_TRUE(loadReady());
    auto gif = std::dynamic_pointer_cast<ui::GifImage>(flags().tavoImage);
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->fileFrames().size(), 10u);
    // Four fifths of ten frames: 10 * 4 / 5 = 8. The file's own frame list above still counts all
    // ten.
    EXPECT_EQ(gif->frameCount(), 8u);
    display();
    auto screen = shownController();
    ASSERT_TRUE(screen);
    EXPECT_TRUE(ui::GifManager::shared()->isAnimating(*screen->appOpenAdView()->adView()));
    ASSERT_TRUE(tapContinue());
    // The test's own reference would keep the screen and its image view alive, so it goes before
    // the animation count is read.
    screen.reset();
    EXPECT_FALSE(ui::GifManager::shared()->animatingCount() > 0) << "the screen's GIF goes with the screen";
}

// ---- lifetimes ------------------------------------------------------------------------------

bool printedDeinit(const test::ConsoleCapture& console, const std::string& description) {
    for (const auto& line : console.lines())
        if (line == "Deinited " + description) return true;
    return false;
}

TEST_F(AppOpenScreenTest, AnAdNeverShownIsReleased) {
    ASSERT_TRUE(loadReady());
    const std::string description = ad_->description();
    std::weak_ptr<AppOpenAd> weak = ad_;
    ad_.reset();
    // Expiry right after the reset shows that the finished load left no callback or other owner
    // holding the ad.
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(printedDeinit(console_, description));
}

TEST_F(AppOpenScreenTest, AShownAdLivesWhileItsScreenIsUpAndBothGoAfterContinue) {
    ASSERT_TRUE(loadReady());
    display();
    auto screen = shownController();
    ASSERT_TRUE(screen);
    const std::string adText = ad_->description(), screenText = screen->description();
    const std::string viewText = screen->appOpenAdView()->description();
    std::weak_ptr<AppOpenAd> weakAd = ad_;
    std::weak_ptr<AppOpenAdController> weakScreen = screen;
    // From here the test owns neither object, so whatever keeps them alive is the presentation
    // itself.
    screen.reset();
    ad_.reset();
    EXPECT_FALSE(weakAd.expired()) << "the screen on display keeps its ad";

    // The locked pointer is a temporary that ends with this statement. It holds the screen during
    // the tap but not when expiry is checked on the next line.
    ASSERT_TRUE(ui::tap(weakScreen.lock()->appOpenAdView()->continueButton()));
    EXPECT_TRUE(weakScreen.expired());
    EXPECT_TRUE(weakAd.expired());
    ASSERT_TRUE(test::waitForNetworkQuiet());  // the next load's reply has found no ad
    EXPECT_TRUE(printedDeinit(console_, screenText));
    EXPECT_TRUE(printedDeinit(console_, adText));
    // The second "will" belongs to the load that Continue starts. No notice follows it, because
    // the ad is gone before the reply arrives.
    EXPECT_EQ(delegate_->names(), (std::vector<std::string>{"will", "dismiss", "will"}));
    (void)viewText;
}

TEST_F(AppOpenScreenTest, AScreenTheHostDismissedIsLetGoWithItsCreative) {
    ASSERT_TRUE(loadReady());
    display();
    // The shared pointers returned here are temporaries, so the test keeps only weak references to
    // the screen, the creative and the ad.
    std::weak_ptr<AppOpenAdController> weakScreen = shownController();
    std::weak_ptr<ui::Image> weakImage = flags().tavoImage;
    std::weak_ptr<AppOpenAd> weakAd = ad_;
    root_->dismiss(false);
    // Runs what the dismissal queued on the main loop; the end of the presentation is judged only
    // after that.
    platform::dispatch::RunLoop::main().drain();
    EXPECT_TRUE(weakScreen.expired());
    EXPECT_TRUE(weakImage.expired());
    EXPECT_EQ(delegate_->names(), (std::vector<std::string>{"will", "dismiss", "will"}));
    ad_.reset();
    // The dismissal has already started the next load, and that load does not keep the ad alive
    // either.
    EXPECT_TRUE(weakAd.expired());
}

TEST_F(AppOpenScreenTest, SharedIsOneInstance) {
    EXPECT_EQ(AppOpenAd::shared(), AppOpenAd::shared());
    // The fixture's ad is a separate instance, so the tests' loads and flags do not touch the
    // shared one.
    EXPECT_NE(AppOpenAd::shared(), ad_);
}

}  // namespace
}  // namespace norvia
