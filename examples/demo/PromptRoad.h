// The demo's permission road: the native request, then the prompt page that a key's remote
// configuration asks for, answered through the web view as the page would.
#pragma once

#include <functional>

namespace httplib {
class Server;
}

namespace demo {

class Backend;

// The configuration file of the API key "prompt-demo", which asks for the custom prompt. Registered
// before the back end's generic configuration route, so it takes that key's requests.
void registerPromptRoutes(httplib::Server& server, std::function<void()> count);

void runPromptRoad(const Backend& backend);

}  // namespace demo
