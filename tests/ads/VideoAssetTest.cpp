// The sample video as the ad feed's server serves it: the asset's boxes come over the network, the
// item becomes ready with the file's own duration and a rewarded ad played to that end on the clock
// grants its reward. Broken replies leave the asset unplayable.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "NetworkQuiet.h"
#include "NorviaPlatform/Dispatch.h"
#include "VideoAdTestSupport.h"

using namespace norvia;
using namespace norvia::test;
namespace media = norvia::platform::media;

namespace {

// Loads the asset's values and waits (real time) for the completion.
bool load(const std::shared_ptr<media::Asset>& asset) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    asset->loadValuesAsynchronously([done] { *done = true; });
    return platform::dispatch::RunLoop::main().runUntil([&] { return done->load(); }, 10.0);
}

}  // namespace

TEST_F(VideoAdTest, TheServedSampleVideoPlaysToItsOwnEndAndRewards) {
    auto ad = show(VideoAdType::reward);
    auto asset = ad->asset();
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->url().absoluteString(), server().url(AdFeed::kSampleVideoPath));
    EXPECT_EQ(ad->playerItem()->automaticallyLoadedAssetKeys(),
              (std::vector<std::string>{"playable", "hasProtectedContent"}));
    EXPECT_FALSE(asset->isLoaded());
    ASSERT_TRUE(load(asset));
    EXPECT_TRUE(asset->isPlayable());
    EXPECT_DOUBLE_EQ(asset->duration(), AdFeed::kSampleVideoSeconds);
    ASSERT_TRUE(load(asset));  // loaded once: no second fetch
    ASSERT_EQ(server().requestCount(), 1u);
    EXPECT_EQ(server().requests()[0].path, AdFeed::kSampleVideoPath);

    ad->playerItem()->testBecomeReady();  // with the file's duration
    advance(2.0);
    EXPECT_NEAR(ad->progressView()->progress(), 2.0 / AdFeed::kSampleVideoSeconds, 0.05);
    EXPECT_EQ(delegate_->count("finished"), 0u);
    advance(0.6);
    EXPECT_TRUE(ad->reachedEnd());
    EXPECT_EQ(delegate_->calls(), (std::vector<std::string>{"started", "received", "finished", "reward:Yeeeey!=200"}));
    EXPECT_EQ(server().requestCount(), 1u);  // and no tracker
}

TEST_F(VideoAdTest, AServedFileThatIsNoVideoLeavesTheAssetUnplayable) {
    struct Case {
        const char* what;
        LoopbackReply reply;
    };
    const Case cases[] = {
        {"missing", LoopbackReply::empty(404)},
        {"not an MP4 file", LoopbackReply::text(200, "<html>sorry</html>", "text/html")},
        {"cut short", LoopbackReply::truncated(AdFeed::sampleVideo().substr(0, 10), 4096)},
        {"connection dropped", LoopbackReply::closeWithoutAnswer()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server().on("GET", "/video/broken.mp4", c.reply);
        auto asset = media::Asset::make(server().url("/video/broken.mp4"));
        ASSERT_TRUE(load(asset));
        EXPECT_TRUE(asset->isLoaded());
        EXPECT_FALSE(asset->isPlayable());
        EXPECT_TRUE(media::isIndefinite(asset->duration()));
    }
    // Bytes in memory read as the same file on disk would.
    const auto info = media::inspectMP4Bytes(AdFeed::sampleVideo());
    EXPECT_TRUE(info.isMP4);
    EXPECT_DOUBLE_EQ(info.duration, AdFeed::kSampleVideoSeconds);
}

// A loaded asset asked again answers at once from what it has, with or without a completion: it
// never fetches again.
TEST_F(VideoAdTest, ALoadedAssetAskedAgainFetchesNothing) {
    auto asset = media::Asset::make(server().url(AdFeed::kSampleVideoPath));
    ASSERT_TRUE(load(asset));
    ASSERT_TRUE(asset->isPlayable());
    const size_t requests = server().requests().size();
    asset->loadValuesAsynchronously(nullptr);
    ASSERT_TRUE(load(asset));
    ASSERT_TRUE(test::waitForNetworkQuiet());
    EXPECT_EQ(server().requests().size(), requests);
    EXPECT_TRUE(asset->isPlayable());
    EXPECT_DOUBLE_EQ(asset->duration(), AdFeed::kSampleVideoSeconds);
}
