#include "platform/foundation/ForkRule.h"

#include <pthread.h>

#include <new>
#include <vector>

namespace norvia::platform::forking {

namespace {

struct Handlers {
    std::mutex m;
    std::vector<void (*)()> functions;
    std::vector<std::mutex*> mutexes;
};

// Never destroyed: a child may be forked while the process exits.
Handlers& handlers() {
    static auto* h = new Handlers();
    return *h;
}

Gate* gGate = new Gate();

thread_local int tPasses = 0;  // passes this thread holds (nested ones hold the gate once)

void prepare() {
    // The gate first: a call inside it may still register what it renews (a part's first use), and
    // the fork waits for it to leave. Then the handlers: registering while a fork is under way waits.
    gGate->lockForFork();
    handlers().m.lock();
}

void parent() {
    gGate->unlockAfterFork();
    handlers().m.unlock();
}

void child() {
    // The forking thread held both, and is the child's only thread: the handlers' lock it lets go of
    // as the parent does; the gate, whose waiters were the parent's threads, is made anew.
    leaveUndestroyed(static_cast<const void*>(gGate));
    gGate = new Gate();
    auto& h = handlers();
    h.m.unlock();
    for (std::mutex* m : h.mutexes) new (m) std::mutex();
    // By index: a handler may register more (a part's first use in the child).
    for (size_t i = 0; i < h.functions.size(); ++i) h.functions[i]();
}

[[maybe_unused]] const bool kInstalled = [] {
    handlers();
    return ::pthread_atfork(prepare, parent, child) == 0;
}();

}  // namespace

void inChild(void (*fn)()) {
    auto& h = handlers();
    std::lock_guard<std::mutex> lk(h.m);
    h.functions.push_back(fn);
}

void leaveUndestroyed(const void* leftover) {
    static auto* kept = new std::vector<const void*>();
    kept->push_back(leftover);
}

void renewInChild(std::mutex* m) {
    auto& h = handlers();
    std::lock_guard<std::mutex> lk(h.m);
    h.mutexes.push_back(m);
}

void Gate::enter(bool resuming) {
    std::unique_lock<std::mutex> lk(m_);
    // A call waking inside SQLite goes on ahead of a fork that waits: it may hold a lock that a call
    // inside the gate is waiting for.
    cv_.wait(lk, [&] { return !forking_ && (resuming || forksWaiting_ == 0); });
    ++inside_;
}

void Gate::leave() {
    std::lock_guard<std::mutex> lk(m_);
    if (--inside_ == 0) cv_.notify_all();
}

void Gate::lockForFork() {
    std::unique_lock<std::mutex> lk(m_);
    ++forksWaiting_;
    cv_.wait(lk, [&] { return !forking_ && inside_ == 0; });
    --forksWaiting_;
    forking_ = true;
}

void Gate::unlockAfterFork() {
    std::lock_guard<std::mutex> lk(m_);
    forking_ = false;
    cv_.notify_all();
}

Gate& gate() { return *gGate; }

GatePass::GatePass() {
    if (tPasses++ == 0) {
        outer_ = true;
        gate().enter(false);
    }
}

GatePass::~GatePass() {
    --tPasses;
    if (outer_) gate().leave();
}

bool GatePass::held() { return tPasses > 0; }

GatePass::Asleep::Asleep() {
    if (tPasses > 0) {
        released_ = true;
        gate().leave();
    }
}

GatePass::Asleep::~Asleep() {
    if (released_) gate().enter(true);
}

}  // namespace norvia::platform::forking
