// The completion a host passes to the custom tracking send.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "NorviaPlatform/URLSession.h"

namespace norvia {

// HTTP status (absent without a reply), "Success" or "Failed" (or "" for the final report of a
// retry series), and the transport error.
using TrackCompletion = std::function<void(std::optional<int> code, std::optional<std::string> message,
                                           std::optional<platform::URLError> error)>;

}  // namespace norvia
