// The app-open ad road of the demo and the back end's routes for it.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "Backend.h"

namespace demo {

// The placement the demo's app-open ad loads (the banner's feed route answers it with appOpenFeedReply).
inline constexpr const char* kAppOpenPlacement = "Demo_App_Open";
// The feed's reply for that placement; each reply names the next creative of a short rotation.
std::string appOpenFeedReply(const std::string& base);
// The creatives and trackers of the app-open ad.
void registerAppOpenRoutes(httplib::Server& server);
// Preloads the app-open ad, shows it, taps the ad, taps Continue and lets the next ad load.
void runAppOpenRoad(const Backend& backend);

}  // namespace demo
