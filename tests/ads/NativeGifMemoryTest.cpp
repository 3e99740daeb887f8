// Native ad views playing full-screen GIFs through the shared GIF manager: the memory one of them holds
// goes to the one waiting when the host lets go of its ad view.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CreativeFixtures.h"
#include "LoopbackServer.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIApplication.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaVaask/NativeAd.h"
#include "TempAppGroup.h"

namespace norvia {
namespace {

namespace ui = platform::ui;
using platform::dispatch::RunLoop;
using test::LoopbackReply;
using test::LoopbackServer;
using test::ManualClockScope;
using test::TempAppGroup;

class NativeGifMemoryTest : public ::testing::Test {
protected:
    void SetUp() override { ui::Application::shared().resetForTesting(); }
    void TearDown() override {
        RunLoop::main().drain();
        ui::Application::shared().resetForTesting();
    }

    TempAppGroup group_;
    LoopbackServer server_;
};

TEST_F(NativeGifMemoryTest, AWaitingGifStartsWhenTheAdViewHoldingTheMemoryGoesAway) {
    ManualClockScope clock;
    const std::string gif = test::gifWithScreen(1170, 2532);
    server_.on("GET", "/first.gif", LoopbackReply::text(200, gif, "image/gif"));
    server_.on("GET", "/second.gif", LoopbackReply::text(200, gif, "image/gif"));
    auto manager = ui::GifManager::shared();

    auto first = NativeAdView::make();
    first->setMediaFrom(server_.url("/first.gif"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return manager->isAnimating(*first->adImage()); }, 10.0));
    auto second = NativeAdView::make();
    auto media = second->adImage();
    second->setMediaFrom(server_.url("/second.gif"));
    // The budget has room for one full-screen GIF playing: the second shows its first frame and waits.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return media->image() != nullptr; }, 10.0));
    EXPECT_TRUE(manager->isWaitingForMemory(*media));
    EXPECT_LE(manager->heldBytes(), manager->memoryLimit());

    std::weak_ptr<ui::ImageView> firstMedia = first->adImage();
    first.reset();
    ASSERT_TRUE(firstMedia.expired());
    // The next display ticks let the second play: it moves past its first frame.
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] {
            clock->advance(0.1);
            return manager->currentFrameIndex(*media) == 1u;
        },
        10.0));
    EXPECT_TRUE(manager->isAnimating(*media));
    EXPECT_TRUE(manager->isTicking());
    EXPECT_LE(manager->peakBytes(), manager->memoryLimit());
    manager->deleteImageView(*media);
    // A frame composited ahead when the view went gives its canvas back once it is done.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return manager->decodesInFlight() == 0; }, 10.0));
    EXPECT_EQ(manager->heldBytes(), 0u);
}

}  // namespace
}  // namespace norvia
