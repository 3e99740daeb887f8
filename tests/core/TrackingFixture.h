// Shared set-up of the tracking tests: a private app group with a host bundle, a manual clock, a
// fixed device, locale and time zone, and helpers to store session values and to collect the
// completions of network calls (which run on URL session queues). The environment guard, the
// console line counters and the completion waiter are the shared ones of tests/support.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CompletionWaiter.h"
#include "ConsoleCapture.h"
#include "ConsoleLines.h"
#include "EnvScope.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/URLSession.h"
#include "TempAppGroup.h"
#include "core/NorviaState.h"
#include "core/Storage.h"

namespace norvia::test {

// What a network completion received.
struct Outcome {
    int status = 0;  // 0 without a reply
    std::optional<platform::URLError> error;
};

// Collects the outcomes of the network client's completions (reply, error) from any thread; a
// completion the client drops without calling ends a wait at once.
class Outcomes : public CompletionWaiter<Outcome> {
public:
    // A completion for any of the client's calls of that shape.
    auto completion() const {
        return [h = handle()](const std::shared_ptr<platform::HTTPURLResponse>& reply,
                              const std::optional<platform::URLError>& error) {
            h.record(Outcome{reply ? reply->statusCode() : 0, error});
        };
    }
    std::vector<Outcome> all() const { return calls(); }
};

class TrackingFixture : public ::testing::Test {
protected:
    static constexpr double kNow = 1700000000.75;  // ts_current 1700000000

    TrackingFixture() {
        platform::ui::Screen::main().resetForTesting();
        platform::ui::Device::current().resetForTesting();
        group_.setHostInfo({{"CFBundleShortVersionString", platform::PlistValue("3.1")}});
        NorviaState::resetForTesting();
    }
    ~TrackingFixture() override {
        NorviaState::resetForTesting();
        platform::ui::Screen::main().resetForTesting();
    }

    static StorageManager storage() { return StorageManager(); }

    // The four session values and the first-start time, as a start-up stores them.
    static void storeSession(std::int64_t ns = 3, std::int64_t scn = 2) {
        auto s = storage();
        s.set(ns, StorageKey::nv_session_num);
        s.set("1700000000", StorageKey::nv_session_id);
        s.set(scn, StorageKey::nv_visitedPCount);
        s.set("1690000000.0123456789", StorageKey::nv_uniq_session_id);
        s.set("1690000000", StorageKey::nv_uniq_session_first_time);
    }

    // The version of the SDK's own bundle, as the records carry it.
    static std::string sdkVersion() {
        auto bundle = NorviaState::bundle();
        return bundle ? bundle->stringForInfoKey("CFBundleShortVersionString").value_or("") : "";
    }

    ManualClockScope clock_{kNow};
    TempAppGroup group_{"com.example.host"};
    EnvScope model_{"SIMULATOR_MODEL_IDENTIFIER", "iPhone14,5"};  // "iPhone 13"
    EnvScope lcAll_{"LC_ALL", nullptr};
    EnvScope lcMessages_{"LC_MESSAGES", nullptr};
    EnvScope lang_{"LANG", "de_DE.UTF-8"};
    EnvScope tz_{"TZ", "IST-5:30"};  // 5 h 30 min east of GMT
};

}  // namespace norvia::test
