// The native ad loader against a real ad feed on 127.0.0.1: what it asks for, the order of delegate,
// impression tracker and completion, where each runs, and the feed's failure shapes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AdFeed.h"
#include "CompletionWaiter.h"
#include "LoopbackServer.h"
#include "NetworkQuiet.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/PlistValue.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaVaask/NativeAd.h"
#include "NorviaVaask/NorviaBuilder.h"
#include "TempAppGroup.h"
#include "core/NorviaState.h"
#include "model/AdFeedRecords.h"

namespace norvia {
namespace {

using platform::PlistDictionary;
using platform::PlistValue;
using test::CallSite;
using test::LoopbackReply;
using test::LoopbackServer;
using test::TempAppGroup;

using test::kFeedPath;

// ---- the ad feed ---------------------------------------------------------------------------------
// The program's one feed server (AdFeed.h); each test scripts its answer to the feed path.

LoopbackServer& feedServer() { return test::AdFeed::current()->server; }

// ---- what the loader reports ---------------------------------------------------------------------

enum class Event { failed, finished, completed };

struct Report {
    Event event;
    std::shared_ptr<const TavoObject> ad;
    std::optional<std::string> text;  // the failure's text, or the completion's error
    std::size_t trackerRequests = 0;  // impression requests the tracker server had already received
};

class RecordingDelegate : public NorviaAdLoaderDelegate {
public:
    RecordingDelegate(test::CompletionWaiter<Report>::Handle handle, const LoopbackServer& trackers)
        : handle_(std::move(handle)), trackers_(trackers) {}
    void adLoader(NorviaAdLoader&, const std::string& error) override {
        handle_.record(Report{Event::failed, nullptr, error, trackers_.requestCount()});
    }
    void adLoaderDidFinishLoading(NorviaAdLoader&, std::shared_ptr<const TavoObject> ad) override {
        // The impression goes out after this call: none may have been sent yet.
        handle_.record(Report{Event::finished, std::move(ad), std::nullopt, trackers_.requestCount()});
    }

private:
    test::CompletionWaiter<Report>::Handle handle_;
    const LoopbackServer& trackers_;
};

class NativeLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::AdFeed::current() && test::AdFeed::current()->installed) << "no test SDK bundle";
        feedServer().clearRequests();
        group_.setHostInfo({{"NorviaVaaskTrackID", PlistValue("pub-7")}});
        platform::ui::Screen::main().setBounds(platform::ui::Rect(0, 0, 375.9, 812.4));
        NorviaState::setConfig(NorviaBuilder("key").tavo().build());
    }
    void TearDown() override {
        platform::dispatch::RunLoop::main().drain();
        platform::ui::Screen::main().resetForTesting();
    }

    void feedAnswers(LoopbackReply reply) { feedServer().on("GET", kFeedPath, std::move(reply)); }

    // An ad whose impression trackers point at the test's tracker server.
    std::string adText(const std::string& md) const { return R"({"ts":"1","items":[{"w":1,"md":)" + md + "}]}"; }
    std::string trackers(const std::string& list) const { return R"("cpm_t":[)" + list + "]"; }
    std::string tracker(const std::string& path) const { return "\"" + trackerServer_.url(path) + "\""; }

    // A loader whose delegate reports to `delegateCalls` and whose completion reports to `completions`;
    // loads once. The completion's handle goes when the SDK lets go of the completion.
    std::shared_ptr<NorviaAdLoader> load(test::CompletionWaiter<Report>& delegateCalls,
                                         test::CompletionWaiter<Report>& completions,
                                         NativeAdSize size = NativeAdSize::fullScreen) {
        delegate_ = std::make_shared<RecordingDelegate>(delegateCalls.handle(), trackerServer_);
        auto loader = NorviaAdLoader::make(nullptr, size);
        loader->setDelegate(delegate_);
        loader->loadAd(
            [h = completions.handle(), this](std::shared_ptr<const TavoObject> ad, std::optional<std::string> error) {
                // Waiting here shows whether the impression was already on its way when the completion ran.
                if (expectImpression_) trackerServer_.waitForRequests(1, 5.0);
                h.record(Report{Event::completed, std::move(ad), std::move(error), trackerServer_.requestCount()});
            });
        return loader;
    }

    TempAppGroup group_;
    LoopbackServer trackerServer_;
    std::shared_ptr<RecordingDelegate> delegate_;
    bool expectImpression_ = false;
};

