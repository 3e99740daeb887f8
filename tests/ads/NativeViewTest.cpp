// The native ad view and its media view: the view tracker on moves into a superview, the message for a
// missing ad, the creative loading table, the tap on the action view, the observers and the parts.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "ConsoleLines.h"
#include "LoopbackServer.h"
#include "NetworkQuiet.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/NotificationCenter.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaVaask/NativeAd.h"
#include "TempAppGroup.h"
#include "ads/NativeAdView.h"
#include "model/AdFeedRecords.h"

namespace norvia {
namespace {

namespace ui = platform::ui;
using platform::dispatch::RunLoop;
using test::ConsoleCapture;
using test::LoopbackReply;
using test::LoopbackServer;
using test::TempAppGroup;

// The view prints this once for each move into or out of a superview while it holds no ad. The
// test counts matching console lines, so rewording the message in the view has to be followed
// here.
constexpr const char* kNoAdLine = "In order to detect events ad has to be passed to the view";

// A one-pixel GIF.
const std::string kGifBytes(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00"
    "\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
    43);

// Wraps the metadata as the single entry of a feed, so {"l2":"s"} is decoded from
// {"items":[{"md":{"l2":"s"}}]}. The text goes in as it is and must be valid JSON already.
std::shared_ptr<const TavoObject> adFrom(const std::string& md) {
    auto ad = TavoObject::decode(R"({"items":[{"md":)" + md + "}]}");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns one. A failed decode is recorded here and the caller then
    // gets a null ad.
    EXPECT_TRUE(ad) << md;
    return ad ? std::make_shared<const TavoObject>(std::move(*ad)) : nullptr;
}

// Gives each test its own app group, server and superview, while the application object is shared
// by the whole process and has to be reset by hand. A tracker is provoked by adding a view to the
// superview or removing it; the result is read from the server's request list and from the view's
// sent flag.
class NativeViewTest : public ::testing::Test {
protected:
    void SetUp() override { ui::Application::shared().resetForTesting(); }
    void TearDown() override {
        // Work still queued on the main loop is run first, while the server and the superview
        // exist, because members are destroyed only after TearDown. Resetting the application
        // afterwards also removes what that work left there.
        RunLoop::main().drain();
        ui::Application::shared().resetForTesting();
    }

    // Returns a JSON string literal for use inside the metadata. Nothing is escaped, so the path
    // must not contain quotes or backslashes; a ${l2} placeholder passes through for the view to
    // fill in.
    std::string quoted(const std::string& path) const { return "\"" + server_.url(path) + "\""; }
    bool sent(const NativeAdView& view) const { return NativeAdViewInternals::didSendViewTrack(view); }
    // Runs the main loop until the flag is set, for at most ten seconds. False means the tracker's
    // completion never marked it as sent.
    bool waitSent(const NativeAdView& view) const {
        return RunLoop::main().runUntil([&] { return sent(view); }, 10.0);
    }

