// Forking a test process that has threads of its own (a loopback server's accept loop, the timer
// thread, a queue). A child gets only the forking thread, and any lock another thread held at that
// moment stays held in the child for good: the sanitizers' allocators do not guard fork, so a thread
// caught inside malloc leaves the child hanging on its first allocation of that size.
#pragma once

#include <sys/types.h>

namespace norvia::test {

// Forks once every other thread of this process is asleep (blocked in a wait, a poll or a sleep),
// so none is inside the allocator or holding a lock it would leave behind. Threads that never fall
// asleep within timeoutSeconds do not stop the fork. Returns what fork() returns.
pid_t quietFork(double timeoutSeconds = 10.0);

}  // namespace norvia::test
