// The HTML ad: the built-in page from the SDK bundle in the web view, presentation, a tap on the
// page versus the close button (delegate calls, presentations, the browser's page), the spent ad,
// release, and the ad with a store page that is no web page or without its page.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AdFeed.h"
#include "BannerTestSupport.h"
#include "ChildChecks.h"
#include "ConsoleCapture.h"
#include "ConsoleLines.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/SafariViewController.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIViewController.h"
#include "NorviaPlatform/UIWindow.h"
#include "NorviaPlatform/WebView.h"
#include "NorviaVaask/HtmlAd.h"
#include "TempAppGroup.h"
#include "ads/HtmlAdController.h"
#include "core/NorviaState.h"
#include "settings/Settings.h"

namespace norvia {
namespace {

namespace ui = platform::ui;
namespace dispatch = platform::dispatch;
using platform::browser::SafariViewController;
using test::ConsoleCapture;
using Kind = ui::PresentationRecord::Kind;

// Matched as a whole line, so it must agree letter for letter with what the ad prints. The
// controller's line is matched by its beginning instead, because an address follows.
constexpr const char* kAdLine = "DEINITED NorviaVask.HtmlAD";

// Writes each callback as one string into a single list, so one comparison checks which notices
// came, how many, in what order and for which ad.
class RecordingHtmlDelegate : public HtmlAdDelegate {
public:
    void htmlAdTapped(const std::string& ad) override { calls.push_back("tapped " + ad); }
    void htmlAdDismissed(const std::string& ad) override { calls.push_back("dismissed " + ad); }
    void htmlAdFailedToLoad(const std::string& ad, const platform::URLError& error) override {
        calls.push_back("failed " + ad + " " + std::to_string(error.code) + " " + error.domain);
    }
    std::vector<std::string> calls;
};

// The host's window and root controller, and the presentations made from a clean slate.
class HtmlAdHost {
public:
    HtmlAdHost() {
        // The presentation records are shared by all controllers, so they are emptied here and
        // again on destruction to keep tests apart.
        ui::ViewController::clearPresentationRecords();
        window->setRootViewController(root);
        // The ad finds its presenter through the key window. Without this step a load would
        // present nothing, as the test without a key window shows.
        window->makeKeyAndVisible();
    }
    ~HtmlAdHost() { ui::ViewController::clearPresentationRecords(); }

    std::shared_ptr<ui::Window> window = std::make_shared<ui::Window>();
    std::shared_ptr<ui::ViewController> root = std::make_shared<ui::ViewController>();
};

std::string builtPage() {
    // A page that cannot be read gives an empty string. The caller therefore looks for "<html"
    // first, or an empty page from both sides would pass as equal.
    return platform::FileManager::defaultManager()
        .contentsOfFile(std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle/" +
                        settings::defaultValue(Setting::HtmlAdPage))
        .value_or("");
}

class HtmlAdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown still runs, and resetting an ad
        // that was not made does no harm.
        ASSERT_TRUE(test::AdFeed::current() && test::AdFeed::current()->installed) << "no test SDK bundle";
        NorviaState::resetForTesting();
        ad_ = HtmlAD::make();
        ad_->setHtmlDelegate(delegate_);
    }
    void TearDown() override {
        // The order matters: the ad is let go first, then work queued on the main loop gets its
        // turn, and only then is the shared state reset for the next test.
        ad_.reset();
        dispatch::RunLoop::main().drain();
        NorviaState::resetForTesting();
    }
    std::shared_ptr<HtmlAdController> screen() const {
        // The cast is unchecked, so it relies on the ad's screen being an HtmlAdController. For a
        // spent ad it passes the null on, so callers fetch the screen while the ad still has it.
        return std::static_pointer_cast<HtmlAdController>(ad_->htmlAdController());
    }