TEST_F(NativeLoaderTest, SuccessTellsTheDelegateThenSendsTheFirstImpressionThenCompletesOnMain) {
    trackerServer_.on("GET", "*", LoopbackReply::empty(204));
    feedAnswers(LoopbackReply::json(
        200, adText(R"({"l2":"sfx",)" + trackers(tracker("/imp?a=${l2}&b=${l2}") + "," + tracker("/second")) + "}")));
    expectImpression_ = true;
    test::CompletionWaiter<Report> delegateCalls, completions;
    auto loader = load(delegateCalls, completions, NativeAdSize::small);
    ASSERT_TRUE(completions.waitPumpingMain(1));

    ASSERT_EQ(delegateCalls.count(), 1u);
    const auto told = delegateCalls.calls()[0];
    const auto done = completions.calls()[0];
    EXPECT_EQ(told.event, Event::finished);
    EXPECT_EQ(told.trackerRequests, 0u);  // not yet sent when the delegate heard of the ad
    EXPECT_EQ(done.trackerRequests, 1u);  // already sent when the completion ran
    EXPECT_EQ(done.ad, told.ad);          // the same record
    EXPECT_FALSE(done.text);
    ASSERT_TRUE(done.ad && done.ad->items);
    EXPECT_EQ(done.ad->items->at(0).md->l2, "sfx");
    EXPECT_TRUE(delegateCalls.sites()[0].mainThread);
    EXPECT_TRUE(completions.sites()[0].mainThread);

    // Only the first impression URL, with every tag replaced.
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_LT(trackerServer_.requestCount(), 2u);
    ASSERT_EQ(trackerServer_.requestCount(), 1u);
    EXPECT_EQ(trackerServer_.requests()[0].target, "/imp?a=sfx&b=sfx");

    // A small ad asks for the whole screen, each side truncated.
    ASSERT_EQ(feedServer().requestCount(), 1u);
    const auto feed = feedServer().requests()[0];
    for (const char* key : {"sr", "sa", "awh", "ad"}) EXPECT_EQ(feed.queryValue(key), "375x812") << key;
    EXPECT_EQ(feed.queryValue("as"), "Mobile_Banner");
}

