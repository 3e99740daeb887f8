// Threads of the platform: a hook that runs once in every thread the platform starts (serial queues,
// the global pool, the timer thread, operation queues, the transfer worker), for per-thread set-up
// such as an alternate signal stack.
#pragma once

#include "NorviaPlatform/Export.h"

namespace norvia::platform::threads {

using StartHook = void (*)();

// Installs the hook (nullptr removes it). A platform thread runs it when it starts; a thread that is
// already running runs it before its next task, so an idle thread runs it once it has work again.
// Each thread runs a given installation once: installing again (the same hook or another) runs it
// once more in every thread, so hooks should do nothing when their work is already done.
// The hook runs on the platform thread with no platform lock held; it must not block.
NORVIA_PLATFORM_API void setThreadStartHook(StartHook hook);

// Runs the installed hook on the calling thread unless this thread has run it since it was
// installed. Platform threads call it when they start and before each task; other code may call it
// to set up a thread of its own the same way.
NORVIA_PLATFORM_API void prepareCurrentThread();

}  // namespace norvia::platform::threads