    // Members are destroyed in reverse order, so the ad goes before the delegate, the host and the
    // console capture it works with. Keep the ad last and the device first.
    test::DeviceScope device_;
    ConsoleCapture console_;
    HtmlAdHost host_;
    std::shared_ptr<RecordingHtmlDelegate> delegate_ = std::make_shared<RecordingHtmlDelegate>();
    std::shared_ptr<HtmlAD> ad_;
};

TEST_F(HtmlAdTest, TheBuiltInPageComesFromTheSdkBundleAndLoadsWithoutABaseURL) {
    const std::string page = builtPage();
    // Fatal, because the comparison after it means nothing unless the build really supplied a
    // page.
    ASSERT_NE(page.find("<html"), std::string::npos) << "the build lays the page into the SDK bundle";
    EXPECT_EQ(ad_->htmlString(), page);
    auto s = screen();
    EXPECT_FALSE(s->isViewLoaded()) << "nothing is built before the ad is shown";

    ad_->loadHTMLAd();
    const auto records = ui::ViewController::presentationRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].presenter.lock(), host_.root);
    EXPECT_EQ(records[0].presented.lock(), s);
    EXPECT_EQ(records[0].style, ui::ModalPresentationStyle::overFullScreen);
    EXPECT_TRUE(records[0].animated);

    auto web = s->webview();
    ASSERT_TRUE(web);
    ASSERT_EQ(web->loads().size(), 1u);
    EXPECT_EQ(web->lastLoad()->kind, platform::web::WebView::LoadRecord::Kind::htmlString);
    EXPECT_EQ(web->lastLoad()->html, page);
    // Without a base URL, relative addresses inside the page have no bundle folder to resolve
    // against.
    EXPECT_FALSE(web->lastLoad()->baseURL);
    EXPECT_EQ(web->frame(), ui::Rect(0, 0, 390, 844));
    const auto subviews = s->view()->subviews();
    // The count is checked fatally before indexing. Later subviews are drawn above earlier ones,
    // so this order keeps the button visible and within reach of a finger.
    ASSERT_EQ(subviews.size(), 2u);
    EXPECT_EQ(subviews[0], web);
    EXPECT_EQ(subviews[1], s->closeButton()) << "the close button lies over the page";
    EXPECT_EQ(s->closeButton()->frame(), ui::Rect(16, 16, 30, 30));
    EXPECT_EQ(s->closeButton()->title(), "X");
    EXPECT_EQ(s->closeButton()->alpha(), 0.6);
    EXPECT_EQ(s->closeButton()->layer().borderWidth, 1.0);
}

