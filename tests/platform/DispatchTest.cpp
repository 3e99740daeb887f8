/*
 * Exercises the serial and main queues, delayed blocks, the semaphore, the repeating timer and
 * console printing. Blocks sent to the main queue run only while the test thread pumps
 * RunLoop::main() with drain() or runUntil(), so results are read after a pump. Tests of time move
 * a clock by hand, except one that sleeps on the system clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ClockReadsScope.h"
#include "ConsoleCapture.h"
#include "ManualClockScope.h"
#include "NorviaPlatform/Dispatch.h"

using namespace norvia::platform::dispatch;

TEST(Dispatch, SerialQueueRunsBlocksInOrderOnOneThread) {
    auto q = Queue::makeSerial("test.serial");
    std::vector<int> order;
    std::mutex m;
    std::set<std::thread::id> threads;
    // The index is captured by value because a block may run after the loop has moved on.
    for (int i = 0; i < 100; ++i)
        q->async([&, i] {
            std::lock_guard<std::mutex> lk(m);
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    // On a serial queue this empty block waits its turn behind the 100 others, so all have
    // finished once sync returns.
    q->sync([] {});
    std::lock_guard<std::mutex> lk(m);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads.size(), 1u);
}

TEST(Dispatch, SyncFromTheQueueItselfRunsInline) {
    auto q = Queue::makeSerial("test.reentrant");
    bool ran = false;
    // Waiting for a later turn here would deadlock: the outer block occupies the queue's only
    // turn.
    q->sync([&] { q->sync([&] { ran = q->isCurrent(); }); });
    EXPECT_TRUE(ran);
}

TEST(Dispatch, MainQueueRunsOnlyWhenPumped) {
    std::atomic<bool> ran{false};
    std::atomic<bool> onMain{false};
    Queue::global()->async([&] {
        Queue::main()->async([&] {
            onMain = isMainThread() && Queue::main()->isCurrent();
            ran = true;
        });
    });
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return ran.load(); }, 5));
    EXPECT_TRUE(onMain);
}

TEST(Dispatch, AsyncAfterFollowsTheManualClock) {
    norvia::test::ManualClockScope clock;
    std::atomic<int> fired{0};
    // Each block sets its own bit, so fired tells which ones ran: 1 is the first alone, 3 is both.
    Queue::main()->asyncAfter(0.5, [&] { fired |= 1; });
    Queue::main()->asyncAfter(4 * 3600.0, [&] { fired |= 2; });
    RunLoop::main().drain();
    EXPECT_EQ(fired, 0);
    clock->advance(0.49);
    RunLoop::main().drain();
    EXPECT_EQ(fired, 0);
    clock->advance(0.01);
    RunLoop::main().drain();
    EXPECT_EQ(fired, 1);
    clock->advance(4 * 3600.0);
    RunLoop::main().drain();
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST(Dispatch, AsyncAfterOnTheSystemClock) {
    auto q = Queue::makeSerial("test.after");
    Semaphore done;
    auto start = std::chrono::steady_clock::now();
    q->asyncAfter(0.05, [&] { done.signal(); });
    EXPECT_TRUE(done.wait(5.0));
    // The bound sits 5 ms under the requested 50 ms to leave slack for timing differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST(Dispatch, SemaphoreTimedWaitTimesOutOnTheManualClock) {
    norvia::test::ClockReadsScope clock;
    Semaphore sem;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = sem.wait(5.0) ? 1 : 0; });
    // Its first read takes the deadline and each later one looks again: after a third it has looked at
    // the unmoved clock and gone on waiting.
    EXPECT_TRUE(clock.waitForReads(waiter.get_id(), 0, 3));
    EXPECT_EQ(result, -1);
    clock.advance(5.0);
    waiter.join();
    EXPECT_EQ(result, 0);

    // The count is raised before the wait, so even a zero timeout succeeds.
    sem.signal();
    EXPECT_TRUE(sem.wait(0.0));
}

TEST(Dispatch, RepeatingTimerFiresEachIntervalUntilInvalidated) {
    norvia::test::ManualClockScope clock;
    int ticks = 0;
    auto t = Timer::scheduledRepeating(0.1, Queue::main(), [&](Timer&) { ++ticks; });
    // Ten advances precede a single drain, so ten firings must queue up without being merged.
    for (int i = 0; i < 10; ++i) clock->advance(0.1);
    RunLoop::main().drain();
    EXPECT_EQ(ticks, 10);
    t->invalidate();
    clock->advance(1.0);
    RunLoop::main().drain();
    EXPECT_EQ(ticks, 10);
}

TEST(Console, PrintGoesToTheInstalledSink) {
    norvia::test::ConsoleCapture cap;
    norvia::platform::console::print("hello");
    norvia::platform::console::print("a\nb");
    EXPECT_EQ(cap.text(), "hello\na\nb\n");
}