    // Members are destroyed in reverse order: the superview with any views still in it goes first,
    // then the server, then the temporary group.
    TempAppGroup group_;
    LoopbackServer server_;
    std::shared_ptr<ui::View> superview_ = std::make_shared<ui::View>();
};

// ---- view tracker --------------------------------------------------------------------------------

TEST_F(NativeViewTest, AddRemoveAddSendsTheViewTrackerUntilOneWasAnswered) {
    // One table covers both outcomes of a request: a completion that sets the flag and stops
    // further sending, and an answer that leaves the flag unset so that the next move sends again.
    struct Case {
        const char* name;
        LoopbackReply reply;
        bool countsAsSent;  // the tracker's completion runs (204 or a transport error)
    };
    const Case cases[] = {
        {"counted (204)", LoopbackReply::empty(204), true},
        {"transport error", LoopbackReply::closeWithoutAnswer(), true},
        {"answered 200", LoopbackReply::empty(200), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one server, so the count has to start from zero again for the exact
        // comparison below to hold.
        server_.clearRequests();
        server_.on("GET", "*", c.reply);
        auto view = NativeAdView::make();
        // The placeholder is filled from l2, so the first address is requested as /view?s=v1. The
        // second entry is there to prove that only the first one of the list is used: a request
        // for /other would fail the target check.
        view->setNativeAd(adFrom(R"({"l2":"v1","cpv_t":[)" + quoted("/view?s=${l2}") + "," + quoted("/other") + "]}"));

        superview_->addSubview(view);
        ASSERT_TRUE(server_.waitForRequests(1));
        if (c.countsAsSent) {
            // The flag must be set before the view moves again. A move made while the request is
            // still open would send a second one and spoil the expected count of 1.
            ASSERT_TRUE(waitSent(*view));
        }
        view->removeFromSuperview();
        if (!c.countsAsSent) {
            // Leaving the superview is a move like entering it, so an uncounted tracker goes out a
            // second time here. Waiting for each request keeps the three moves apart.
            ASSERT_TRUE(server_.waitForRequests(2));
        }
        superview_->addSubview(view);
        // The moves are add, remove and add. A counted tracker went out on the first and stays at
        // 1; one answered with 200 goes out on all three and ends at 3.
        const std::size_t expected = c.countsAsSent ? 1 : 3;
        if (!c.countsAsSent) {
            ASSERT_TRUE(server_.waitForRequests(3));
        }
        // An exact count means something only after the traffic has settled, as a surplus request
        // could otherwise arrive after the check.
        ASSERT_TRUE(test::waitForNetworkQuiet());
        EXPECT_EQ(server_.requestCount(), expected);
        for (const auto& r : server_.requests()) EXPECT_EQ(r.target, "/view?s=v1");
        // Another ad later does not start the view tracker again.
        if (c.countsAsSent) {
            // The sent flag belongs to the view and survives a change of ad. The new ad names a
            // different tracker, and the removal that follows would request /view2 if setting the
            // ad had cleared the flag.
            view->setNativeAd(adFrom(R"({"l2":"v2","cpv_t":[)" + quoted("/view2") + "]}"));
            view->removeFromSuperview();
            ASSERT_TRUE(test::waitForNetworkQuiet());
            EXPECT_LT(server_.requestCount(), 2u);
        }
        // In the 200 case the view is still attached and this is one more move, made after the
        // count was checked. In the other cases it has already been removed.
        view->removeFromSuperview();
        RunLoop::main().drain();
    }
}

TEST_F(NativeViewTest, MovesWhileTheTrackerIsOpenSendItAgain) {
    // The reply is held back for 0.4 seconds, so the add and the remove below both happen before a
    // completion can set the flag.
    server_.on("GET", "*", LoopbackReply::empty(204).after(0.4));
    auto view = NativeAdView::make();
    view->setNativeAd(adFrom(R"({"l2":"x","cpv_t":[)" + quoted("/view") + "]}"));
    superview_->addSubview(view);
    view->removeFromSuperview();
    // Two requests for two moves: the view does not remember that a tracker is under way, only
    // that one was completed.
    ASSERT_TRUE(server_.waitForRequests(2));
    ASSERT_TRUE(waitSent(*view));
    // The third move comes after the flag is set and must add nothing, so the total stays below 3.
    superview_->addSubview(view);
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_LT(server_.requestCount(), 3u);
}

TEST_F(NativeViewTest, NoTrackerWithoutAdSuffixOrList) {
    struct Case {
        const char* name;
        std::optional<std::string> md;  // absent: no ad at all
        std::size_t messages;           // after one add and one remove
    };
    // Only a missing ad is worth a message. An ad that lacks l2, or whose list is empty or absent,
    // is passed over silently, which is why those rows expect 0.
    const Case cases[] = {
        {"no ad", std::nullopt, 2},
        {"no l2", R"({"cpv_t":[")" + server_.url("/view") + R"("]})", 0},
        {"empty list", R"({"l2":"s","cpv_t":[]})", 0},
        {"no list", R"({"l2":"s"})", 0},
    };
    server_.on("GET", "*", LoopbackReply::empty(204));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        auto view = NativeAdView::make();
        // The first case skips the setter altogether, so the view is moved in its initial state
        // instead of being handed a null ad.
        if (c.md) view->setNativeAd(adFrom(*c.md));
        for (int i = 0; i < 2; ++i) {
            superview_->addSubview(view);
            view->removeFromSuperview();
        }
        // The loop makes two rounds of add and remove, and the table gives the messages of one
        // round. Without an ad that is 2 * 2 = 4 lines.
        EXPECT_EQ(test::countLines(console, kNoAdLine), 2 * c.messages);
        EXPECT_FALSE(sent(*view));
    }
    // The server was not cleared between the cases, so this one check after the loop covers all of
    // them.
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_EQ(server_.requestCount(), 0u);
}

// The flag is written on the session's queue while the main thread keeps reading it (run under TSan).
TEST_F(NativeViewTest, ViewTrackerFlagWhileRepliesArrive) {
    server_.on("GET", "*", LoopbackReply::empty(204));
    auto view = NativeAdView::make();
    view->setNativeAd(adFrom(R"({"l2":"x","cpv_t":[)" + quoted("/view") + "]}"));
    std::size_t moves = 0;
    // The loop ends when the flag is seen or after 2000 moves, so a flag that never gets set leads
    // to a failed wait below and not to an endless test.
    while (!sent(*view) && moves < 2000) {
        superview_->addSubview(view);
        view->removeFromSuperview();
        // Both the add and the remove may send a request, so each round raises the upper bound by
        // 2.
        moves += 2;
        RunLoop::main().runFor(0.001);
    }
    ASSERT_TRUE(waitSent(*view));
    const std::size_t sentSoFar = server_.requestCount();
    for (int i = 0; i < 20; ++i) {
        superview_->addSubview(view);
        view->removeFromSuperview();
    }
    EXPECT_GE(sentSoFar, 1u);
    // The twenty rounds after the flag was set are left out of the bound on purpose: moves counts
    // only those made before, and requests sent since then would eat into it.
    EXPECT_LE(server_.requestCount(), moves);
}

// ---- media ---------------------------------------------------------------------------------------

TEST_F(NativeViewTest, MediaTable) {
    // The widths tell the pictures apart: 3 for the PNG, 4 for the JPEG, 1 for the GIF and 9 for
    // the image that is in place beforehand.
    const auto png = ui::Image::solid(3, 2, ui::Color::blueColor())->pngData();
    const auto jpg = ui::Image::solid(4, 4, ui::Color::greenColor())->jpegData(0.9);
    ASSERT_TRUE(png && jpg);
    server_.on("GET", "/a.png", LoopbackReply::text(200, *png, "image/png"));
    server_.on("GET", "/a.jpg", LoopbackReply::text(200, *jpg, "image/jpeg"));
    server_.on("GET", "/a.txt", LoopbackReply::text(200, "no image here"));
    // The bytes and the content type are the same as for /a.gif. Only the case of the extension
    // differs, so the two rows show that the address decides between a still and an animation, and
    // that the comparison is case-sensitive.
    server_.on("GET", "/a.GIF", LoopbackReply::text(200, kGifBytes, "image/gif"));
    server_.on("GET", "/a.gif", LoopbackReply::text(200, kGifBytes, "image/gif"));
    // The body is a valid picture, so if nothing is shown it is the status that was refused and
    // not the data.
    server_.on("GET", "/missing.png", LoopbackReply::text(404, *png, "image/png"));
    const std::string localPng = group_.root() + "/local.png";
    // The file really exists and holds a readable image. The two local rows therefore fail to load
    // because of the kind of address, not because nothing was there.
    ASSERT_TRUE(platform::FileManager::defaultManager().writeFile(localPng, *png, true));
    ConsoleCapture console_;

    enum class Shown { unchanged, still, animated };
    struct Case {
        const char* name;
        std::optional<std::string> url;
        Shown shown;
        // Compared only when a picture is expected; the rows that stay unchanged leave it at 0.
        int width = 0;
    };
    const Case cases[] = {
        {"png", server_.url("/a.png"), Shown::still, 3},
        {"jpg", server_.url("/a.jpg"), Shown::still, 4},
        {"not an image", server_.url("/a.txt"), Shown::unchanged},
        {"404 with image bytes", server_.url("/missing.png"), Shown::unchanged},
        {"upper-case GIF is read as a still", server_.url("/a.GIF"), Shown::still, 1},
        {"gif plays through the manager", server_.url("/a.gif"), Shown::animated, 1},
        {"local file URL", "file://" + localPng, Shown::unchanged},
        {"bare local path", localPng, Shown::unchanged},
        {"other scheme", "ftp://127.0.0.1/a.png", Shown::unchanged},
        {"not a URL", "not a url", Shown::unchanged},
        {"absent", std::nullopt, Shown::unchanged},
    };
    const auto before = ui::Image::solid(9, 9, ui::Color::redColor());
    // Each row runs twice, once on a media view of its own and once through the ad view's
    // setMediaFrom, and both ways must end the same.
    for (const bool throughAdView : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (throughAdView ? " (ad view)" : " (media view)"));
            auto adView = NativeAdView::make();
            std::shared_ptr<NativeMediaView> media =
                throughAdView ? adView->adImage() : std::make_shared<NativeMediaView>();
            // A known image is put in first, so that "unchanged" can be checked by comparing
            // pointers, also for a load that should do nothing.
            media->setImage(before);
            if (throughAdView) adView->setMediaFrom(c.url);
            else media->loadMediaFrom(c.url);
            auto manager = ui::GifManager::shared();
            if (c.shown == Shown::animated) {
                // Checked directly after the call, before the main loop has run: an animated
                // address has to be registered with the manager by the time the load returns.
                EXPECT_TRUE(manager->containsImageView(*media));
            } else {
                EXPECT_FALSE(manager->containsImageView(*media));
            }
            // A still comes in later, off the caller's thread; one of the server that is not shown
            // says so on the console.
            if (c.shown != Shown::unchanged) {
                ASSERT_TRUE(RunLoop::main().runUntil([&] { return media->image() != before; }, 10.0));
            } else if (c.url && c.url->rfind(server_.url("/"), 0) == 0) {
                // Without this wait the unchanged check would pass merely because the reply had
                // not arrived yet. The rfind call with position 0 is a prefix test, so only
                // addresses on the test server are waited for.
                ASSERT_TRUE(RunLoop::main().runUntil(
                    [&] { return test::countLinesStartingWith(console_, "Creative not shown: " + *c.url) > 0; }, 10.0));
                // The second pass loads the same addresses. An old line left in the capture would
                // satisfy its wait at once.
                console_.clear();
            }
            if (c.shown == Shown::unchanged) {
                EXPECT_EQ(media->image(), before);
            } else {
                ASSERT_TRUE(media->image());
                EXPECT_NE(media->image(), before);
                EXPECT_EQ(media->image()->width(), c.width);
            }
            // The manager is shared and outlives this row, so the media view is taken out before
            // it goes away.
            manager->deleteImageView(*media);
        }
    }
    // Nothing but http was asked for, and the refused ones were never fetched.
    for (const auto& r : server_.requests()) EXPECT_NE(r.path, "/local.png");
}