TEST_F(HtmlAdTest, ATapOnThePageOpensTheStorePageAndACloseDismisses) {
    struct Case {
        const char* name;
        bool tapPage;  // else the close button
        std::vector<std::string> calls;
        std::vector<Kind> presentations;  // after the screen's own
        std::vector<bool> animated;
        std::vector<std::string> lines;
    };
    // A tap on the page takes the screen down without animation and then presents the browser with
    // one. The close button makes a single animated dismissal and is the one that logs a line.
    const Case cases[] = {
        {"tap on the page", true, {"tapped htmlAd"}, {Kind::dismiss, Kind::present}, {false, true}, {}},
        {"close button", false, {"dismissed htmlAd"}, {Kind::dismiss}, {true}, {"\"CLOSE WEB AD\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An ad can be shown once, so each case needs its own.
        ad_ = HtmlAD::make();
        delegate_->calls.clear();
        ad_->setHtmlDelegate(delegate_);
        ad_->loadHTMLAd();
        auto s = screen();
        // Cleared after the load, so that the records hold only what the tap causes and not the
        // ad's own presentation. Clearing the console likewise drops lines from the ad that was
        // just replaced.
        ui::ViewController::clearPresentationRecords();
        console_.clear();

        ASSERT_TRUE(c.tapPage ? ui::tap(s->webview()) : ui::tap(s->closeButton()));
        EXPECT_EQ(delegate_->calls, c.calls);
        const auto records = ui::ViewController::presentationRecords();
        ASSERT_EQ(records.size(), c.presentations.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].kind, c.presentations[i]) << i;
            EXPECT_EQ(records[i].animated, c.animated[i]) << i;
            EXPECT_EQ(records[i].presenter.lock(), host_.root) << i;
        }
        // The record holds the screen weakly. It can still be compared because the local pointer
        // keeps the screen alive after the ad has dropped it.
        EXPECT_EQ(records[0].presented.lock(), s);
        if (c.tapPage) {
            auto browser = std::dynamic_pointer_cast<SafariViewController>(records[1].presented.lock());
            ASSERT_TRUE(browser);
            EXPECT_EQ(browser->url().absoluteString(), setting(Setting::StorePageUrl));
            EXPECT_EQ(host_.root->presentedViewController(), browser);
            // Takes the browser off the root controller, leaving it free to present the next
            // case's ad.
            host_.root->dismiss(false);
        } else {
            EXPECT_FALSE(host_.root->presentedViewController());
        }
        // The screen's release line cannot be among these yet, as the test still holds the screen.
        EXPECT_EQ(console_.lines(), c.lines);

        // Spent: no screen, no delegate; showing again presents nothing and nothing more is heard.
        EXPECT_FALSE(ad_->htmlAdController());
        EXPECT_FALSE(ad_->htmlDelegate());
        ui::ViewController::clearPresentationRecords();
        ad_->loadHTMLAd();
        EXPECT_TRUE(ui::ViewController::presentationRecords().empty());
        EXPECT_EQ(delegate_->calls, c.calls);
        // This should be the last reference. If the ad, the presenter or the web view still held
        // the screen, its release line would be missing after the drain.
        s.reset();
        dispatch::RunLoop::main().drain();
        EXPECT_EQ(test::countLinesStartingWith(console_, "DEINITED <HtmlAdController: 0x"), 1u);
    }
}

TEST_F(HtmlAdTest, TheCloseButtonNeverCountsAsATap) {
    ad_->loadHTMLAd();
    auto s = screen();
    auto recognizer = s->tapRecognizer();
    ASSERT_TRUE(recognizer);
    // The recogniser is passed as its own partner, as the test has no second one at hand.
    EXPECT_TRUE(s->shouldRecognizeSimultaneously(*recognizer, *recognizer));
    // The page's recogniser recognises along with everything, so it also sees touches on the close
    // button: those are not taps on the ad. Points in the screen's view.
    struct Case {
        ui::Point at;
        bool tap;
    };
    // The button's frame starts at 16 and is 30 wide, so it covers 16 up to but not including 46
    // on both axes: 45.9 is inside, 46 and 15.9 are outside. One coordinate outside is enough to
    // make a tap on the ad.
    const Case cases[] = {
        {{16, 16}, false}, {{31, 31}, false},  {{45.9, 45.9}, false}, {{46, 20}, true},
        {{20, 46}, true},  {{15.9, 16}, true}, {{195, 422}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.at.x) + "," + std::to_string(c.at.y));
        recognizer->recognize(c.at);
        if (!c.tap) {
            // A touch on the button leaves the ad unspent, so the rows that are no tap can follow
            // one another on the same screen.
            EXPECT_TRUE(delegate_->calls.empty());
            EXPECT_TRUE(ad_->htmlAdController()) << "the screen is still the ad's";
        } else {
            EXPECT_EQ(delegate_->calls, std::vector<std::string>{"tapped htmlAd"});
            // Back to a fresh ad on show for the next point.
            host_.root->dismiss(false);
            delegate_->calls.clear();
            ad_ = HtmlAD::make();
            ad_->setHtmlDelegate(delegate_);
            ad_->loadHTMLAd();
            // The old screen and recogniser belong to the spent ad, so both must be fetched again,
            // or the next point would go to a screen that is no longer shown.
            s = screen();
            recognizer = s->tapRecognizer();
        }
    }
    // A finger on the button itself: the close, and nothing else.
    ASSERT_TRUE(ui::tapAt(host_.window, ui::Point{31, 31}));
    // The last row left a fresh ad on show. This touch goes through the window at the button's
    // centre, 16 + 30 / 2 = 31, and exactly one notice proves that the page's recogniser did not
    // report it too.
    EXPECT_EQ(delegate_->calls, std::vector<std::string>{"dismissed htmlAd"});
}

