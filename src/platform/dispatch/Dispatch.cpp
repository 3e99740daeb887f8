/*
 * Runs blocks on serial, global and main queues, and drives delays, timers and timed waits from a
 * replaceable clock. Serial and global queues own threads, while main-queue blocks run only when a
 * thread services them through RunLoop. A delayed block waits in the clock, which on its deadline
 * hands it to the target queue; timers take the same path and arm themselves again at each firing.
 * Queued blocks pass through runBlock, which records the current queue for the thread, and the
 * locks of queues and clocks are released while a block runs.
 */
#include "NorviaPlatform/Dispatch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "NorviaPlatform/Threads.h"

namespace norvia::platform::dispatch {

namespace {

using steady = std::chrono::steady_clock;

// The queue whose block this thread is running. It is null outside blocks and also while a clock
// fires an item, since a firing belongs to no queue.
thread_local const Queue* tlsCurrentQueue = nullptr;

// An exception that escapes a block ends the process, as an uncaught exception does: it leaves this
// noexcept call, so std::terminate runs (and with it the crash handler) while the stack of the
// throw is still there, whatever the thread that services the queue would have caught.
void invokeBlock(Block& block) noexcept { block(); }

void runBlock(const Queue* q, Block& block) {
    threads::prepareCurrentThread();  // a thread that was running when a start hook came runs it now
    // Blocks can nest: a main-queue block may call RunLoop::runUntil, which services another one.
    // Putting the old value back keeps the outer block's queue right after the inner block ends.
    const Queue* saved = tlsCurrentQueue;
    tlsCurrentQueue = q;
    invokeBlock(block);
    tlsCurrentQueue = saved;
}

// Timer thread for the system clock: fires each scheduled item at its deadline.
class SystemScheduler {
public:
    static SystemScheduler& shared() {
        static SystemScheduler* s = new SystemScheduler();  // lives for the process, never joined
        return *s;
    }
    void schedule(steady::time_point deadline, Block fire) {
        {
            std::lock_guard<std::mutex> lk(m_);
            // A multimap lets several items share a deadline; equal keys keep their insertion
            // order, so they fire in the order they were scheduled.
            items_.emplace(deadline, std::move(fire));
        }
        // The loop may be asleep until a later deadline; waking it makes it look again at the
        // earliest item.
        cv_.notify_one();
    }

private:
    SystemScheduler() {
        std::thread([this] { loop(); }).detach();
    }
    void loop() {
        threads::prepareCurrentThread();
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            if (items_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto it = items_.begin();
            // A wake-up may come from a new item or for no reason, so the loop goes back and
            // checks the first deadline again instead of assuming it has passed.
            if (it->first > steady::now()) {
                cv_.wait_until(lk, it->first);
                continue;
            }
            Block fire = std::move(it->second);
            items_.erase(it);
            // The item is out of the map before the lock is dropped, and the lock is dropped
            // because a firing timer calls schedule() again, which takes the same mutex.
            lk.unlock();
            runBlock(nullptr, fire);
            lk.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::multimap<steady::time_point, Block> items_;
};

std::mutex gClockMutex;
// Callers hold gClockMutex. The slot is allocated and never freed, so detached threads can still
// read it while the process exits.
std::shared_ptr<Clock>& clockSlot() {
    static std::shared_ptr<Clock>* slot = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
    return *slot;
}

// ---- queues --------------------------------------------------------------------------------------

class SerialQueue final : public Queue {
public:
    // The thread gets its own reference to the shared state, so the mutex and the deque outlive
    // the queue object if the destructor has to detach.
    explicit SerialQueue(std::string label) : Queue(std::move(label)), st_(std::make_shared<St>()) {
        auto st = st_;
        th_ = std::thread([this, st] { loop(st); });
        st->tid = th_.get_id();
    }
    ~SerialQueue() override {
        {
            std::lock_guard<std::mutex> lk(st_->m);
            st_->closed = true;
        }
        st_->cv.notify_all();
        // The last reference may be dropped by a block running on this very queue, and a thread
        // cannot join itself. From another thread the join waits until the blocks already queued
        // have run.
        if (th_.get_id() == std::this_thread::get_id()) th_.detach();
        else th_.join();
    }
    void async(Block block) override {
        {
            std::lock_guard<std::mutex> lk(st_->m);
            st_->q.push_back(std::move(block));
        }
        st_->cv.notify_one();
    }
    bool isCurrent() const override { return std::this_thread::get_id() == th_.get_id(); }

private:
    struct St {
        std::mutex m;
        std::condition_variable cv;
        std::deque<Block> q;
        bool closed = false;
        std::thread::id tid;
    };
    void loop(std::shared_ptr<St> st) {
        threads::prepareCurrentThread();
        std::unique_lock<std::mutex> lk(st->m);
        for (;;) {
            st->cv.wait(lk, [&] { return !st->q.empty() || st->closed; });
            if (st->q.empty()) return;  // closed and drained
            Block b = std::move(st->q.front());
            st->q.pop_front();
            lk.unlock();
            runBlock(this, b);
            // Destroys the block's captures before the lock is taken again: a captured object's
            // destructor may call async() on this queue, which would deadlock on the held mutex.
            b = nullptr;
            lk.lock();
        }
    }
    std::shared_ptr<St> st_;
    std::thread th_;
};

class GlobalQueue final : public Queue {
public:
    GlobalQueue() : Queue("com.norvia.platform.global") {
        // Between 4 and 8 workers: 2 cores give 4, 6 give 6, 16 give 8, and an unknown count,
        // reported as 0, gives 4. The threads are detached and use this object, which
        // Queue::global() never frees.
        unsigned n = std::max(4u, std::min(8u, std::thread::hardware_concurrency()));
        for (unsigned i = 0; i < n; ++i) std::thread([this] { loop(); }).detach();
    }
    void async(Block block) override {
        {
            std::lock_guard<std::mutex> lk(m_);
            q_.push_back(std::move(block));
        }
        cv_.notify_one();
    }
    // Many threads serve this queue, so the running block's queue is compared, not a thread id. A
    // sync() from inside a global block therefore runs in place.
    bool isCurrent() const override { return tlsCurrentQueue == this; }

private:
    void loop() {
        threads::prepareCurrentThread();
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            cv_.wait(lk, [&] { return !q_.empty(); });
            Block b = std::move(q_.front());
            q_.pop_front();
            lk.unlock();
            runBlock(this, b);
            b = nullptr;
            lk.lock();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Block> q_;
};

class MainQueue final : public Queue {
public:
    MainQueue() : Queue("com.norvia.platform.main") {}
    void async(Block block) override {
        {
            std::lock_guard<std::mutex> lk(m);
            q.push_back(std::move(block));
        }
        cv.notify_all();
    }
    bool isCurrent() const override {
        // The main thread counts as being on this queue even outside a block, for example in
        // start-up code or while a manual clock fires an item there.
        return tlsCurrentQueue == this || (tlsCurrentQueue == nullptr && isMainThread());
    }

    // Runs one block when one is queued, waiting at most `wait` for it. Returns whether one ran.
    bool serviceOne(steady::duration wait) {
        Block b;
        {
            std::unique_lock<std::mutex> lk(m);
            // stopFlag ends the wait early so that run() can return, but a block that is already
            // queued is still taken and run. A wait of zero only looks at the queue.
            if (q.empty() && wait > steady::duration::zero())
                cv.wait_for(lk, wait, [&] { return !q.empty() || stopFlag; });
            if (q.empty()) return false;
            b = std::move(q.front());
            q.pop_front();
        }
        runBlock(this, b);
        return true;
    }

    std::mutex m;
    std::condition_variable cv;
    std::deque<Block> q;
    bool stopFlag = false;
};

MainQueue& mainQueueImpl() {
    static std::shared_ptr<Queue>* q = new std::shared_ptr<Queue>(std::make_shared<MainQueue>());
    return static_cast<MainQueue&>(**q);
}

}  // namespace

// ---- clocks --------------------------------------------------------------------------------------

double SystemClock::uptime() const { return std::chrono::duration<double>(steady::now().time_since_epoch()).count(); }
double SystemClock::now() const {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
void SystemClock::schedule(double delaySeconds, Block fire) const {
    // A negative delay counts as zero. The deadline is on the steady clock, so a change of the
    // system's wall time does not move it.
    auto d = std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(std::max(0.0, delaySeconds)));
    SystemScheduler::shared().schedule(steady::now() + d, std::move(fire));
}

struct ManualClock::State {
    mutable std::mutex m;
    double uptime = 0;
    double wall = 0;
    // Breaks ties between equal deadlines in scheduling order. It also keeps keys unique: without
    // it the map would drop the second of two items due at the same moment.
    uint64_t seq = 0;
    std::map<std::pair<double, uint64_t>, Block> items;
};

ManualClock::ManualClock(double wallStart) : state_(std::make_shared<State>()) { state_->wall = wallStart; }
double ManualClock::uptime() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->uptime;
}
double ManualClock::now() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->wall;
}
// Moves wall time only; deadlines are kept in uptime, so no pending item comes nearer or fires.
void ManualClock::setNow(double wallSeconds) {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->wall = wallSeconds;
}
size_t ManualClock::pendingCount() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->items.size();
}
void ManualClock::schedule(double delaySeconds, Block fire) const {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->items.emplace(std::make_pair(state_->uptime + std::max(0.0, delaySeconds), state_->seq++), std::move(fire));
}
// Fires the due items on the calling thread. With items at 1 and 3 and uptime 0, advance(2) sets
// the uptime to 1, runs the first, then sets it to 2 and leaves the other pending.
void ManualClock::advance(double seconds) {
    double target;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        target = state_->uptime + std::max(0.0, seconds);
    }
    // Fire due items one at a time, moving the clock to each deadline so that work scheduled by a
    // firing item (a repeating timer) sees the right time.
    for (;;) {
        Block fire;
        {
            std::lock_guard<std::mutex> lk(state_->m);
            auto it = state_->items.begin();
            if (it == state_->items.end() || it->first.first > target) {
                double delta = target - state_->uptime;
                state_->uptime = target;
                // Wall time is moved by the same step, not recomputed, so a value given to
                // setNow(), even by a firing item, stays in effect.
                state_->wall += delta;
                return;
            }
            double delta = it->first.first - state_->uptime;
            state_->uptime = it->first.first;
            state_->wall += delta;
            fire = std::move(it->second);
            state_->items.erase(it);
        }
        runBlock(nullptr, fire);
    }
}

