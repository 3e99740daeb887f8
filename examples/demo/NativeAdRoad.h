// The native ad road of the demo and the back end's routes for it.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "Backend.h"

namespace demo {

// The ad feed with a native ad, its creative and its trackers; baseURL gives the server's address.
void registerNativeAdRoutes(httplib::Server& server, std::function<std::string()> baseURL);
// Loads a native ad, shows it in a native ad view, adds the view and taps its action view.
void runNativeAdRoad(const Backend& backend);

}  // namespace demo
