// Operation queues: operations run concurrently on the queue's own threads (at most maxConcurrent at
// a time). A queue whose operations are waiting or running stays alive while they do, also when its
// creator has let go of it: its worker threads hold it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "NorviaPlatform/Export.h"

namespace norvia::platform {

class Operation {
public:
    virtual ~Operation() = default;
    // The work. An exception that escapes it ends the process, as an uncaught exception does.
    virtual void main() = 0;
};

class NORVIA_PLATFORM_API OperationQueue : public std::enable_shared_from_this<OperationQueue> {
public:
    static std::shared_ptr<OperationQueue> make(size_t maxConcurrent = 4);

    void addOperation(std::shared_ptr<Operation> operation);
    // Operations waiting or running.
    size_t operationCount() const;
    // Blocks until every operation added so far has finished.
    void waitUntilAllOperationsAreFinished();
    // The same, for at most timeoutSeconds of real time (a guard against work that never ends, not a
    // delay of the app's own, so it does not follow the dispatch clock). True when all finished.
    bool waitUntilAllOperationsAreFinished(double timeoutSeconds);

    explicit OperationQueue(size_t maxConcurrent) : maxConcurrent_(maxConcurrent ? maxConcurrent : 1) {}

private:
    void work();

    const size_t maxConcurrent_;
    mutable std::mutex m_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<Operation>> pending_;
    size_t running_ = 0;
    size_t workers_ = 0;
};

}  // namespace norvia::platform