// The returned reference holds until this thread calls clock() again after a replacement. Code
// that stores a clock or waits on it uses currentClock() instead.
const Clock& clock() {
    // The slot is only replaced by tests between scenarios; hold a reference for the caller's use.
    static thread_local std::shared_ptr<Clock> keep;
    std::lock_guard<std::mutex> lk(gClockMutex);
    keep = clockSlot();
    return *keep;
}
std::shared_ptr<const Clock> currentClock() {
    std::lock_guard<std::mutex> lk(gClockMutex);
    return clockSlot();
}
// Null brings back the system clock. Items already scheduled stay with the old clock, and a
// running timer keeps the clock it started with.
void setClock(std::shared_ptr<Clock> c) {
    std::lock_guard<std::mutex> lk(gClockMutex);
    clockSlot() = c ? std::move(c) : std::make_shared<SystemClock>();
}

// ---- queues --------------------------------------------------------------------------------------

std::shared_ptr<Queue> Queue::main() {
    static std::shared_ptr<Queue>* q = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { q = new std::shared_ptr<Queue>(mainQueueImpl().shared_from_this()); });
    return *q;
}
std::shared_ptr<Queue> Queue::global() {
    static std::shared_ptr<Queue>* q = new std::shared_ptr<Queue>(std::make_shared<GlobalQueue>());
    return *q;
}
std::shared_ptr<Queue> Queue::makeSerial(std::string label) { return std::make_shared<SerialQueue>(std::move(label)); }

