// What the native ad loader and the native ad view share: the metadata they read trackers from.
#pragma once

#include "model/RecordsAds.h"

namespace norvia {

// The metadata of the ad's first item; nullptr when there is no ad, no item list, an empty one or a
// first item without metadata.
const Md* nativeAdMetadata(const TavoObject* ad);

// The first URL of a tracker list; absent for a missing or empty list.
std::optional<std::string> firstTracker(const std::optional<std::vector<std::string>>& trackers);

}  // namespace norvia
