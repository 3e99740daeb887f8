// The demo's banner road: a PNG banner (feed request, impression, creative, view tracker, a tap with
// its click tracker and landing page, close, reload) and a GIF banner whose frames change.
#pragma once

#include "Backend.h"

namespace demo {

void runBannerRoad(const Backend& backend);

}  // namespace demo
