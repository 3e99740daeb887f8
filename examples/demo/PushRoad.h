// The demo's road through the notification service extension: the local back end's push routes
// and the road that builds notifications from pushes.
#pragma once

#include <functional>
#include <string>

namespace httplib {
class Server;
}

namespace demo {

class Backend;

// A carousel campaign and an image under /push/ on the back end. `base` gives the server's
// base URL, `count` counts a request.
void addPushRoutes(httplib::Server& server, std::function<std::string()> base, std::function<void()> count);

// Builds a standard push with buttons and an image, a carousel campaign and a push whose image is
// cannot be fetched (delivered by the extension's expiry), printing what each hands to the content handler.
void runPushRoad(const Backend& backend);

}  // namespace demo
