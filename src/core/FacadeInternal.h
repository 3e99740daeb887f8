// Facade state that only the SDK and its tests touch.
#pragma once

namespace norvia::facade {

// Returns the facade's per-process state to its load-time values: no configuration, not
// initialised, no delegate, the shared storage handle and the UTM dictionary reopened on next use,
// empty tables and names, the retry budget at 5. The screen-view hook stays installed.
void resetForTesting();

}  // namespace norvia::facade
