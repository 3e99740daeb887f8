// Shared set-up of the tracking tests: a private app group with a host bundle, a manual clock, a
// fixed device, locale and time zone, and helpers to store session values and to collect the
// completions of network calls (which run on URL session queues).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/Bundle.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIDevice.h"
#include "NorviaPlatform/URLSession.h"
#include "NorviaVaask/NorviaVaaskFacade.h"
#include "TempAppGroup.h"
#include "core/NorviaState.h"
#include "core/Storage.h"

namespace norvia::test {

// Sets (or, with nullptr, unsets) an environment variable for the life of the object.
class EnvScope {
public:
    EnvScope(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvScope() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// What a network completion received.
struct Outcome {
    int status = 0;  // 0 without a reply
    std::optional<platform::URLError> error;
};

// Collects outcomes from any thread; wait() blocks (real time) until n have arrived.
class Outcomes {
public:
    void add(const std::shared_ptr<platform::HTTPURLResponse>& reply, const std::optional<platform::URLError>& error) {
        std::lock_guard<std::mutex> lk(m_);
        outcomes_.push_back(Outcome{reply ? reply->statusCode() : 0, error});
        cv_.notify_all();
    }
    bool wait(std::size_t n, double seconds = 10.0) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return outcomes_.size() >= n; });
    }
    std::vector<Outcome> all() const {
        std::lock_guard<std::mutex> lk(m_);
        return outcomes_;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lk(m_);
        return outcomes_.size();
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Outcome> outcomes_;
};

// How often the line was printed.
inline std::size_t countLines(const ConsoleCapture& console, const std::string& line) {
    std::size_t n = 0;
    for (const auto& l : console.lines()) n += (l == line);
    return n;
}

// Waits (real time, pumping the main queue) until the line has been printed n times; handlers
// that print after calling their completion are done once their line is there.
inline bool waitForLines(const ConsoleCapture& console, const std::string& line, std::size_t n = 1) {
    return platform::dispatch::RunLoop::main().runUntil([&] { return countLines(console, line) >= n; }, 10.0);
}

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