void Queue::sync(Block block) {
    // Queueing and waiting here could block the thread that has to run the block, so it is run in
    // place, ahead of anything already queued.
    if (isCurrent()) {
        invokeBlock(block);
        return;
    }
    if (this == &mainQueueImpl() && isMainThread()) {
        invokeBlock(block);
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Capturing locals by reference works because sync() does not return before done is set.
    // Notifying under the lock keeps the waiter from leaving, and destroying the condition
    // variable, during the call.
    async([&] {
        block();
        std::lock_guard<std::mutex> lk(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return done; });
}

void Queue::asyncAfter(double delaySeconds, Block block) {
    // Holds the queue until the delay has passed, even if the caller drops its last reference. The
    // clock thread only passes the block on; the work runs on the queue.
    std::shared_ptr<Queue> self = shared_from_this();
    auto c = currentClock();
    c->schedule(delaySeconds, [self, b = std::move(block)]() mutable { self->async(std::move(b)); });
}

// On Linux the thread id of a process's first thread equals the process id.
bool isMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

std::string currentQueueLabel() { return tlsCurrentQueue ? tlsCurrentQueue->label() : std::string(); }

// ---- run loop ------------------------------------------------------------------------------------

RunLoop& RunLoop::main() {
    static RunLoop* r = new RunLoop();
    return *r;
}

void RunLoop::run() {
    auto& mq = mainQueueImpl();
    {
        std::lock_guard<std::mutex> lk(mq.m);
        // Clears an earlier request, so a stop() made before run() starts has no effect.
        mq.stopFlag = false;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(mq.m);
            if (mq.stopFlag) return;
        }
        mq.serviceOne(std::chrono::milliseconds(50));
    }
}

void RunLoop::stop() {
    auto& mq = mainQueueImpl();
    {
        std::lock_guard<std::mutex> lk(mq.m);
        mq.stopFlag = true;
    }
    mq.cv.notify_all();
}

bool RunLoop::runUntil(const std::function<bool()>& pred, double timeoutSeconds) {
    auto& mq = mainQueueImpl();
    auto deadline =
        steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
        if (pred()) return true;
        auto now = steady::now();
        if (now >= deadline) return pred();
        // The predicate may depend on state that other threads change without waking the main
        // queue, so it is tested again at least every 2 ms while no block is running.
        auto slice = std::min<steady::duration>(deadline - now, std::chrono::milliseconds(2));
        mq.serviceOne(slice);
    }
}

