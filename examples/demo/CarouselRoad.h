// The demo's road through the notification content extension: a carousel campaign is built by the
// service extension and shown, paged and tapped in the content extension, each a process of its own.
#pragma once

#include <functional>
#include <string>

namespace httplib {
class Server;
}

namespace demo {

class Backend;

// The carousel's campaign, images, arrows, trackers and landing page under /carousel/ on the back
// end. `base` gives the server's base URL, `count` counts a request.
void addCarouselRoutes(httplib::Server& server, std::function<std::string()> base, std::function<void()> count);
// Builds the campaign push in the service extension, then shows it in the content extension, pages
// right and left and takes the conversion tap, printing what the carousel showed and what the back
// end received.
void runCarouselRoad(const Backend& backend);

}  // namespace demo
