// What a forked child of this process renews. A child has only the thread that called fork(): a lock
// that another thread held at that moment stays held in the child for good, and whatever that thread
// was in the middle of stays half done. So the platform has one child handler, run in the child right
// after fork(), which renews every lock of the platform the child may take and lets each part forget
// what belonged to the parent (connections, kept writes, threads); no part compares process ids.
//
// SQLite's own locks cannot be renewed: a call into SQLite must never be cut by a fork. Such calls
// pass the fork gate; fork() waits at the gate until the calls in progress are out, and holds new
// ones off until it has returned. A call that sleeps inside SQLite (waiting for another process's
// lock) lets go of the gate while it sleeps, so a fork never waits for another process.
//
// Internal to the platform layer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>

namespace norvia::platform::forking {

// Runs fn in every child forked from now on, after the functions registered before it. fn runs with
// only the child's one thread: it must not wait for anything.
void inChild(void (*fn)());

// Makes *m a new, unlocked mutex in every child forked from now on. The mutex must live for the
// process.
void renewInChild(std::mutex* m);

// Keeps what a child's handler takes out of the parent's state reachable for the rest of the child's
// life. It is never destroyed: its destructor would run the parent's code (join the parent's threads,
// close its connections, take locks other threads held at the fork).
void leaveUndestroyed(const void* leftover);
template <class T>
void leaveUndestroyed(T&& value) {
    leaveUndestroyed(static_cast<const void*>(new std::remove_cvref_t<T>(std::forward<T>(value))));
}

// The gate that fork() waits at. Once a fork waits, new calls wait behind it, so a stream of short
// calls cannot hold a fork off; a call resuming after a wait goes in ahead of it.
//
// Order: a call takes its own locks first and the gate last. Holding the gate it never waits: it
// sleeps inside SQLite without the gate (GatePass::Asleep), and takes a lock of another store with
// LockWithoutGate, which lets go of the gate while it waits.
class Gate {
public:
    void enter(bool resuming);
    void leave();
    void lockForFork();
    void unlockAfterFork();

private:
    std::mutex m_;
    std::condition_variable cv_;
    int inside_ = 0;
    int forksWaiting_ = 0;
    bool forking_ = false;
};

// The current gate (a child gets a new one).
Gate& gate();

// Holds the gate for a scope. Nested passes on one thread hold it once. While a thread sleeps inside
// a call (a busy wait), asleep() lets go of the gate until the returned scope ends.
class GatePass {
public:
    GatePass();
    ~GatePass();
    GatePass(const GatePass&) = delete;
    GatePass& operator=(const GatePass&) = delete;

    // Whether this thread holds the gate now.
    static bool held();

    class Asleep {
    public:
        Asleep();
        ~Asleep();
        Asleep(const Asleep&) = delete;
        Asleep& operator=(const Asleep&) = delete;

    private:
        bool released_ = false;
    };

private:
    bool outer_ = false;
};

// A lock of the platform's stores (a database's, the notification centre's): taken like
// std::unique_lock, except that a thread holding the gate lets go of it while it waits, so that a
// fork waiting at the gate never waits for a thread that waits for this lock.
class LockWithoutGate {
public:
    explicit LockWithoutGate(std::mutex& m) : lk_(m, std::defer_lock) {
        if (!GatePass::held()) {
            lk_.lock();
        } else if (!lk_.try_lock()) {
            GatePass::Asleep asleep;
            lk_.lock();
        }
    }
    LockWithoutGate(const LockWithoutGate&) = delete;
    LockWithoutGate& operator=(const LockWithoutGate&) = delete;
    void unlock() { lk_.unlock(); }

private:
    std::unique_lock<std::mutex> lk_;
};

}  // namespace norvia::platform::forking
