// The banner's part of the demo back end: the ad feed for the demo's publisher, a PNG and a GIF
// creative, and the impression, view and click trackers.
#pragma once

#include <functional>
#include <string>

namespace httplib {
class Server;
}

namespace demo {

// The publisher id the demo app's Info.plist names ("NorviaVaaskTrackID").
inline constexpr const char* kBannerPublisher = "demo-publisher";
// The placement whose feed reply carries the GIF creative (any other gets the PNG).
inline constexpr const char* kGifPlacement = "Demo_Gif_Banner";

// Adds the routes; baseURL gives "http://127.0.0.1:PORT", counted() is called for every request.
void registerBannerRoutes(httplib::Server& server, std::function<std::string()> baseURL, std::function<void()> counted);

}  // namespace demo
