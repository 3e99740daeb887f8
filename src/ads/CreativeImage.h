// Creatives of the ads: fetched off the main queue within one whole-request time-out, and decoded
// only when their header gives no more pixels than the ad can show at the screen's scale. A
// creative that cannot be read or is refused prints one line, "Creative not shown: " + its URL +
// " (" + why + ")", and takes its ad's failure road.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/UIGeometry.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/URL.h"

namespace norvia {

// The pixels a creative shown in `points` may have: the points at the main screen's scale, twice
// over each way (a creative made for a denser screen, or of a somewhat larger size, still shows).
// An empty size stands for the whole screen.
std::int64_t creativePixelLimit(platform::ui::Size points);

// The creative's image (PNG or JPEG; a GIF as an animated image keeping levelOfIntegrity of its
// frames), decoded only when its header is within pixelLimit. nullptr, with the line, when it is
// over the limit or not an image. Any thread.
std::shared_ptr<platform::ui::Image> decodeCreative(const std::string& bytes, std::int64_t pixelLimit,
                                                    const std::string& url, double levelOfIntegrity = 1.0);

// Fetches the creative (an http or https URL) on a session of the SDK's own, off the main queue;
// done runs once on that session's queue with the bytes of a 2xx reply, or with nothing (and the
// line) after an error, another status or the time-out.
void fetchCreative(const platform::URL& url, std::function<void(std::optional<std::string>)> done);

// The whole-request time-out of a creative's fetch, 60 s: a host that drips its bytes cannot hold
// a creative longer. A value that is not positive restores it. Tests shorten it.
double creativeRequestTimeout();
void setCreativeRequestTimeout(double seconds);

// Prints the line for a creative that is not shown.
void printCreativeNotShown(const std::string& url, const std::string& why);

}  // namespace norvia
