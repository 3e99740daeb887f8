// Per-process state derived from the main bundle or the suite (the app's identifier, the state
// holders of the SDK's layers and the storage handle) is dropped whenever a test of a program that
// links the SDK switches app groups: one reset per layer's holder, for the layers the program links
// (NORVIA_TEST_RESET_PUSH names the push layer; the core is always linked). Compiled into each such
// test program.
#include "TempAppGroup.h"
#include "core/NorviaState.h"
#include "core/Storage.h"
#if NORVIA_TEST_RESET_PUSH
#include "push/PushState.h"
#endif

namespace {

[[maybe_unused]] const bool kResetHooks = [] {
    norvia::test::TempAppGroup::addResetHook([] {
    // From the top layer down: a holder above may keep objects that use the ones below.
#if NORVIA_TEST_RESET_PUSH
        norvia::PushState::resetForTesting();
#endif
        norvia::StorageManager::resetBundleIdForTesting();
        norvia::NorviaState::resetForTesting();
    });
    return true;
}();

}  // namespace
