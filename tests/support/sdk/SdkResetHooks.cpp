// Per-process state derived from the main bundle or the suite (the app's identifier, the SDK's
// process-wide state and its storage handle) is dropped whenever a test of a program that links the
// SDK switches app groups. Compiled into each such test program.
#include "TempAppGroup.h"
#include "core/NorviaState.h"
#include "core/Storage.h"

namespace {

[[maybe_unused]] const bool kResetHooks = [] {
    norvia::test::TempAppGroup::addResetHook([] {
        norvia::StorageManager::resetBundleIdForTesting();
        norvia::NorviaState::resetForTesting();
    });
    return true;
}();

}  // namespace
