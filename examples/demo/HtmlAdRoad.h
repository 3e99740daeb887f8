// The HTML ad road of the demo.
#pragma once

#include "Backend.h"

namespace demo {

// Shows the HTML ad, then taps its page: the store page opens in the in-app browser.
void runHtmlAdRoad(const Backend& backend);

}  // namespace demo
