// The demo's beacon road: with push and beacons on, start-up starts the SDK's beacon monitor; the
// device then enters, leaves and is found inside the SDK's beacon regions (driven through the location
// manager's test drivers), and the app prints the notifications the SDK posted and shows them once
// they are due, then the throttle table that a ranging report leaves in the shared suite.
#pragma once

#include "Backend.h"

namespace demo {

void runBeaconRoad(const Backend& backend);

}  // namespace demo
