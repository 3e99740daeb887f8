// What the ads share about the feed: the first item's metadata and a tracker list's first URL, a
// feed failure as the host's delegate receives it, how an optional text prints, and the screen's
// sides as the feed is asked for them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NorviaPlatform/URLSession.h"
#include "core/NorviaRequest.h"
#include "model/RecordsAds.h"

namespace norvia {

// The metadata of the ad's first item; nullptr when there is no ad, no item list, an empty one or a
// first item without metadata.
const Md* firstMd(const TavoObject* ad);

// The first URL of a tracker list; absent for a missing or empty list.
std::optional<std::string> firstTracker(const std::optional<std::vector<std::string>>& trackers);

// The feed's failure as the host's delegate receives it: the transport error, or the decoder's text
// as a Cocoa "data corrupted" error (as a JSON decoder's failure bridges to one).
platform::URLError hostError(const AdRequestError& error);

// How the platform prints an optional text: "nil", or the text wrapped in "Optional(...)".
std::string optionalText(const std::optional<std::string>& text);

// A side in whole points, truncated toward zero. The screen is the host's to set: a value that is
// not a number, or one beyond what the feed's sizes can carry, counts as 0 rather than overflowing.
int wholePoints(double side);

}  // namespace norvia
