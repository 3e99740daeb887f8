// The demo's road through taps on delivered notifications: the user taps a button of a rich
// notification and the body of a campaign notification; the platform's response driver hands each
// response to the app's centre delegate, which forwards it to the SDK.
#pragma once

#include "Backend.h"

namespace demo {

void runTapRoad(const Backend& backend);

}  // namespace demo
