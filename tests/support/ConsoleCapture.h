// Captures what the platform console prints while it is alive.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NorviaPlatform/Console.h"

namespace norvia::test {

class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<std::string> lines() const;
    // Everything printed, each print followed by a newline, as standard output would show it.
    std::string text() const;
    bool contains(const std::string& needle) const;
    void clear();

private:
    // Shared with the installed sink: a print that picked the sink up on another thread may still
    // be writing when the capture is destroyed.
    struct State {
        std::mutex m;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_;
    platform::console::Sink previous_;
};

}  // namespace norvia::test