TEST_F(HtmlAdTest, AnAdIsReleasedWhenTheHostLetsGoUnlessItIsOnShow) {
    // A weak pointer watches the ad without keeping it alive, which a second shared pointer would
    // do.
    std::weak_ptr<HtmlAD> weak = ad_;
    ad_.reset();
    dispatch::RunLoop::main().drain();
    EXPECT_FALSE(weak.lock()) << "an ad never shown goes with the host's reference";
    EXPECT_EQ(test::countLines(console_, kAdLine), 1u);
    EXPECT_EQ(test::countLinesStartingWith(console_, "DEINITED <HtmlAdController: 0x"), 1u);

    console_.clear();
    ad_ = HtmlAD::make();
    ad_->loadHTMLAd();
    weak = ad_;
    // Taken while the test can still reach the screen through the ad. After the reset below, this
    // button is its way to close the ad.
    auto closeButton = screen()->closeButton();
    ad_.reset();
    dispatch::RunLoop::main().drain();
    ASSERT_TRUE(weak.lock()) << "the ad on show lives on its screen";
    ASSERT_TRUE(ui::tap(closeButton));
    dispatch::RunLoop::main().drain();
    EXPECT_FALSE(weak.lock());
    EXPECT_EQ(test::countLines(console_, kAdLine), 1u);
}

TEST_F(HtmlAdTest, AnAdOnShowGoesWithItsPresenter) {
    ad_->loadHTMLAd();
    std::weak_ptr<HtmlAD> weak = ad_;
    ad_.reset();
    // The window and the host each hold the old root, so both references must go before it can be
    // released along with the screen it presents. No close is made here, so the release has to
    // come from ownership alone.
    host_.window->setRootViewController(std::make_shared<ui::ViewController>());
    host_.root.reset();
    dispatch::RunLoop::main().drain();
    EXPECT_FALSE(weak.lock());
    EXPECT_EQ(test::countLines(console_, kAdLine), 1u);
    EXPECT_EQ(test::countLinesStartingWith(console_, "DEINITED <HtmlAdController: 0x"), 1u);
}

TEST_F(HtmlAdTest, WithoutAKeyWindowNothingIsPresentedOrDismissed) {
    ui::Application::shared().setKeyWindow(nullptr);
    ad_->loadHTMLAd();
    EXPECT_TRUE(ui::ViewController::presentationRecords().empty());
    // An attempt that presents nothing does not use up the ad: it keeps its screen.
    ASSERT_TRUE(ad_->htmlAdController());
    // Called directly, since there is no screen on show to tap. The delegate still hears of the
    // close although no dismissal is recorded.
    screen()->closeAd();
    EXPECT_EQ(delegate_->calls, std::vector<std::string>{"dismissed htmlAd"});
    EXPECT_TRUE(ui::ViewController::presentationRecords().empty());
}