TEST_F(NativeLoaderTest, FeedShapes) {
    enum class Outcome { success, failure, silence };
    struct Case {
        const char* name;
        LoopbackReply reply;
        Outcome outcome;
    };
    const Case cases[] = {
        {"no items member", LoopbackReply::json(200, R"({"ts":"1"})"), Outcome::success},
        {"empty item list", LoopbackReply::json(200, R"({"items":[]})"), Outcome::success},
        {"item without md", LoopbackReply::json(200, R"({"items":[{"w":3}]})"), Outcome::success},
        {"no impression list", LoopbackReply::json(200, adText(R"({"l2":"s"})")), Outcome::success},
        {"empty impression list", LoopbackReply::json(200, adText(R"({"l2":"s","cpm_t":[]})")), Outcome::success},
        {"impression without l2", LoopbackReply::json(200, adText("{" + trackers(tracker("/imp")) + "}")),
         Outcome::success},
        {"not JSON", LoopbackReply::text(200, "<html>busy</html>"), Outcome::failure},
        {"wrong type", LoopbackReply::json(200, R"({"items":{"md":1}})"), Outcome::failure},
        {"connection dropped", LoopbackReply::closeWithoutAnswer(), Outcome::failure},
        {"404 with an ad", LoopbackReply::json(404, adText(R"({"l2":"s",)" + trackers(tracker("/imp")) + "}")),
         Outcome::silence},
        {"500", LoopbackReply::text(500, "oops"), Outcome::silence},
    };
    trackerServer_.on("GET", "*", LoopbackReply::empty(204));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feedServer().clearRequests();
        feedAnswers(c.reply);
        test::CompletionWaiter<Report> delegateCalls, completions;
        auto loader = load(delegateCalls, completions);
        if (c.outcome == Outcome::success) {
            ASSERT_TRUE(completions.waitPumpingMain(1));
            EXPECT_TRUE(completions.calls()[0].ad);
            ASSERT_EQ(delegateCalls.count(), 1u);
            EXPECT_EQ(delegateCalls.calls()[0].event, Event::finished);
        } else {
            // The completion is let go uncalled once the reply has been handled, after any delegate call.
            ASSERT_TRUE(completions.waitDropped());
            EXPECT_EQ(completions.count(), 0u);
            if (c.outcome == Outcome::failure) {
                ASSERT_EQ(delegateCalls.count(), 1u);
                EXPECT_EQ(delegateCalls.calls()[0].event, Event::failed);
                EXPECT_EQ(delegateCalls.calls()[0].text, "Error");
                EXPECT_TRUE(delegateCalls.sites()[0].onCallbackQueue());  // where the reply came in, not main
            } else {
                EXPECT_EQ(delegateCalls.count(), 0u);
            }
        }
        EXPECT_EQ(feedServer().requestCount(), 1u);
    }
    // None of these ads has a usable impression tracker, and the 404's is never read.
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_EQ(trackerServer_.requestCount(), 0u);
}

TEST_F(NativeLoaderTest, WithoutConfigurationOrAdSwitchNothingIsAsked) {
    struct Case {
        const char* name;
        std::shared_ptr<NorviaConfig> config;
    };
    const Case cases[] = {{"no configuration", nullptr}, {"ads off", NorviaBuilder("key").build()}};
    feedAnswers(LoopbackReply::json(200, R"({"items":[]})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NorviaState::setConfig(c.config);
        test::CompletionWaiter<Report> delegateCalls, completions;
        auto loader = load(delegateCalls, completions);
        EXPECT_TRUE(completions.dropped());  // let go before loadAd returned
        ASSERT_TRUE(test::waitForNetworkQuiet());
        EXPECT_EQ(delegateCalls.count() + completions.count(), 0u);
    }
    EXPECT_EQ(feedServer().requestCount(), 0u);
}

TEST_F(NativeLoaderTest, ReleasedLoaderOrDelegateHearsNothing) {
    trackerServer_.on("GET", "*", LoopbackReply::empty(204));
    const std::string ad = adText(R"({"l2":"s",)" + trackers(tracker("/imp")) + "}");
    for (const bool success : {true, false}) {
        SCOPED_TRACE(success ? "ad" : "failure");
        // The loader goes while the feed is still answering.
        feedAnswers((success ? LoopbackReply::json(200, ad) : LoopbackReply::text(200, "x")).after(0.3));
        test::CompletionWaiter<Report> delegateCalls, completions;
        auto loader = load(delegateCalls, completions);
        std::weak_ptr<NorviaAdLoader> weak = loader;
        loader.reset();
        EXPECT_TRUE(weak.expired());  // the request does not keep it
        ASSERT_TRUE(completions.waitDropped());
        ASSERT_TRUE(test::waitForNetworkQuiet());
        EXPECT_EQ(delegateCalls.count() + completions.count(), 0u);
    }
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_EQ(trackerServer_.requestCount(), 0u);

    // A delegate released before the reply is not called; the completion still is.
    feedAnswers(LoopbackReply::json(200, ad).after(0.2));
    test::CompletionWaiter<Report> delegateCalls, completions;
    auto loader = load(delegateCalls, completions);
    delegate_.reset();
    ASSERT_TRUE(completions.waitPumpingMain(1));
    EXPECT_EQ(delegateCalls.count(), 0u);
    EXPECT_TRUE(trackerServer_.waitForRequests(1));
}

}  // namespace
}  // namespace norvia
