// Per-process state derived from the main bundle or the suite (the app's identifier, the facade's
// statics and its storage handle) is dropped whenever a test of this program switches app groups.
#include "NorviaVaask/Storage.h"
#include "TempAppGroup.h"
#include "core/FacadeInternal.h"

namespace {

[[maybe_unused]] const bool kResetHooks = [] {
    norvia::test::TempAppGroup::addResetHook([] {
        norvia::StorageManager::resetBundleIdForTesting();
        norvia::facade::resetForTesting();
    });
    return true;
}();

}  // namespace
