#include "QuietFork.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace norvia::test {

namespace {

// The scheduler state of one thread of this process ('R' running, 'S' asleep, 'D' in I/O, ...).
char threadState(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    const auto close = s.rfind(')');  // the thread's name may itself hold ") "
    return close == std::string::npos || close + 2 >= s.size() ? '?' : s[close + 2];
}

bool othersAsleep() {
    const std::string self = std::to_string(::syscall(SYS_gettid));
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return true;
    bool asleep = true;
    while (const dirent* e = ::readdir(d)) {
        const std::string tid = e->d_name;
        if (tid[0] == '.' || tid == self) continue;
        const char state = threadState(tid);
        // A thread that ended meanwhile has no state to read.
        if (state != 'S' && state != '?') asleep = false;
    }
    ::closedir(d);
    return asleep;
}

}  // namespace

pid_t quietFork(double timeoutSeconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // Two readings a little apart: a thread only passing through a sleep is seen running on the next.
    int quietReadings = 0;
    while (quietReadings < 2) {
        if (clock::now() >= deadline) {
            std::fprintf(stderr, "quietFork: threads still running after %.0f s; forking anyway\n", timeoutSeconds);
            break;
        }
        quietReadings = othersAsleep() ? quietReadings + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ::fork();
}

}  // namespace norvia::test
