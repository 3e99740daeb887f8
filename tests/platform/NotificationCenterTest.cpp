/*
 * Exercises the notification center: which thread a block runs on, which notifications reach it,
 * and when it stops being called. Each test makes a center of its own, so observers do not leak
 * from one test to another. Posting runs observers without a queue before it returns and hands the
 * others to their queue, so the tests wait with an empty sync on the serial queue before they read
 * results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/NotificationCenter.h"

using namespace norvia::platform;

TEST(NotificationCenter, NullQueueRunsOnPostingThreadQueueRunsThere) {
    NotificationCenter center;
    auto queue = dispatch::Queue::makeSerial("test.nc.queue");
    std::thread::id inlineThread, queuedThread;
    std::atomic<bool> queuedDone{false};
    std::string seenName;
    nlohmann::json seenInfo;
    int sender = 0;
    auto t1 = center.addObserver("N", nullptr, [&](const Notification& n) {
        inlineThread = std::this_thread::get_id();
        seenName = n.name;
        seenInfo = n.userInfo.value_or(nullptr);
        EXPECT_EQ(n.object, &sender);
    });
    auto t2 = center.addObserver("N", queue, [&](const Notification& n) {
        queuedThread = std::this_thread::get_id();
        EXPECT_EQ(n.userInfo->at("k"), 1);
        queuedDone = true;
    });
    // Fails the test if a notification is matched to an observer of a different name.
    center.addObserver("Other", nullptr, [&](const Notification&) { ADD_FAILURE() << "wrong name delivered"; });

    std::thread poster([&] { center.post("N", &sender, nlohmann::json{{"k", 1}}); });
    // Taken before the join, because a joined thread no longer has an id.
    std::thread::id posterId = poster.get_id();
    poster.join();
    EXPECT_EQ(inlineThread, posterId);
    EXPECT_EQ(seenName, "N");
    EXPECT_EQ(seenInfo["k"], 1);
    // The queue is serial, so this returns only after the delivery queued earlier has run.
    queue->sync([] {});
    EXPECT_TRUE(queuedDone);
    EXPECT_NE(queuedThread, posterId);
}

TEST(NotificationCenter, ObjectFilterAndEmptyNameObservesAll) {
    NotificationCenter center;
    int a = 0, b = 0;
    int fromA = 0, all = 0;
    center.addObserver("N", &a, nullptr, [&](const Notification&) { ++fromA; });
    // An empty name matches every name: two posts of N and one of M make 3, while the observer
    // bound to a sees one.
    center.addObserver("", nullptr, [&](const Notification&) { ++all; });
    center.post("N", &a);
    center.post("N", &b);
    center.post("M");
    EXPECT_EQ(fromA, 1);
    EXPECT_EQ(all, 3);
}

TEST(NotificationCenter, RemovedObserverIsNeverCalledEvenWithDeliveryQueued) {
    NotificationCenter center;
    auto queue = dispatch::Queue::makeSerial("test.nc.remove");
    dispatch::Semaphore gate;
    // Without this block the delivery could run before the removal, and the test would show
    // nothing.
    queue->async([&] { gate.wait(); });  // hold the queue so the delivery waits
    std::atomic<int> calls{0};
    auto token = center.addObserver("N", queue, [&](const Notification&) { ++calls; });
    auto inlineToken = center.addObserver("N", nullptr, [&](const Notification&) { ++calls; });
    center.post("N");
    EXPECT_EQ(calls, 1);  // the inline one
    center.removeObserver(token);
    center.removeObserver(inlineToken);
    // Lets the held delivery come up after its observer was removed; it must be dropped then, not
    // only when posted.
    gate.signal();
    queue->sync([] {});
    center.post("N");
    queue->sync([] {});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(center.observerCount("N"), 0u);
}

TEST(NotificationCenter, OwnedObserverStopsWhenOwnerIsGoneAndCanBeRemovedByOwner) {
    NotificationCenter center;
    int calls = 0;
    auto owner = std::make_shared<int>(7);
    center.addObserver(owner, "N", nullptr, nullptr, [&](const Notification&) { ++calls; });
    center.post("N");
    EXPECT_EQ(calls, 1);
    owner.reset();
    center.post("N");
    EXPECT_EQ(calls, 1);
    // The observer of the lost owner is no longer counted, though it was not removed by hand.
    EXPECT_EQ(center.observerCount(), 0u);

    auto other = std::make_shared<int>(8);
    center.addObserver(other, "N", nullptr, nullptr, [&](const Notification&) { ++calls; });
    center.addObserver(other, "M", nullptr, nullptr, [&](const Notification&) { ++calls; });
    // Owner and name together remove only the M observer; the call with the owner alone further
    // down takes the rest.
    center.removeObserver(other.get(), "M");
    center.post("M");
    EXPECT_EQ(calls, 1);
    center.removeObserver(other.get());
    center.post("N");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, ObserverMayRemoveItselfAndAddOthersWhileBeingCalled) {
    NotificationCenter center;
    std::shared_ptr<ObserverToken> token;
    int calls = 0, added = 0;
    // The token is captured by reference because it is assigned only when addObserver returns,
    // which is before the first post.
    token = center.addObserver("N", nullptr, [&](const Notification&) {
        ++calls;
        center.removeObserver(token);
        center.addObserver("N", nullptr, [&](const Notification&) { ++added; });
    });
    center.post("N");  // no deadlock: no lock is held while the block runs
    // The observer added during the first post was not called for it, so this second post brings
    // added to 1.
    center.post("N");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(added, 1);
}

TEST(NotificationCenter, ConcurrentPostsAndRemovalsAreSafe) {
    NotificationCenter center;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto tok = center.addObserver("N", nullptr, [&](const Notification&) { ++calls; });
                center.post("N");
                center.removeObserver(tok);
            }
        });
    for (auto& t : threads) t.join();
    // Four threads post 200 times, and each post reaches at least the poster's own observer: 800.
    // Observers of other threads may be present too, so there is no upper bound.
    EXPECT_GE(calls.load(), 800);
    EXPECT_EQ(center.observerCount(), 0u);
}