// In a child process that points the SDK at a copy of its bundle with these settings: a tap on the
// page with a store page that is no web page presents no browser, and an ad without its page file
// reports the failure and presents nothing. Exits 0 when all held.
[[noreturn]] void runWithSettings(const std::string& storePage, const std::string& page) {
    // Declared outside the inner block, so that the ad, the host and the temporary group are
    // destroyed at its end. Leaving the process from inside the block would not run their
    // destructors.
    test::ChildChecks check;
    {
        test::TempAppGroup group;
        const std::string dir = group.root() + "/NorviaVaask.bundle";
        std::error_code ec;
        // The error code overload reports a failed copy through ec instead of throwing, and the
        // check below turns it into a named failure.
        std::filesystem::copy(std::string(NORVIA_BINARY_DIR) + "/bin/NorviaVaask.bundle", dir,
                              std::filesystem::copy_options::recursive, ec);
        auto built = platform::Bundle::atPath(dir);
        check(!ec && built, "the bundle copy");
        if (built) {
            // Starts from the copied bundle's own values and replaces two of them, so the other
            // settings stay as built.
            platform::PlistDictionary info = built->infoDictionary();
            info[settings::infoKey(Setting::StorePageUrl)] = platform::PlistValue(storePage);
            info[settings::infoKey(Setting::HtmlAdPage)] = platform::PlistValue(page);
            test::TempAppGroup::writeInfoPlist(dir, info);
        }
        ::setenv("NORVIA_SDK_BUNDLE", dir.c_str(), 1);
        // Reading the setting back shows that the copy is in use. Otherwise the checks below would
        // be about the built bundle.
        check(setting(Setting::StorePageUrl) == storePage, "the store page setting");

        HtmlAdHost host;
        auto delegate = std::make_shared<RecordingHtmlDelegate>();
        auto ad = HtmlAD::make();
        ad->setHtmlDelegate(delegate);
        ad->loadHTMLAd();
        // The page setting picks the branch: a page that cannot be loaded leaves the string empty
        // and leads to the failure checks, any other page to the tap checks.
        if (ad->htmlString().empty()) {
            // Code 260 in the Cocoa domain is the error for a file that does not exist.
            check(delegate->calls == std::vector<std::string>{"failed htmlAd 260 NSCocoaErrorDomain"},
                  "the failure notice");
            check(ui::ViewController::presentationRecords().empty(), "nothing presented without the page");
            check(ad->htmlAdController() != nullptr, "the ad is not spent by the failure");
        } else {
            auto screen = std::static_pointer_cast<HtmlAdController>(ad->htmlAdController());
            check(ui::tap(screen->webview()), "the tap");
            check(delegate->calls == std::vector<std::string>{"tapped htmlAd"}, "the tap notice");
            // The records were not cleared after the load, so the ad's own presentation comes
            // first and the dismissal second. A browser would be a third.
            const auto records = ui::ViewController::presentationRecords();
            // The screen's presentation and its dismissal; no browser.
            check(records.size() == 2 && records[1].kind == Kind::dismiss, "no browser presented");
            check(!host.root->presentedViewController(), "nothing on show");
        }
        ad.reset();
        dispatch::RunLoop::main().drain();
    }
    // Has to end the process, since this function must not return. The exit status is how the
    // parent learns the outcome.
    check.exit();
}

TEST(HtmlAdSettings, AStorePageThatIsNoWebPageOpensNoBrowser) {
    test::ReexecutedDeathTests reexecuted;  // the child runs the test binary again
    // Another app's scheme, a local file, a script and text that is no address. The page is the
    // default one, so the store page is the only thing that varies.
    for (const char* store : {"itms-apps://apps.example/app", "file:///etc/passwd", "javascript:alert(1)", "no url"}) {
        SCOPED_TRACE(store);
        // The statement runs in the child, so the changed environment and bundle setting do not
        // reach the other tests. The parent sees only the exit code.
        EXPECT_EXIT(runWithSettings(store, settings::defaultValue(Setting::HtmlAdPage)), ::testing::ExitedWithCode(0),
                    "");
    }
}

TEST(HtmlAdSettings, WithoutItsPageTheAdReportsTheFailureAndShowsNothing) {
    test::ReexecutedDeathTests reexecuted;  // the child runs the test binary again
    // One name has no file, the other climbs out of the page's folder, and both must end in the
    // same failure notice. The store page is a proper web address here, so it cannot be the cause.
    for (const char* page : {"missing.html", "../Info.plist"}) {
        SCOPED_TRACE(page);
        EXPECT_EXIT(runWithSettings("https://apps.example/app", page), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace norvia
