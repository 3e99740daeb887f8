// Creatives of the ads: fetched off the main queue within one whole-request time-out, and decoded
// only when their header gives no more pixels than the ad can show at the screen's scale. Each
// creative is decoded on a thread of its own, so a creative that is slow to decode holds no other
// ad's creative. A GIF's still is counted in the shared GIF manager's budget from its decoding for as
// long as the image lives, shown as an animation or as a still. A creative that cannot be read or is
// refused prints one line, "Creative not shown: " + its URL + " (" + why + ")", and takes its ad's
// failure road.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIGeometry.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/URL.h"

namespace norvia {

// The pixels a creative shown in `points` may have: the points at the densest screen scale there is
// (3, or the main screen's own when it is denser), so a creative made for such a screen still shows on
// any, and a quarter more each way for one of a somewhat larger size. An empty size stands for the
// whole screen.
std::int64_t creativePixelLimit(platform::ui::Size points);

// The creative's image (PNG or JPEG; a GIF as an animated image keeping levelOfIntegrity of its
// frames, its still counted in the shared GIF manager's budget), decoded only when its header is
// within pixelLimit and, for a GIF, its canvas finds room in that budget. nullptr, with the line, when
// it is refused or not an image. Any thread.
std::shared_ptr<platform::ui::Image> decodeCreative(const std::string& bytes, std::int64_t pixelLimit,
                                                    const std::string& url, double levelOfIntegrity = 1.0);

// Fetches the creative (an http or https URL) on a session of the SDK's own, off the main queue;
// done runs once on that session's queue with the bytes of a 2xx reply, or with nothing (and the
// line) after an error, another status or the time-out.
void fetchCreative(const platform::URL& url, std::function<void(std::optional<std::string>)> done);

// decodeCreative on a thread of the creative's own; done runs once, on that thread, with the image
// or with nothing (the line printed). wanted, when given, is asked first: false spares the decoding
// (done then gets nothing, and no line is printed).
void decodeCreativeApart(std::string bytes, std::int64_t pixelLimit, std::string url, double levelOfIntegrity,
                         std::function<void(std::shared_ptr<platform::ui::Image>)> done,
                         std::function<bool()> wanted = nullptr);

// fetchCreative, then decodeCreativeApart; done runs once, with nothing on the session's queue when
// the bytes could not be read, else as decodeCreativeApart says.
void loadCreative(const platform::URL& url, std::int64_t pixelLimit, double levelOfIntegrity,
                  std::function<void(std::shared_ptr<platform::ui::Image>)> done,
                  std::function<bool()> wanted = nullptr);

// The GIF road of a banner or a native media view: the creative at the URL, loaded as loadCreative
// does (GIF or still data alike), is shown on the view through the shared GIF manager, looping forever,
// with its loader meanwhile. A later image or load on the view, or the view's removal from the manager,
// supersedes it. Main queue.
void showGifCreative(const std::shared_ptr<platform::ui::ImageView>& view, const platform::URL& url,
                     std::int64_t pixelLimit);

// The whole-request time-out of a creative's fetch, 60 s: a host that drips its bytes cannot hold
// a creative longer. A value that is not positive restores it. Tests shorten it.
double creativeRequestTimeout();
void setCreativeRequestTimeout(double seconds);

// Prints the line for a creative that is not shown.
void printCreativeNotShown(const std::string& url, const std::string& why);

// Runs on a creative's decoding thread, with its URL, just before it is decoded (nullptr: nothing).
// Tests hold a decoding here to show that it holds no other.
void setCreativeDecodeGateForTesting(std::function<void(const std::string& url)> gate);

}  // namespace norvia