void RunLoop::runFor(double seconds) {
    auto& mq = mainQueueImpl();
    auto deadline =
        steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
    // The wait is worked out anew after each block: with 100 ms asked for and a block that took 30
    // ms, the next wait is at most 70 ms. A long block can overrun the end.
    for (auto now = steady::now(); now < deadline; now = steady::now()) mq.serviceOne(deadline - now);
}

// Also runs blocks queued by the blocks it runs, so a block that keeps queueing itself would never
// let this return.
size_t RunLoop::drain() {
    size_t n = 0;
    while (mainQueueImpl().serviceOne(steady::duration::zero())) ++n;
    return n;
}

// ---- semaphore -----------------------------------------------------------------------------------

struct Semaphore::State {
    std::mutex m;
    std::condition_variable cv;
    long count = 0;
};

Semaphore::Semaphore(long value) : state_(std::make_unique<State>()) { state_->count = value; }
Semaphore::~Semaphore() = default;

void Semaphore::signal() {
    // Notify while holding the lock: a waiter that wakes may destroy the semaphore at once.
    std::lock_guard<std::mutex> lk(state_->m);
    ++state_->count;
    state_->cv.notify_one();
}

void Semaphore::wait() {
    std::unique_lock<std::mutex> lk(state_->m);
    state_->cv.wait(lk, [&] { return state_->count > 0; });
    --state_->count;
}

bool Semaphore::wait(double timeoutSeconds) {
    auto c = currentClock();
    const double deadline = c->uptime() + std::max(0.0, timeoutSeconds);
    std::unique_lock<std::mutex> lk(state_->m);
    for (;;) {
        // The count is looked at before the time, so a signal that arrives right at the deadline
        // still wins. A timeout of zero or less is a plain poll.
        if (state_->count > 0) {
            --state_->count;
            return true;
        }
        double left = deadline - c->uptime();
        if (left <= 0) return false;
        // A manual clock moves without telling us: look again every millisecond.
        auto slice = c->isManual() ? std::chrono::duration<double>(0.001) : std::chrono::duration<double>(left);
        state_->cv.wait_for(lk, std::chrono::duration_cast<steady::duration>(slice));
    }
}

// ---- timers --------------------------------------------------------------------------------------

struct Timer::State : std::enable_shared_from_this<Timer::State> {
    std::atomic<bool> valid{true};
    double interval = 0;
    std::shared_ptr<Queue> queue;
    std::function<void(Timer&)> block;
    // Weak, so the state does not keep its own Timer alive: when the caller drops the Timer, the
    // ticks stop.
    std::weak_ptr<Timer> owner;
    std::shared_ptr<const Clock> clock;

    void arm() {
        std::weak_ptr<State> weak = shared_from_this();
        clock->schedule(interval, [weak] {
            auto self = weak.lock();
            if (!self || !self->valid) return;
            // Validity is checked again inside the queued block, because the timer may be
            // invalidated while the tick waits in the queue.
            self->queue->async([weak] {
                auto s = weak.lock();
                if (!s || !s->valid) return;
                if (auto t = s->owner.lock()) s->block(*t);
            });
            // Arms the next tick without waiting for the block to run, so ticks can pile up behind
            // a block slower than the interval. The interval counts from this firing, so a late
            // one shifts those after it.
            self->arm();
        });
    }
};

std::shared_ptr<Timer> Timer::scheduledRepeating(double intervalSeconds, std::shared_ptr<Queue> queue,
                                                 std::function<void(Timer&)> block) {
    auto st = std::make_shared<State>();
    // With an interval of zero, ManualClock::advance() would find a new item due at the same
    // moment each time and never finish.
    st->interval = std::max(0.001, intervalSeconds);
    st->queue = std::move(queue);
    st->block = std::move(block);
    st->clock = currentClock();
    std::shared_ptr<Timer> t(new Timer(st));
    // Set before arm(), since a tick that finds no owner is dropped without calling the block.
    st->owner = t;
    st->arm();
    return t;
}
// Stops later ticks but does not interrupt or wait for a block that is already running.
void Timer::invalidate() { state_->valid = false; }
bool Timer::isValid() const { return state_->valid; }
Timer::~Timer() { state_->valid = false; }

}  // namespace norvia::platform::dispatch
