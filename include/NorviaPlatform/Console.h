// The console: the platform's line printing, which the SDK's diagnostics and set-up messages go
// through. Every line goes to standard output, or to the sink the host installs: a host routes the
// lines into its own log with a sink, silences them with a sink that drops them, and goes back to
// standard output with setSink(nullptr).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "NorviaPlatform/Export.h"

namespace norvia::platform::console {

using Sink = std::function<void(std::string_view line)>;

// Prints the text followed by one newline (the text itself may hold newlines).
NORVIA_PLATFORM_API void print(std::string_view text);

// Installs a sink that receives each printed text (without the final newline) instead of standard
// output; nullptr restores standard output. Returns the previous sink. The sink runs on the thread
// that printed (any thread, often several at once), without a lock held, so it must be thread-safe;
// it may itself print to standard output, but not through print().
NORVIA_PLATFORM_API Sink setSink(Sink sink);

}  // namespace norvia::platform::console
