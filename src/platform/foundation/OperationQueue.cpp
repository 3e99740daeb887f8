/*
 * Runs queued operations on detached worker threads that exist only while there is work.
 * addOperation appends under m_ and starts a worker when the limit allows; each worker takes
 * operations from the front until pending_ is empty, then leaves. pending_, running_ and workers_
 * share that one mutex, and idle_ is signalled once nothing is pending or running.
 */
#include "NorviaPlatform/OperationQueue.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "NorviaPlatform/Threads.h"

namespace norvia::platform {

namespace {

// An exception that escapes an operation ends the process through std::terminate, with the stack
// of its throw, as an uncaught exception does.
void run(Operation& operation) noexcept { operation.main(); }

}  // namespace

std::shared_ptr<OperationQueue> OperationQueue::make(size_t maxConcurrent) {
    return std::make_shared<OperationQueue>(maxConcurrent);
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
    if (!operation) return;
    bool startWorker = false;
    {
        std::lock_guard<std::mutex> lock(m_);
        pending_.push_back(std::move(operation));
        // Starts a worker only if the operations outnumber the workers: with a limit of 4, two
        // running and one just queued, 2 < 1 + 2 adds a third.
        if (workers_ < maxConcurrent_ && workers_ < pending_.size() + running_) {
            ++workers_;
            startWorker = true;
        }
    }
    if (!startWorker) return;
    try {
        // The captured shared_ptr keeps the queue alive for as long as the detached thread runs.
        std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (...) {
        // No thread to be had: run the work here rather than leave it waiting forever.
        work();
    }
}

size_t OperationQueue::operationCount() const {
    std::lock_guard<std::mutex> lock(m_);
    return pending_.size() + running_;
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock<std::mutex> lock(m_);
    idle_.wait(lock, [this] { return pending_.empty() && running_ == 0; });
}

bool OperationQueue::waitUntilAllOperationsAreFinished(double timeoutSeconds) {
    std::unique_lock<std::mutex> lock(m_);
    // Negative, zero and NaN timeouts become 0, a single check; the cap of 1e9 seconds is 1e18
    // nanoseconds, which still fits a 64-bit count.
    const auto limit = std::chrono::duration<double>(timeoutSeconds > 0 ? std::min(timeoutSeconds, 1e9) : 0.0);
    return idle_.wait_for(lock, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
                          [this] { return pending_.empty() && running_ == 0; });
}

void OperationQueue::work() {
    threads::prepareCurrentThread();
    std::unique_lock<std::mutex> lock(m_);
    while (!pending_.empty()) {
        std::shared_ptr<Operation> operation = std::move(pending_.front());
        pending_.pop_front();
        ++running_;
        lock.unlock();
        threads::prepareCurrentThread();
        run(*operation);
        // Dropped while unlocked, so a destructor that calls back into the queue does not
        // deadlock, and before running_ falls, so waiters see this reference gone.
        operation.reset();
        lock.lock();
        --running_;
    }
    // Done under the same lock that saw pending_ empty: a later addOperation sees the lower count
    // and can start a new worker.
    --workers_;
    if (running_ == 0 && pending_.empty()) idle_.notify_all();
}

}  // namespace norvia::platform
