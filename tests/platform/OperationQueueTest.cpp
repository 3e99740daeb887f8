// Operation queues: concurrent operations on the queue's own threads, up to a limit, a queue that
// lives while its work runs, and waits for the work to end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Eventually.h"
#include "NorviaPlatform/OperationQueue.h"

namespace norvia::platform {
namespace {

// Operations that wait at a gate the test opens, counting how many run at once.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int running = 0;
    int peak = 0;
    int finished = 0;

    void openIt() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    // Waits (real time, bounded) until the predicate holds.
    template <typename Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return pred(*this); });
    }
};

struct GatedOperation : Operation {
    explicit GatedOperation(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    void main() override {
        std::unique_lock<std::mutex> lock(gate->m);
        ++gate->running;
        gate->peak = std::max(gate->peak, gate->running);
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->open; });
        --gate->running;
        ++gate->finished;
        gate->cv.notify_all();
    }
    std::shared_ptr<Gate> gate;
};

TEST(OperationQueue, RunsEveryOperationAtMostTheLimitAtATime) {
    struct Case {
        size_t limit;
        int operations;
        int expectedPeak;
    };
    for (const Case& c : {Case{3, 10, 3}, Case{1, 4, 1}, Case{0, 3, 1}, Case{8, 2, 2}}) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        auto gate = std::make_shared<Gate>();
        auto queue = OperationQueue::make(c.limit);
        for (int k = 0; k < c.operations; ++k) queue->addOperation(std::make_shared<GatedOperation>(gate));
        queue->addOperation(nullptr);  // ignored
        ASSERT_TRUE(gate->waitFor([&](Gate& g) { return g.running == c.expectedPeak; }));
        EXPECT_EQ(queue->operationCount(), static_cast<size_t>(c.operations));
        EXPECT_FALSE(queue->waitUntilAllOperationsAreFinished(0.05));  // held at the gate

        gate->openIt();
        queue->waitUntilAllOperationsAreFinished();
        EXPECT_EQ(queue->operationCount(), 0u);
        std::lock_guard<std::mutex> lock(gate->m);
        EXPECT_EQ(gate->finished, c.operations);
        EXPECT_EQ(gate->peak, c.expectedPeak);
    }
}

TEST(OperationQueue, LivesWhileItsOperationsRunAfterItsCreatorLetGo) {
    auto gate = std::make_shared<Gate>();
    std::weak_ptr<OperationQueue> weak;
    {
        auto queue = OperationQueue::make(2);
        for (int k = 0; k < 5; ++k) queue->addOperation(std::make_shared<GatedOperation>(gate));
        weak = queue;
    }
    ASSERT_TRUE(gate->waitFor([](Gate& g) { return g.running == 2; }));
    EXPECT_FALSE(weak.expired());
    gate->openIt();
    EXPECT_TRUE(gate->waitFor([](Gate& g) { return g.finished == 5; }));
    // The last worker lets go of the queue once it is done.
    EXPECT_TRUE(norvia::test::eventually([&] { return weak.expired(); }));
}

TEST(OperationQueue, WaitingOnAnEmptyQueueReturnsAtOnce) {
    auto queue = OperationQueue::make();
    EXPECT_TRUE(queue->waitUntilAllOperationsAreFinished(0.0));
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(queue->operationCount(), 0u);
}

}  // namespace
}  // namespace norvia::platform
