// Parts of a push message that reach the host inside NorviaReceivedObject: the action buttons
// and the click target with its conversion trackers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NorviaVaask/Export.h"

namespace norvia {

// One action button of a notification.
struct Action {
    std::string action;
    std::string title;
    std::optional<std::string> url;

    bool operator==(const Action&) const = default;
};

// The click target of a message and its conversion tracker URLs.
struct Conversion {
    std::string url;
    std::optional<std::vector<std::string>> t;

    bool operator==(const Conversion&) const = default;
};

}  // namespace norvia
