// A bound on a child process's memory, for showing that hostile input cannot make it take memory
// without limit: the address space is capped at what the process maps now plus a headroom, so any
// mapping beyond that fails (an allocation throws std::bad_alloc, or a sanitizer's allocator
// aborts). What the sanitizers reserved at start is part of "now", so the cap works under them too.
// Meant for death-test children ("threadsafe" style), which exit when their work is done.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace norvia::test {

inline bool capAddressSpace(std::size_t headroomBytes) {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    if (!(statm >> pages)) return false;
    const std::size_t limit = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + headroomBytes;
    const rlimit cap{limit, limit};
    return ::setrlimit(RLIMIT_AS, &cap) == 0;
}

}  // namespace norvia::test
