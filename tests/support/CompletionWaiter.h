// Collects what the SDK hands to a test's completions and notices when the SDK lets go of them.
//
// Each handle() given to the SDK (captured in the completion it calls) holds a token; when the
// last copy of every completion is gone, the waiter counts as dropped. A test waiting for a call
// the SDK will never make (it dropped the completion without calling it) therefore fails at once
// with "dropped", instead of running into the time-out:
//
//   test::CompletionWaiter<Outcome> waiter;
//   client.send(body, [h = waiter.handle()](auto reply, auto error) { h.record(Outcome{reply, error}); });
//   ASSERT_TRUE(waiter.wait(1));        // one call, or a failure naming the drop
//   ASSERT_TRUE(waiter.waitDropped());  // the SDK let go of it (nothing more can come)
//
// Calls may arrive on any thread. The time-outs are real time and only a safety net.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NorviaPlatform/Dispatch.h"

namespace norvia::test {

// Where a completion ran.
struct CallSite {
    bool mainThread = false;
    std::string queueLabel;  // empty when not on a dispatch queue
    std::thread::id thread;

    // On a callback queue: a dispatch queue that is not the main thread.
    bool onCallbackQueue() const { return !mainThread && !queueLabel.empty(); }
};

template <class Call>
class CompletionWaiter {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Call> calls;
        std::vector<CallSite> sites;
        std::size_t handedOut = 0;
        std::size_t live = 0;
    };

    struct Token {
        explicit Token(std::shared_ptr<State> s) : state(std::move(s)) {
            std::lock_guard<std::mutex> lk(state->m);
            ++state->handedOut;
            ++state->live;
        }
        ~Token() {
            std::lock_guard<std::mutex> lk(state->m);
            --state->live;
            state->cv.notify_all();
        }
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        std::shared_ptr<State> state;
    };

public:
    // What a completion captures: copy it freely; record() may run on any thread.
    class Handle {
    public:
        void record(Call call) const {
            CallSite site{platform::dispatch::isMainThread(), platform::dispatch::currentQueueLabel(),
                          std::this_thread::get_id()};
            auto& state = *token_->state;
            std::lock_guard<std::mutex> lk(state.m);
            state.calls.push_back(std::move(call));
            state.sites.push_back(std::move(site));
            state.cv.notify_all();
        }

    private:
        friend class CompletionWaiter;
        explicit Handle(std::shared_ptr<Token> token) : token_(std::move(token)) {}
        std::shared_ptr<Token> token_;
    };

    // A new handle for one completion handed to the SDK.
    Handle handle() const { return Handle(std::make_shared<Token>(state_)); }

    // Until n calls have arrived. Fails early when every completion handed out is gone with fewer.
    ::testing::AssertionResult wait(std::size_t n = 1, double seconds = 20.0) const {
        std::unique_lock<std::mutex> lk(state_->m);
        const bool settled = state_->cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] {
            return state_->calls.size() >= n || (state_->handedOut > 0 && state_->live == 0);
        });
        if (state_->calls.size() >= n) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << (settled ? "the completion was dropped after " : "timed out after ")
                                             << state_->calls.size() << " of " << n << " calls";
    }

    // As wait(), pumping the main queue meanwhile (for completions the SDK sends to the main queue).
    ::testing::AssertionResult waitPumpingMain(std::size_t n = 1, double seconds = 20.0) const {
        platform::dispatch::RunLoop::main().runUntil(
            [&] {
                std::lock_guard<std::mutex> lk(state_->m);
                return state_->calls.size() >= n || (state_->handedOut > 0 && state_->live == 0);
            },
            seconds);
        return wait(n, 0);
    }

    // Until the SDK has let go of every completion handed out, so no further call can come.
    ::testing::AssertionResult waitDropped(double seconds = 20.0) const {
        std::unique_lock<std::mutex> lk(state_->m);
        if (state_->cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return state_->live == 0; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the SDK still holds " << state_->live << " completion(s) after " << state_->calls.size() << " calls";
    }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lk(state_->m);
        return state_->calls;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lk(state_->m);
        return state_->calls.size();
    }
    std::vector<CallSite> sites() const {
        std::lock_guard<std::mutex> lk(state_->m);
        return state_->sites;
    }
    bool allOnCallbackQueues() const {
        for (const auto& site : sites())
            if (!site.onCallbackQueue()) return false;
        return true;
    }
    // Every completion handed out is gone.
    bool dropped() const {
        std::lock_guard<std::mutex> lk(state_->m);
        return state_->handedOut > 0 && state_->live == 0;
    }

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace norvia::test
