// The console: the platform's line printing. Every line goes to standard output, or to the sink a
// test installs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace norvia::platform::console {

using Sink = std::function<void(std::string_view line)>;

// Prints the text followed by one newline (the text itself may hold newlines).
void print(std::string_view text);

// Installs a sink that receives each printed text (without the final newline) instead of standard
// output; nullptr restores standard output. Returns the previous sink.
Sink setSink(Sink sink);

}  // namespace norvia::platform::console
