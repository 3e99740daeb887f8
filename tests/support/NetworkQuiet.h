// Waiting for the process's network to go quiet: no transfer under way and nothing left on the main queue.
//
// A check that something did not happen (no tracker sent, no callback made) holds once every transfer that
// was under way has ended with its completion, and the work those completions handed to the main queue has
// run, and that work started no transfer of its own. A fixed wait would let the check pass when the thing was
// merely late.
#pragma once

#include <chrono>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/URLSession.h"

namespace norvia::test {

// Pumps the main queue until no transfer is in flight and the main queue runs empty. False when the network
// is still busy after timeoutSeconds of real time (a safety net, never the thing waited for).
inline bool waitForNetworkQuiet(double timeoutSeconds = 20.0) {
    using namespace platform;
    using steady = std::chrono::steady_clock;
    const auto deadline = steady::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        const double left = std::chrono::duration<double>(deadline - steady::now()).count();
        if (left <= 0) return false;
        if (!dispatch::RunLoop::main().runUntil([] { return URLSession::transfersInFlightForTesting() == 0; }, left))
            return false;
        if (dispatch::RunLoop::main().drain() == 0 && URLSession::transfersInFlightForTesting() == 0) return true;
    }
}

}  // namespace norvia::test
