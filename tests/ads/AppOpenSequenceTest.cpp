// The app-open ad's road on the manual clock against the loopback feed: loads, the creative, the
// display, Continue and the next load, as the feed requests, the delegate's notices, the ad's flags,
// the trackers and the printed lines show them. Each row is a short script on a fresh ad.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AppOpenSupport.h"
#include "CreativeFixtures.h"
#include "RefusingPort.h"
#include "ads/CreativeImage.h"

namespace norvia {
namespace {

namespace ui = platform::ui;
using test::AppOpenFixture;
using test::LoopbackReply;

// Drives the ad through loads, displays and dismissals and then compares the outcome with a table.
// Each row's script acts on the fixture, queues the feed's replies ahead of the call that will
// request them, and checks states that last only part of the road. When the script returns, one
// common test waits for loading to stop and compares requests, notices, flags, trackers and
// printed lines with the row. Every started load gives the delegate a "will", so the notices also
// show where no load began.
struct SequenceRow {
    const char* name;
    std::function<void(AppOpenFixture&)> script;
    // Holds the placement a request was sent with, which can differ from the ad's current one when
    // a later call replaced it during the load. Empty means that no request went out.
    std::vector<std::string> placements;  // the feed requests' "as", in order
    std::vector<std::string> notices;     // the delegate's, in order
    // Ready stays true while the ad is on screen and is cleared when its presentation ends, so a
    // row can expect both ready and presented.
    bool loading, ready, presented;       // the flags once the road has settled
    std::vector<std::string> trackers;    // the tracker paths seen, in any order
    // Unset leaves the thread unchecked, while false is a real expectation: the failure came off
    // the main queue. Whether there was a failure at all is decided by the notices.
    std::optional<bool> failOnMain;       // where the failure notice ran
    std::vector<std::string> lines;       // printed lines expected (exactly these texts among the output)
};

// Without this the test framework would print the row as raw bytes in its messages.
void PrintTo(const SequenceRow& row, std::ostream* os) { *os << row.name; }

// The fixture already brings the test base class, so the parameter comes from the interface alone;
// TestWithParam would add a second test base.
class AppOpenSequence : public AppOpenFixture, public ::testing::WithParamInterface<SequenceRow> {};

// Returns once the load has come to rest, whether it succeeded or failed; callers look at the
// flags to tell which.
void loadAndSettle(AppOpenFixture& f, const std::string& placement = "P1") {
    f.ad_->loadAppOpenAd(placement);
    f.settleIdle();
}

// Server addresses and ad records are built inside the scripts, so they are evaluated when a row
// runs, with its fixture in place, and not when the table is constructed.
const std::vector<SequenceRow> kRows = {
    {"LoadThenDisplay",
     [](AppOpenFixture& f) {
         loadAndSettle(f);
         f.display();
         // The feed is asked for the whole screen, twice over; the trackers carry the ad's suffix.
         const auto feed = test::AppOpenFixture::server().requests().front();
         EXPECT_EQ(feed.queryValue("sr"), "390x844");
         EXPECT_EQ(feed.queryValue("awh"), "390x844");
         EXPECT_EQ(feed.queryValue("ad"), "390x844");
         // The view tracker goes out only after the display, so it is awaited here; otherwise the
         // loop could run before it arrives and leave it unchecked.
         ASSERT_TRUE(f.waitForPath("/t/a/view"));
         for (const auto& r : test::AppOpenFixture::server().requests())
             if (r.path.rfind("/t/", 0) == 0) {
                 EXPECT_EQ(r.queryValue("s"), "s-a") << r.path;
             }
     },
     {"P1"},
     {"will"},
     false,
     true,
     true,
     {"/t/a/imp", "/t/a/view"},
     std::nullopt,
     {}},
    {"TwoLoadsInARowSendOneRequestTheSecondIdOnlyReplacesThePlacement",
     [](AppOpenFixture& f) {
         f.ad_->loadAppOpenAd("P1");
         // The first load is still running, so this call sends nothing. The feed sees P1 only,
         // while the ad ends up with P2 as its placement.
         f.ad_->loadAppOpenAd("P2");
         f.settleIdle();
         EXPECT_EQ(f.flags().placementId, "P2");
     },
     {"P1"},
     {"will"},
     false,
     true,
     false,
     {"/t/a/imp"},
     std::nullopt,
     {}},
    {"AnAdReadyExactly14400sAgoIsShown",
     [](AppOpenFixture& f) {
         loadAndSettle(f);
         // The age limit is inclusive: at 14400 seconds (four hours) the ad may still be shown,
         // and the next row adds one second to cross it.
         f.clock_->advance(14400);
         f.display();
     },
     {"P1"},
     {"will"},
     false,
     true,
     true,
     {"/t/a/imp", "/t/a/view"},
     std::nullopt,
     {}},
    {"OneSecondLaterItIsStaleAndAMobileBannerLoadStarts",
     [](AppOpenFixture& f) {
         loadAndSettle(f);
         f.clock_->advance(14401);
         // The display below starts the load itself, so its reply must be queued first. The slow
         // creative leaves time to look at the ad between the feed request and the replacement.
         f.queueFeed({f.feed(f.md("b", f.url("/c/slow.png")))});
         f.display();
         EXPECT_EQ(f.flags().placementId, "Mobile_Banner");
         // The stale ad stays in place until the new one replaces it.
         ASSERT_TRUE(f.waitForFeedRequests(2));
         EXPECT_EQ(f.flags().tavoObject->items->front().md->l2, "s-a");
         // The new ad is now ready, but the row expects it not to be presented: the display call
         // that found the stale ad is not repeated when the load ends.
         f.settleIdle();
         EXPECT_EQ(f.flags().tavoObject->items->front().md->l2, "s-b");
     },
     {"P1", "Mobile_Banner"},
     {"will", "will"},
     false,
     true,
     false,
     {"/t/a/imp", "/t/b/imp"},
     std::nullopt,
     {}},
    {"AStaleAdWhileALoadRunsStartsNoSecondLoad",
     [](AppOpenFixture& f) {
         loadAndSettle(f);
         f.clock_->advance(14401);
         // The half-second delay keeps the P2 load running when the display finds the old ad
         // stale.
         f.queueFeed({f.adB().after(0.5)});
         f.ad_->loadAppOpenAd("P2");
         f.display();
         // The display still changes the placement although it starts no load, so the feed
         // requests remain P1 and P2.
         EXPECT_EQ(f.flags().placementId, "Mobile_Banner");
         f.settleIdle();
     },
     {"P1", "P2"},
     {"will", "will"},
     false,
     true,
     false,
     {"/t/a/imp", "/t/b/imp"},
     std::nullopt,
     {}},
    {"ContinueTellsTheDelegateFirstThenLoadsTheSamePlacement",
     [](AppOpenFixture& f) {
         loadAndSettle(f, "P7");
         f.display();
         // Continue starts the next load within the tap, so the reply has to be waiting already.
         f.queueFeed({f.adB()});
         ASSERT_TRUE(f.tapContinue());
         // Taken straight after the tap, before any waiting: the old ad, image and screen are
         // already dropped and the next load is already marked as running.
         const auto now = f.flags();
         EXPECT_FALSE(now.isPresented);
         EXPECT_FALSE(now.isObjetReady);
         EXPECT_TRUE(now.isLoading);
         EXPECT_FALSE(now.tavoObject);
         EXPECT_FALSE(now.tavoImage);
         EXPECT_FALSE(now.appOpenController);
         EXPECT_FALSE(f.root_->presentedViewController());
         f.settleIdle();
     },
     {"P7", "P7"},
     {"will", "dismiss", "will"},
     false,
     true,
     false,
     {"/t/a/imp", "/t/a/view", "/t/b/imp"},
     std::nullopt,
     {}},
    {"DisplayWhileTheScreenIsUpDoesNothing",
     [](AppOpenFixture& f) {
         loadAndSettle(f);
         f.display();
         f.display();
         // At 20000 seconds the ad is past its limit, but the screen being up is what counts: no
         // second feed request and no change of placement follow.
         f.clock_->advance(20000);
         f.display();
         EXPECT_EQ(ui::ViewController::presentationRecords().size(), 1u);
     },
     {"P1"},
     {"will"},
     false,
     true,
     true,
     {"/t/a/imp", "/t/a/view"},
     std::nullopt,
     {}},
    {"AScreenTheHostDismissesItselfEndsItsPresentationAsContinueDoes",
     [](AppOpenFixture& f) {
         loadAndSettle(f);
         f.display();
         // Held weakly, so that the expiry check below is about the ad and the presenter and not
         // about this script.
         std::weak_ptr<AppOpenAdController> screen = f.shownController();
         f.root_->dismiss(false);
         // The ad handles a dismissal it did not start in work on the main loop, so the flags are
         // read after that has run.
         platform::dispatch::RunLoop::main().drain();
         const auto now = f.flags();
         EXPECT_FALSE(now.isPresented);
         EXPECT_FALSE(now.appOpenController);
         EXPECT_FALSE(now.tavoImage);
         EXPECT_TRUE(screen.expired()) << "neither the ad nor the presenter keeps the screen";
         f.settleIdle();
         // The next load made the ad ready again: it is shown on the next try.
         f.display();
         ASSERT_TRUE(f.shownController());
         EXPECT_EQ(ui::ViewController::presentationRecords().size(), 3u);
         ASSERT_TRUE(f.waitForPath("/t/a/view"));
         // The wait for the view path above is already met by the first showing. Four paths, two
         // per load and display, mean that the second showing's tracker has arrived too.
         f.settle([&] { return f.trackerPaths().size() >= 4; });
     },
     {"P1", "P1"},
     {"will", "dismiss", "will"},
     false,
     true,
     true,
     {"/t/a/imp", "/t/a/view", "/t/a/imp", "/t/a/view"},
     std::nullopt,
     {}},
    {"AScreenCoveredByOneItPresentsStaysPresented",
     [](AppOpenFixture& f) {
         loadAndSettle(f);
         f.display();
         auto cover = std::make_shared<ui::ViewController>();
         // Covering the ad's screen makes it disappear without being dismissed, and the ad must
         // not take that for the end of its presentation.
         f.shownController()->present(cover, false);
         // Gives any queued handling of the disappearance its chance to run, so the flag below is
         // not read too early.
         platform::dispatch::RunLoop::main().drain();
         EXPECT_TRUE(f.flags().isPresented);
         cover->dismiss(false);
         platform::dispatch::RunLoop::main().drain();
     },
     {"P1"},
     {"will"},
     false,
     true,
     true,
     {"/t/a/imp", "/t/a/view"},
     std::nullopt,
     {}},
    // Repairs.
    {"ALoadDuringTheCreativesDownloadSendsNothing",
     [](AppOpenFixture& f) {
         f.queueFeed({f.feed(f.md("b", f.url("/c/slow.png")))});
         f.ad_->loadAppOpenAd("P1");
         ASSERT_TRUE(f.waitForFeedRequests(1));
         // The creative is asked for once the feed is read; its reply comes 0.6 s later.
         ASSERT_TRUE(platform::dispatch::RunLoop::main().runUntil([&] {
             for (const auto& r : f.server().requests())
                 if (r.path == "/c/slow.png") return true;
             return false;
         }));
         EXPECT_TRUE(f.flags().isLoading);
         // The feed has been answered, but the load counts as running until the creative is in, so
         // this call changes the placement and sends no request.
         f.ad_->loadAppOpenAd("P2");
         f.settleIdle();
         EXPECT_EQ(f.flags().placementId, "P2");
     },
     {"P1"},
     {"will"},
     false,
     true,
     false,
     {"/t/b/imp"},
     std::nullopt,
     {}},
    {"ALoadWithoutACreativeLeavesTheReadyAdWithItsOwnRecord",
     [](AppOpenFixture& f) {
         loadAndSettle(f);
         auto image = f.flags().tavoImage;
         auto withoutImage = f.md("b", "");
         // The key is removed altogether, so the record names no creative rather than an empty
         // one. Its impression tracker is still sent, as the expected paths show.
         withoutImage.erase("img");
         f.queueFeed({f.feed(withoutImage)});
         loadAndSettle(f, "P2");
         // The failed load must replace neither the image nor the record. If only the record
         // changed, the screen would show ad A and report to ad B's trackers.
         EXPECT_EQ(f.flags().tavoImage, image);
         f.display();
         // The screen shows ad A's picture and sends ad A's view tracker.
         ASSERT_TRUE(f.shownController());
         EXPECT_EQ(f.shownController()->customizedAdObject->tavoObject->items->front().md->l2, "s-a");
     },
     {"P1", "P2"},
     {"will", "will", "fail"},
     false,
     true,
     true,
     {"/t/a/imp", "/t/b/imp", "/t/a/view"},
     false,
     {}},
    {"AFeedReplyOtherThan200EndsTheLoadAndTheNextLoadRuns",
     [](AppOpenFixture& f) {
         f.queueFeed({LoopbackReply::empty(500)});
         loadAndSettle(f);
         EXPECT_FALSE(f.flags().isObjetReady);
         // A load left marked as running would swallow this call, so the second request shows that
         // the failure cleared the flag.
         loadAndSettle(f, "P2");
     },
     {"P1", "P2"},
     {"will", "fail", "will"},
     false,
     true,
     false,
     {"/t/a/imp"},
     true,
     {"nil"}},
    {"NoPublisherIdEndsTheLoadWithAFailure",
     [](AppOpenFixture& f) {
         // The value is an integer where a string is needed, so it counts as no publisher id and
         // no feed request is sent.
         f.group_.setHostInfo({{"NorviaVaaskTrackID", platform::PlistValue(std::int64_t{7})}});
         f.ad_->loadAppOpenAd("P1");
         EXPECT_EQ(f.delegate_->names(), (std::vector<std::string>{"will"}));  // reported after the call
         // The failure arrives through the main queue after the call has returned, so the script
         // waits for the notice itself.
         f.settle([&] { return f.delegate_->count("fail") > 0; });
     },
     {},
     {"will", "fail"},
     false,
     false,
     false,
     {},
     true,
     {"nil"}},
    {"ARefusedPresentationLeavesTheAdReadyForTheNextTry",
     [](AppOpenFixture& f) {
         loadAndSettle(f);
         auto other = std::make_shared<ui::ViewController>();
         // The root can present one controller at a time, so the ad's own presentation is refused
         // while this one is up.
         f.root_->present(other, false);
         f.display();
         EXPECT_FALSE(f.flags().isPresented);
         EXPECT_FALSE(f.flags().appOpenController);
         EXPECT_EQ(f.root_->presentedViewController(), other);
         // With the root free again, the same ad is shown without another load: the row expects
         // one request and one "will".
         f.root_->dismiss(false);
         f.display();
         ASSERT_TRUE(f.shownController());
     },
     {"P1"},
     {"will"},
     false,
     true,
     true,
     {"/t/a/imp", "/t/a/view"},
     std::nullopt,
     {}},
    // Failures.
    {"AReplyThatDoesNotDecodeFailsOnTheMainQueueAndPrintsTheError",
     [](AppOpenFixture& f) {
         // The reply is valid JSON of the wrong shape, with a number as "items", so decoding is
         // what fails and not the transfer or the status.
         f.queueFeed({LoopbackReply::json(200, "{\"items\": 5}")});
         loadAndSettle(f);
         // The decoder's text, once by the feed request and once, as the load's error, by the ad.
         bool printed = false;
         // An empty "Optional()" is 10 characters long, so a longer line must carry some error
         // text. The wording itself is left open.
         for (const auto& line : f.console_.lines()) printed |= line.rfind("Optional(", 0) == 0 && line.size() > 10;
         EXPECT_TRUE(printed) << f.console_.text();
     },
     {"P1"},
     {"will", "fail"},
     false,
     false,
     false,
     {},
     true,
     {}},
    {"ACreativeThatIsNoURLFailsWhereTheReplyArrivedAndPrintsNothing",
     [](AppOpenFixture& f) {
         // The feed is read and its impression tracker sent before the creative's address is found
         // unusable, so the row expects both the tracker and a failure.
         f.queueFeed({f.feed(f.md("b", "not a url at all"))});
         loadAndSettle(f);
         EXPECT_FALSE(f.console_.contains("nil"));
     },
     {"P1"},
     {"will", "fail"},
     false,
     false,
     false,
     {"/t/b/imp"},
     false,
     {}},
    {"ACreativeThatIsNoImageFailsOnTheMainQueue",
     [](AppOpenFixture& f) {
         f.queueFeed({f.feed(f.md("b", f.url("/c/text.png")))});
         loadAndSettle(f);
     },
     {"P1"},
     {"will", "fail"},
     false,
     false,
     false,
     {"/t/b/imp"},
     true,
     {"nil"}},
    {"ACreativeOfMorePixelsThanTheScreenShowsIsRefusedOnTheMainQueue",
     [](AppOpenFixture& f) {
         // 390 x 844 at scale 3 with a quarter more each way is 1463 x 3165 pixels: one column more
         // is refused.
         test::AppOpenFixture::server().on("GET", "/c/huge.png",
                                           LoopbackReply::text(200, test::zeroPng(1464, 3165), "image/png"));
         // The screen is 1170 x 2532 pixels. A quarter more gives 1462.5, rounded up to 1463, by
         // exactly 3165, so the height is at its limit and the width alone causes the refusal.
         f.queueFeed({f.feed(f.md("b", f.url("/c/huge.png")))});
         loadAndSettle(f);
         EXPECT_FALSE(f.flags().tavoImage);
     },
     {"P1"},
     {"will", "fail"},
     false,
     false,
     false,
     {"/t/b/imp"},
     true,
     {"nil"}},
    {"AGifCreativeIsCountedInTheGifBudgetWhileTheAdIsReady",
     [](AppOpenFixture& f) {
         // The manager is shared by the whole program, so the byte counts below are exact only
         // when it starts from zero.
         auto manager = ui::GifManager::shared();
         // What an ad shown before held goes once its last frame composited ahead is done.
         ASSERT_TRUE(platform::dispatch::RunLoop::main().runUntil([&] { return manager->heldBytes() == 0; }, 10.0));
         test::AppOpenFixture::server().on("GET", "/c/anim.gif",
                                           LoopbackReply::text(200, test::gifWithScreen(1170, 2532), "image/gif"));
         f.queueFeed({f.feed(f.md("b", f.url("/c/anim.gif")))});
         loadAndSettle(f);
         ASSERT_TRUE(std::dynamic_pointer_cast<ui::GifImage>(f.flags().tavoImage));
         // Four bytes a pixel: 1170 * 2532 * 4 = 11,849,760 bytes for the one still.
         EXPECT_EQ(manager->heldBytes(), 1170u * 2532 * 4) << "its still, while the ad waits to be shown";
         // Shown, it is not counted twice: the still once, and the frame being composited ahead.
         f.display();
         ASSERT_TRUE(f.shownController());
         EXPECT_TRUE(manager->isAnimating(*f.shownController()->appOpenAdView()->adView()));
         // The ad and the screen hold the same still, which counts once; the second share is the
         // frame in progress, 23,699,520 bytes together.
         EXPECT_EQ(manager->heldBytes(), 2u * 1170 * 2532 * 4);
     },
     {"P1"},
     {"will"},
     false,
     true,
     true,
     {"/t/b/imp", "/t/b/view"},
     std::nullopt,
     {}},
    {"AGifCreativeWithoutRoomInTheGifBudgetIsNotDecoded",
     [](AppOpenFixture& f) {
         auto manager = ui::GifManager::shared();
         const std::size_t still = 1170u * 2532 * 4;
         // What an ad shown before held goes once its last frame composited ahead is done.
         ASSERT_TRUE(platform::dispatch::RunLoop::main().runUntil([&] { return manager->heldBytes() == 0; }, 10.0));
         test::AppOpenFixture::server().on("GET", "/c/anim.gif",
                                           LoopbackReply::text(200, test::gifWithScreen(1170, 2532), "image/gif"));
         // One byte less than the still needs, the tightest limit that must refuse it.
         manager->setMemoryLimit(still - 1);
         // The peak is cleared after the wait, so a peak of zero at the end means that no bytes
         // were held even briefly during this load.
         manager->resetPeakBytesForTesting();
         f.queueFeed({f.feed(f.md("b", f.url("/c/anim.gif")))});
         loadAndSettle(f);
         // The limit belongs to the shared manager, so it is put back before the checks and later
         // tests run with the default.
         manager->setMemoryLimit(ui::GifManager::DefaultMemoryLimit);
         EXPECT_FALSE(f.flags().tavoImage);
         EXPECT_EQ(manager->peakBytes(), 0u);
         EXPECT_TRUE(f.console_.contains("Creative not shown: " + f.url("/c/anim.gif") + " (its canvas of " +
                                         std::to_string(still) + " bytes is over the GIF memory limit"))
             << f.console_.text();
     },
     {"P1"},
     {"will", "fail"},
     false,
     false,
     false,
     {"/t/b/imp"},
     true,
     {"nil"}},
    {"ACreativeNotInWithinTheRequestsTimeOutFailsOffTheMainQueue",
     [](AppOpenFixture& f) {
         setCreativeRequestTimeout(0.5);
         // The reply is held back for 60 seconds, far beyond the half-second limit, so only the
         // time-out can end this load.
         test::AppOpenFixture::server().on("GET", "/c/never.png", LoopbackReply::stalled(60));
         f.queueFeed({f.feed(f.md("b", f.url("/c/never.png")))});
         loadAndSettle(f);
         // The timeout is not part of the fixture, so it is reset here to keep half a second from
         // applying to later rows.
         setCreativeRequestTimeout(0);
         EXPECT_TRUE(f.console_.contains("The request timed out.")) << f.console_.text();
     },
     {"P1"},
     {"will", "fail"},
     false,
     false,
     false,
     {"/t/b/imp"},
     false,
     {"nil"}},
    {"ACreativeThatCannotBeReadFailsOffTheMainQueue",
     [](AppOpenFixture& f) {
         // Lives until the script returns, after the load has settled, so the port refuses
         // throughout. The feed still comes from the normal server and only the creative fails.
         test::RefusingPort refusing;
         f.queueFeed({f.feed(f.md("b", refusing.url("/c/a.png")))});
         loadAndSettle(f);
     },
     {"P1"},
     {"will", "fail"},
     false,
     false,
     false,
     {"/t/b/imp"},
     false,
     {"nil"}},
};

TEST_P(AppOpenSequence, Road) {
    const SequenceRow& row = GetParam();
    // A failed ASSERT inside a script leaves only the script; the comparisons below still run and
    // may report further failures that follow from it.
    row.script(*this);
    // Scripts may return with a load still under way, so the row's final values are compared only
    // after it ends.
    settle([&] { return !flags().isLoading; });

    EXPECT_EQ(feedPlacements(), row.placements);
    EXPECT_EQ(delegate_->names(), row.notices);
    const auto now = flags();
    EXPECT_EQ(now.isLoading, row.loading);
    EXPECT_EQ(now.isObjetReady, row.ready);
    EXPECT_EQ(now.isPresented, row.presented);
    // The controller must be found exactly when the row expects a presentation and the root really
    // has one up, so the flag alone is not enough.
    EXPECT_EQ(static_cast<bool>(shownController()), row.presented && root_->presentedViewController() != nullptr);
    auto seen = trackerPaths();
    auto expected = row.trackers;
    // Trackers are separate requests that may arrive in any order. Sorting removes the order but
    // keeps duplicates, so a tracker sent twice must be listed twice.
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    if (row.failOnMain) {
        // Every failure notice is checked, not just the first, and each must have come on the
        // expected side of the main queue.
        for (const auto& call : delegate_->calls())
            if (call.name == "fail") {
                EXPECT_EQ(call.onMain, *row.failOnMain);
            }
    }
    const auto lines = console_.lines();
    // Searches for whole lines, so "nil" needs a line of its own and is not met by a longer line
    // that contains it.
    for (const auto& line : row.lines) EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    // The ready time is the manual clock's when the creative came in.
    if (now.isObjetReady) {
        // A lower bound, because the scripts move the clock on by different amounts before the
        // last creative arrives.
        EXPECT_GE(NorviaState::storageManager()->getLastAppOpedAdSavedTime(), kStart);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, AppOpenSequence, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<SequenceRow>& info) {
                             // Row names become part of the test names, so they must be unique and
                             // made of letters and digits, without spaces.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace norvia
