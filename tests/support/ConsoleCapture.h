// Captures what the platform console prints while it is alive.
#pragma once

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
    mutable std::mutex m_;
    std::vector<std::string> lines_;
    platform::console::Sink previous_;
};

}  // namespace norvia::test
