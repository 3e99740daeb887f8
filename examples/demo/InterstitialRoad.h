// The interstitial road of the demo and the back end's routes for it.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "Backend.h"

namespace demo {

// The placement of the demo's interstitial; the banner's feed route answers it with
// interstitialFeedReply.
inline constexpr const char* kInterstitialPlacement = "Demo_Interstitial";
std::string interstitialFeedReply(const std::string& base);
// The interstitial's creative and impression tracker.
void registerInterstitialRoutes(httplib::Server& server);
// Loads an interstitial, shows it, taps the ad (the landing page opens) and closes it.
void runInterstitialRoad(const Backend& backend);

}  // namespace demo
