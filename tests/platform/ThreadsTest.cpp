// The thread-start hook: every kind of thread the platform runs runs it once before its work, also a
// thread that was already running when the hook came.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/OperationQueue.h"
#include "NorviaPlatform/Threads.h"

namespace norvia::platform {
namespace {

using dispatch::Queue;

// How often the hook has run on the calling thread during the current test. The platform's
// threads outlive a test (the pool, the timer thread), so a count is kept with the test it belongs
// to and reads as 0 in any later one: the tests pass run repeatedly in one process too.
std::atomic<int> gTestEpoch{0};
struct HookRuns {
    int epoch = -1;
    int runs = 0;
};
thread_local HookRuns t_hook;
void countingHook() {
    const int epoch = gTestEpoch.load();
    if (t_hook.epoch != epoch) t_hook = {epoch, 0};
    ++t_hook.runs;
}
int hookRuns() { return t_hook.epoch == gTestEpoch.load() ? t_hook.runs : 0; }

// What the hook count of the thread that runs `task` is when the task runs (the task returns it).
using HookRunsSeenByATask = std::function<int()>;

int onOperationQueue() {
    struct Probe : Operation {
        std::promise<int> seen;
        void main() override { seen.set_value(hookRuns()); }
    };
    auto probe = std::make_shared<Probe>();
    auto seen = probe->seen.get_future();
    OperationQueue::make()->addOperation(probe);
    return seen.get();
}

int onTimerThread() {
    // The system clock fires its scheduled calls from the platform's timer thread.
    auto seen = std::make_shared<std::promise<int>>();
    auto result = seen->get_future();
    dispatch::SystemClock().schedule(0.0, [seen] { seen->set_value(hookRuns()); });
    return result.get();
}

int onSerialQueue(const std::shared_ptr<Queue>& queue) {
    int seen = -1;
    queue->sync([&] { seen = hookRuns(); });
    return seen;
}

class ThreadStartHook : public ::testing::Test {
protected:
    void SetUp() override { ++gTestEpoch; }
    void TearDown() override { threads::setThreadStartHook(nullptr); }
};

TEST_F(ThreadStartHook, RunsOnceInEachPlatformThreadBeforeItsWork) {
    // Threads that are running (and idle) before the hook comes.
    auto early = Queue::makeSerial("test.hook.early");
    onSerialQueue(early);
    Queue::global()->sync([] {});
    onTimerThread();
    ASSERT_EQ(onSerialQueue(early), 0);

    threads::setThreadStartHook(&countingHook);

    struct Case {
        const char* name;
        HookRunsSeenByATask task;
    };
    auto late = Queue::makeSerial("test.hook.late");
    const Case cases[] = {
        {"serial queue running before", [&] { return onSerialQueue(early); }},
        {"serial queue made after", [&] { return onSerialQueue(late); }},
        {"timer thread", onTimerThread},
        {"operation queue", onOperationQueue},
    };
    for (const Case& c : cases) {
        // Once, and only once: the second task on the same thread sees the same count.
        EXPECT_EQ(c.task(), 1) << c.name;
        EXPECT_EQ(c.task(), 1) << c.name;
    }

    // Every thread of the pool, each of which ran blocks before the hook came.
    std::mutex m;
    std::vector<int> seen;
    dispatch::Semaphore done;
    constexpr int kBlocks = 64;
    for (int k = 0; k < kBlocks; ++k)
        Queue::global()->async([&] {
            {
                std::lock_guard<std::mutex> lock(m);
                seen.push_back(hookRuns());
            }
            done.signal();
        });
    for (int k = 0; k < kBlocks; ++k) done.wait();
    EXPECT_EQ(seen, std::vector<int>(kBlocks, 1));
}

TEST_F(ThreadStartHook, InstallingAgainRunsItAgainAndRemovingItStopsIt) {
    auto queue = Queue::makeSerial("test.hook.again");
    threads::setThreadStartHook(&countingHook);
    EXPECT_EQ(onSerialQueue(queue), 1);
    threads::setThreadStartHook(&countingHook);
    EXPECT_EQ(onSerialQueue(queue), 2);
    threads::setThreadStartHook(nullptr);
    EXPECT_EQ(onSerialQueue(queue), 2);
    EXPECT_EQ(onSerialQueue(Queue::makeSerial("test.hook.none")), 0);
}

TEST_F(ThreadStartHook, OtherThreadsRunItWhenTheyAskForIt) {
    threads::setThreadStartHook(&countingHook);
    int seen = -1;
    std::thread([&] {
        const int before = hookRuns();
        threads::prepareCurrentThread();
        threads::prepareCurrentThread();
        seen = before * 10 + hookRuns();
    }).join();
    EXPECT_EQ(seen, 1);  // none before asking, then once
}

}  // namespace
}  // namespace norvia::platform
