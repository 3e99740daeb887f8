#include "NorviaPlatform/Threads.h"

#include <atomic>
#include <cstdint>

namespace norvia::platform::threads {
namespace {

// Bumped by every installation; a thread runs the hook when its own count lags behind. The hook and
// its generation are published together under one atomic generation: the hook is stored first, and
// a reader that sees the new generation (acquire) also sees its hook.
std::atomic<StartHook> gHook{nullptr};
std::atomic<uint64_t> gGeneration{0};
thread_local uint64_t tSeenGeneration = 0;

}  // namespace

void setThreadStartHook(StartHook hook) {
    gHook.store(hook, std::memory_order_relaxed);
    gGeneration.fetch_add(1, std::memory_order_release);
}

void prepareCurrentThread() {
    const uint64_t generation = gGeneration.load(std::memory_order_acquire);
    if (generation == tSeenGeneration) return;
    tSeenGeneration = generation;
    if (const StartHook hook = gHook.load(std::memory_order_relaxed)) hook();
}

}  // namespace norvia::platform::threads
