// Installs, for the life of a test scope, a manual clock that notes which threads read its uptime.
//
// A thread in a timed wait on a manual clock looks at the clock over and over. Once it has read the
// clock twice after the test moved it, it has seen the new time and gone on waiting: a check that the
// wait has not ended then needs no pause.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "NorviaPlatform/Dispatch.h"

namespace norvia::test {

class ClockReadsScope {
    class Watched final : public platform::dispatch::Clock {
    public:
        explicit Watched(double wallStart) : inner_(wallStart) {}
        double uptime() const override {
            note();
            return inner_.uptime();
        }
        double now() const override { return inner_.now(); }
        bool isManual() const override { return true; }
        void schedule(double delaySeconds, platform::dispatch::Block fire) const override {
            inner_.schedule(delaySeconds, std::move(fire));
        }
        std::size_t readsBy(std::thread::id thread) const {
            std::lock_guard<std::mutex> lk(m_);
            const auto found = reads_.find(thread);
            return found == reads_.end() ? 0 : found->second;
        }
        platform::dispatch::ManualClock& inner() { return inner_; }

    private:
        void note() const {
            std::lock_guard<std::mutex> lk(m_);
            ++reads_[std::this_thread::get_id()];
        }
        platform::dispatch::ManualClock inner_;
        mutable std::mutex m_;
        mutable std::map<std::thread::id, std::size_t> reads_;
    };

public:
    explicit ClockReadsScope(double wallStart = 1700000000.0)
        : previous_(platform::dispatch::currentClock()), clock_(std::make_shared<Watched>(wallStart)) {
        platform::dispatch::setClock(clock_);
    }
    ~ClockReadsScope() { platform::dispatch::setClock(std::const_pointer_cast<platform::dispatch::Clock>(previous_)); }
    ClockReadsScope(const ClockReadsScope&) = delete;
    ClockReadsScope& operator=(const ClockReadsScope&) = delete;

    void advance(double seconds) { clock_->inner().advance(seconds); }
    std::size_t readsBy(std::thread::id thread) const { return clock_->readsBy(thread); }
    // Until the thread has read the clock `more` times beyond `since` (real time bounds it only as a
    // safety net). A thread that ended reads no more: the wait then fails.
    bool waitForReads(std::thread::id thread, std::size_t since, std::size_t more = 2, double seconds = 10.0) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (readsBy(thread) < since + more) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    std::shared_ptr<const platform::dispatch::Clock> previous_;
    std::shared_ptr<Watched> clock_;
};

}  // namespace norvia::test
