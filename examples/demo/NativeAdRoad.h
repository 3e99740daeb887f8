// The native ad road of the demo and the back end's routes for it.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "Backend.h"

namespace demo {

// The ad feed with a native ad, its creative and its trackers; baseURL gives the server's address.
// The ad feed's reply for the native ad's placement ("Mobile_Banner"); the banner's feed route
// answers with it for that placement.
std::string nativeAdFeedReply(const std::string& base);
void registerNativeAdRoutes(httplib::Server& server, std::function<std::string()> baseURL);
// Loads a native ad, shows it in a native ad view, adds the view and taps its action view.
void runNativeAdRoad(const Backend& backend);

}  // namespace demo
