// Letting go of an image on the main thread: its pixels, when large, are freed on another thread, so the
// main queue does not pay for giving their pages back; small ones, and any let go of elsewhere, are
// freed at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "Eventually.h"
#include "NorviaPlatform/UIImage.h"

using norvia::platform::ui::Color;
using norvia::platform::ui::Image;

TEST(PixelRelease, LargePixelsLetGoOfOnTheMainThreadAreFreedApartAndOthersAtOnce) {
    const std::uint64_t before = Image::pixelBuffersFreedApartForTesting();
    // Let go of elsewhere, or small: freed there and then.
    auto large = Image::solid(1024, 1024, Color::redColor());
    std::thread([image = std::move(large)]() mutable { image.reset(); }).join();
    Image::solid(64, 64, Color::redColor()).reset();
    EXPECT_EQ(Image::pixelBuffersFreedApartForTesting(), before);

    // A 2340 x 5064 creative (47 MB) and a frame of a full-screen GIF, let go of here, on the main thread.
    Image::solid(2340, 5064, Color::redColor()).reset();
    Image::solid(1170, 2532, Color::redColor()).reset();
    EXPECT_TRUE(norvia::test::eventually([&] { return Image::pixelBuffersFreedApartForTesting() == before + 2; }));
}
