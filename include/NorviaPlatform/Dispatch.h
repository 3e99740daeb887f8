// Dispatch: the main queue with its run loop, serial queues, the global concurrent queue,
// delayed work on a replaceable clock, counting semaphores and repeating timers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "NorviaPlatform/Export.h"

namespace norvia::platform::dispatch {

using Block = std::function<void()>;

// Time source for every delay, timed wait and timestamp in the platform and the SDK.
// uptime() is monotonic seconds; now() is wall-clock seconds since 1970.
class NORVIA_PLATFORM_API Clock {
public:
    virtual ~Clock() = default;
    virtual double uptime() const = 0;
    virtual double now() const = 0;
    virtual bool isManual() const { return false; }
    // Calls fire once delaySeconds have passed on this clock: from the platform's timer thread for the
    // system clock, from advance() for a manual one. fire must be quick (it hands work to a queue).
    virtual void schedule(double delaySeconds, Block fire) const = 0;
};

// The real clock (steady_clock and system_clock).
class NORVIA_PLATFORM_API SystemClock final : public Clock {
public:
    double uptime() const override;
    double now() const override;
    void schedule(double delaySeconds, Block fire) const override;
};

// A clock that only moves when a test advances it. advance() hands every delayed block that falls
// due to its queue before it returns, in deadline order, so a test can then pump the queue.
class NORVIA_PLATFORM_API ManualClock final : public Clock {
public:
    explicit ManualClock(double wallStart = 1700000000.0);
    double uptime() const override;
    double now() const override;
    bool isManual() const override { return true; }
    void schedule(double delaySeconds, Block fire) const override;
    // Blocks still waiting for their time.
    size_t pendingCount() const;
    void advance(double seconds);
    void setNow(double wallSeconds);  // moves wall time only

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The clock in force (a SystemClock until a test installs another).
NORVIA_PLATFORM_API const Clock& clock();
NORVIA_PLATFORM_API std::shared_ptr<const Clock> currentClock();
// Installs a clock; pass nullptr to restore the system clock. Pending delayed work keeps its deadline
// on the uptime line of the clock it was scheduled with.
NORVIA_PLATFORM_API void setClock(std::shared_ptr<Clock> clock);

// A block that lets an exception escape ends the process, as an uncaught exception does (the crash
// handler, when one is installed, reports it with the stack of the throw); nothing that services a
// queue, not even a caller's catch around RunLoop or sync, sees it.
class NORVIA_PLATFORM_API Queue : public std::enable_shared_from_this<Queue> {
public:
    virtual ~Queue() = default;

    // The main queue: serviced by whoever runs RunLoop::main().
    static std::shared_ptr<Queue> main();
    // The global concurrent queue (a small thread pool).
    static std::shared_ptr<Queue> global();
    // A new serial queue with its own thread.
    static std::shared_ptr<Queue> makeSerial(std::string label);

    virtual void async(Block block) = 0;
    // Runs the block on the queue and waits for it. Called from the queue itself it runs inline.
    virtual void sync(Block block);
    // Hands the block to the queue once the clock has moved on by delaySeconds.
    void asyncAfter(double delaySeconds, Block block);

    virtual bool isCurrent() const = 0;
    const std::string& label() const { return label_; }

protected:
    explicit Queue(std::string label) : label_(std::move(label)) {}

private:
    std::string label_;
};

// True on the process's main thread.
NORVIA_PLATFORM_API bool isMainThread();
// The label of the queue running the current block, or "" when none.
NORVIA_PLATFORM_API std::string currentQueueLabel();

// The main run loop. The host calls run(); tests pump with runUntil().
class NORVIA_PLATFORM_API RunLoop {
public:
    static RunLoop& main();

    // Services the main queue until stop() is called.
    void run();
    void stop();
    // Services the main queue until pred() is true or timeoutSeconds of real time have passed.
    // Returns pred()'s last value.
    bool runUntil(const std::function<bool()>& pred, double timeoutSeconds = 5.0);
    // Services the main queue for the given real time.
    void runFor(double seconds);
    // Runs every block queued on the main queue right now (and those they queue). Returns how many ran.
    size_t drain();

private:
    RunLoop() = default;
};

// Counting semaphore. A timed wait counts its time-out on the clock in force.
class NORVIA_PLATFORM_API Semaphore {
public:
    explicit Semaphore(long value = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void signal();
    void wait();
    // True when the semaphore was taken, false on time-out.
    bool wait(double timeoutSeconds);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A repeating timer that fires its block on a queue every interval on the clock in force.
class NORVIA_PLATFORM_API Timer {
public:
    static std::shared_ptr<Timer> scheduledRepeating(double intervalSeconds, std::shared_ptr<Queue> queue,
                                                     std::function<void(Timer&)> block);
    void invalidate();
    bool isValid() const;
    ~Timer();

    struct NORVIA_PLATFORM_LOCAL State;

private:
    explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace norvia::platform::dispatch
