// The video ad road of the demo and the back end's route for its sample video.
#pragma once

#include <httplib.h>

#include "Backend.h"

namespace demo {

// Where the back end serves the sample video (the SDK's settings bundle names it).
inline constexpr const char* kSampleVideoPath = "/video/sample.mp4";

// The sample video: a short MP4 file.
void registerVideoRoutes(httplib::Server& server);
// Plays a full-screen video (then taps it: the store page) and a rewarded one (the reward, then the
// close button once it shows).
void runVideoRoad(const Backend& backend);

}  // namespace demo