// ---- click ---------------------------------------------------------------------------------------

TEST_F(NativeViewTest, TapOnTheActionView) {
    // The three trackers cover the three endings: 204 prints a success line, 200 prints nothing
    // and a dropped connection prints a line with success false and the error.
    server_.on("GET", "/click", LoopbackReply::empty(204));
    server_.on("GET", "/late", LoopbackReply::empty(200));
    server_.on("GET", "/drop", LoopbackReply::closeWithoutAnswer());
    // The placeholder stands in both the path and the query, so every occurrence has to be
    // replaced: with l2 "k" the page opened is /land/k?again=k.
    const std::string landing = server_.url("/land/${l2}?again=${l2}");
    struct Case {
        const char* name;
        std::string md;
        std::optional<std::string> clickTarget;  // the tracker request expected
        std::optional<std::string> opened;       // the landing page expected open
        std::optional<std::string> linePrefix;   // the tracker's completion line
    };
    const Case cases[] = {
        {"tracker and landing",
         R"({"l2":"k","url":")" + landing + R"(","cpc_t":[)" + quoted("/click?c=${l2}") + "," + quoted("/second") +
             "]}",
         "/click?c=k", server_.url("/land/k?again=k"), "didClickAction(), success: true, error: nil"},
        {"empty click list opens all the same", R"({"l2":"k","url":")" + landing + R"(","cpc_t":[]})", std::nullopt,
         server_.url("/land/k?again=k"), std::nullopt},
        {"no l2: nothing", R"({"url":")" + landing + R"(","cpc_t":[)" + quoted("/click") + "]}", std::nullopt,
         std::nullopt, std::nullopt},
        {"no landing URL", R"({"l2":"k","cpc_t":[)" + quoted("/click") + "]}", "/click", std::nullopt,
         "didClickAction(), success: true, error: nil"},
        {"app scheme is not opened", R"({"l2":"k","url":"myapp://buy/${l2}","cpc_t":[)" + quoted("/click") + "]}",
         "/click", std::nullopt, "didClickAction(), success: true, error: nil"},
        {"file is not opened", R"({"l2":"k","url":"file:///etc/passwd"})", std::nullopt, std::nullopt, std::nullopt},
        {"tracker answered 200: no line", R"({"l2":"k","cpc_t":[)" + quoted("/late") + "]}", "/late", std::nullopt,
         std::nullopt},
        {"tracker transport error", R"({"l2":"k","cpc_t":[)" + quoted("/drop") + "]}", "/drop", std::nullopt,
         "didClickAction(), success: false, error: Optional(Error Domain=NSURLErrorDomain Code="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.clearRequests();
        // Opened addresses pile up in the shared application object, and the comparison below
        // expects exactly those of this case.
        ui::Application::shared().clearOpenedURLs();
        ConsoleCapture console;
        auto view = NativeAdView::make();
        view->setNativeAd(adFrom(c.md));
        auto action = view->actionView();
        superview_->addSubview(action);  // the host lays the part out; the tap reaches the ad view
        ASSERT_TRUE(ui::tap(action));
        if (c.clickTarget) {
            ASSERT_TRUE(server_.waitForRequests(1));
            // Only the first entry of the click list is requested; in the first row that is
            // /click?c=k, with /second left alone.
            EXPECT_EQ(server_.requests()[0].target, *c.clickTarget);
        }
        if (c.linePrefix) {
            EXPECT_TRUE(test::waitForLinesStartingWith(console, *c.linePrefix));
        }
        // Rows that expect no request have nothing to wait for, so the quiet period gives an
        // unwanted one time to show up before the opened pages are read.
        ASSERT_TRUE(test::waitForNetworkQuiet());
        const auto opened = ui::Application::shared().openedURLs();
        if (c.opened) EXPECT_EQ(opened, std::vector<std::string>{*c.opened});
        else EXPECT_TRUE(opened.empty());
        action->removeFromSuperview();
    }
    // Trackers that were not expected never came.
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_LT(server_.requestCount(), 2u);
}

TEST_F(NativeViewTest, TapAfterTheViewIsGoneDoesNothing) {
    auto view = NativeAdView::make();
    view->setNativeAd(
        adFrom(R"({"l2":"k","url":")" + server_.url("/land") + R"(","cpc_t":[)" + quoted("/click") + "]}"));
    auto action = view->actionView();
    superview_->addSubview(action);
    // Only the action part was added to the superview, so this drops the test's one reference to
    // the ad view, while the part and its recognizer live on. The recognizer must neither keep the
    // view alive nor reach into it once it is gone.
    view.reset();
    // The result is ignored on purpose: whether the part still accepts the tap does not matter,
    // only that no page opens and no tracker is sent.
    ui::tap(action);
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_TRUE(ui::Application::shared().openedURLs().empty());
    EXPECT_EQ(server_.requestCount(), 0u);
}

// ---- observers -----------------------------------------------------------------------------------

class RecordingEvents : public NorviaNativeAdViewEvents {
public:
    // Clicks and leaves are counted without looking at the ad passed in. The three screen
    // callbacks are empty because these tests provoke none of them.
    void nativeAdDidRecordClick(const TavoObject*) override { ++clicks; }
    void nativeAdWillPresentScreen(const TavoObject*) override {}
    void nativeAdWillDismissScreen(const TavoObject*) override {}
    void nativeAdDidDismissScreen(const TavoObject*) override {}
    void nativeAdWillLeaveApplication(const TavoObject*) override { ++leaves; }
    int clicks = 0, leaves = 0;
};

TEST_F(NativeViewTest, ObserversReachOnlyAReceiverThatIsAlive) {
    auto& center = platform::NotificationCenter::defaultCenter();
    // Counted before the view is made, so the checks compare differences and do not depend on
    // registrations held by others.
    const auto resignBefore = center.observerCount(ui::ApplicationWillResignActiveNotification);
    const auto orientationBefore = center.observerCount(ui::DeviceOrientationDidChangeNotification);
    auto view = NativeAdView::make(ui::Rect(1, 2, 300, 250));
    EXPECT_EQ(center.observerCount(ui::ApplicationWillResignActiveNotification), resignBefore + 1);
    EXPECT_EQ(center.observerCount(ui::DeviceOrientationDidChangeNotification), orientationBefore + 1);

    // Without a receiver nothing is reported, and an orientation change moves nothing.
    ui::Application::shared().becomeActive();
    ui::Application::shared().resignActive();
    ui::Device::current().setOrientation(ui::DeviceOrientation::landscapeLeft);
    EXPECT_EQ(view->frame(), ui::Rect(1, 2, 300, 250));

    auto events = std::make_shared<RecordingEvents>();
    NativeAdViewInternals::setDelegate(*view, events);
    ui::Application::shared().becomeActive();
    ui::Application::shared().resignActive();
    // Exactly 1, although the app has resigned active twice: the first time came before the
    // receiver was set and is not delivered later.
    EXPECT_EQ(events->leaves, 1);
    superview_->addSubview(view->actionView());
    ASSERT_TRUE(ui::tap(view->actionView()));  // an ad without metadata: only the click is reported
    EXPECT_EQ(events->clicks, 1);
    events.reset();  // held weakly: the next notice reaches no one
    ui::Application::shared().becomeActive();
    ui::Application::shared().resignActive();

    // A released view leaves no registration behind.
    view.reset();
    ui::Device::current().setOrientation(ui::DeviceOrientation::portrait);
    EXPECT_EQ(center.observerCount(ui::ApplicationWillResignActiveNotification), resignBefore);
    EXPECT_EQ(center.observerCount(ui::DeviceOrientationDidChangeNotification), orientationBefore);
    // The device object is shared too, and the orientation set here would otherwise carry over
    // into later tests.
    ui::Device::current().resetForTesting();
}

// ---- parts ---------------------------------------------------------------------------------------

TEST_F(NativeViewTest, PartsAreMadeOnceOnFirstAccessAndNeverAdded) {
    // A 5 pixel wide logo is placed in the app bundle before the icon is first asked for, since
    // the icon is made on that first access. The width of 5 checked below proves that the picture
    // came from this file.
    const auto logo = ui::Image::solid(5, 6, ui::Color::greenColor())->pngData();
    ASSERT_TRUE(logo);
    ASSERT_TRUE(platform::FileManager::defaultManager().writeFile(group_.appBundlePath() + "/logo.png", *logo, true));
    auto view = NativeAdView::make();

    auto title = view->titleLabel();
    EXPECT_EQ(title->text(), "NorviaDemo Application");
    EXPECT_EQ(title->font(), ui::Font::boldSystemFont(16));
    EXPECT_EQ(title->numberOfLines(), 1);
    EXPECT_FALSE(title->translatesAutoresizingMaskIntoConstraints());
    // The label is sized to its text when it is made, so a host that does not set a frame still
    // sees it.
    EXPECT_EQ(title->frame().size(), title->sizeThatFits(ui::Size{0, 0}));
    auto subtitle = view->subtitleLabel();
    EXPECT_EQ(subtitle->text(), "For presentation purposes");
    EXPECT_EQ(subtitle->font(), ui::Font::systemFont(13));
    EXPECT_GT(subtitle->frame().width, 0);

    auto icon = view->iconImage();
    ASSERT_TRUE(icon->image());
    EXPECT_EQ(icon->image()->width(), 5);
    EXPECT_EQ(icon->contentMode(), ui::ContentMode::center);

    auto action = view->actionView();
    EXPECT_EQ(action->backgroundColor(), ui::Color::redColor());
    EXPECT_TRUE(action->isUserInteractionEnabled());
    EXPECT_EQ(action->contentMode(), ui::ContentMode::center);
    // A second recognizer would handle one tap twice, and a part with interaction disabled would
    // get none.
    EXPECT_EQ(action->gestureRecognizers().size(), 1u);

    EXPECT_FALSE(view->adImage()->translatesAutoresizingMaskIntoConstraints());
    EXPECT_EQ(view->adImage(), view->adImage());
    EXPECT_EQ(view->titleLabel(), title);
    EXPECT_TRUE(view->closeButton());
    EXPECT_EQ(view->closeButton()->actionCount(), 0u);
    // All parts have been asked for by now, so an empty list shows that making a part does not add
    // it. Placing the parts is left to the host.
    EXPECT_TRUE(view->subviews().empty());
    EXPECT_FALSE(view->nativeAd());

    auto replaced = std::make_shared<ui::Label>();
    // A part set by the host takes the place of the one already made, and the getter must not
    // bring the default back.
    view->setTitleLabel(replaced);
    EXPECT_EQ(view->titleLabel(), replaced);
}

}  // namespace
}  // namespace norvia
