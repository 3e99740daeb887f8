// The demo's device-token road: a scripted token reaches the app, which registers it with the back
// end; then the badge counter, the reminder and an administrative push with a beacon list.
#pragma once

#include "Backend.h"

namespace demo {

void runTokenRoad(const Backend& backend);

}  // namespace demo
