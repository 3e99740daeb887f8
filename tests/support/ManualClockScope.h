// Installs a manual clock for the life of a test scope.
#pragma once

#include <memory>

#include "NorviaPlatform/Dispatch.h"

namespace norvia::test {

class ManualClockScope {
public:
    explicit ManualClockScope(double wallStart = 1700000000.0)
        : clock_(std::make_shared<platform::dispatch::ManualClock>(wallStart)) {
        platform::dispatch::setClock(clock_);
    }
    ~ManualClockScope() { platform::dispatch::setClock(nullptr); }
    platform::dispatch::ManualClock& operator*() { return *clock_; }
    platform::dispatch::ManualClock* operator->() { return clock_.get(); }

private:
    std::shared_ptr<platform::dispatch::ManualClock> clock_;
};

}  // namespace norvia::test
