// Counting and waiting for console lines. Lines printed on different threads (a reply's handler on
// a URL session queue, the caller's own prints) have no order between them, so tests ask whether
// and how often a line was printed, not where.
#pragma once

#include <cstddef>
#include <string>

#include "ConsoleCapture.h"
#include "NorviaPlatform/Dispatch.h"

namespace norvia::test {

// How often exactly this line was printed.
inline std::size_t countLines(const ConsoleCapture& console, const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : console.lines()) n += (l == line);
    return n;
}

// How many printed lines start with the prefix.
inline std::size_t countLinesStartingWith(const ConsoleCapture& console, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : console.lines()) n += (l.rfind(prefix, 0) == 0);
    return n;
}

// Waits (real time, pumping the main queue) until the line has been printed n times; handlers that
// print after calling their completion are done once their line is there.
inline bool waitForLines(const ConsoleCapture& console, const std::string& line, std::size_t n = 1,
                         double seconds = 20.0) {
    return platform::dispatch::RunLoop::main().runUntil([&] { return countLines(console, line) >= n; }, seconds);
}

// Waits (as above) until n lines starting with the prefix have been printed.
inline bool waitForLinesStartingWith(const ConsoleCapture& console, const std::string& prefix, std::size_t n = 1,
                                     double seconds = 20.0) {
    return platform::dispatch::RunLoop::main().runUntil([&] { return countLinesStartingWith(console, prefix) >= n; },
                                                        seconds);
}

}  // namespace norvia::test
