// Waiting, in real time, for something another thread or process does: a bounded poll for an event
// that must come, never a pause before checking that something did not happen.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace norvia::test {

// Polls pred every couple of milliseconds until it holds (true) or `seconds` pass (false).
inline bool eventually(const std::function<bool()>& pred, double seconds = 30.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace norvia::test
