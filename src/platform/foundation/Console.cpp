/*
 * Sends text to the installed sink or, when there is none, to standard output as one line; both
 * functions share one sink slot under a mutex.
 */
#include "NorviaPlatform/Console.h"

#include <cstdio>
#include <mutex>

#include "platform/foundation/ForkRule.h"

namespace norvia::platform::console {

namespace {
std::mutex& sinkMutex() {
    static std::mutex* m = [] {
        auto* made = new std::mutex();
        forking::renewInChild(made);
        return made;
    }();
    return *m;
}
Sink& sinkSlot() {
    static Sink* s = new Sink();
    return *s;
}
}  // namespace

void print(std::string_view text) {
    // Copied under the lock but run outside it, so a sink may itself call print or setSink without
    // deadlock.
    Sink sink;
    {
        std::lock_guard<std::mutex> lk(sinkMutex());
        sink = sinkSlot();
    }
    if (sink) {
        sink(text);
        return;
    }
    std::string line(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

Sink setSink(Sink sink) {
    std::lock_guard<std::mutex> lk(sinkMutex());
    Sink old = std::move(sinkSlot());
    sinkSlot() = std::move(sink);
    return old;
}

}  // namespace norvia::platform::console
