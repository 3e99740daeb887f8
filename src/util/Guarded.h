// A value behind its own mutex, for the process-wide state holders of the layers: getters copy the
// value out, setters swap it in and release the previous value after the lock is dropped, and
// update() runs its argument under the lock (so the argument must call nothing outside the SDK).
#pragma once

#include <mutex>
#include <utility>

namespace norvia {

template <typename T>
class Guarded {
public:
    explicit Guarded(T initial = T{}) : value_(std::move(initial)) {}

    T get() const {
        std::lock_guard<std::mutex> lk(m_);
        return value_;
    }
    void set(T value) {
        {
            std::lock_guard<std::mutex> lk(m_);
            std::swap(value_, value);
        }
        // The previous value is destroyed here, outside the lock.
    }
    template <typename Fn>
    void update(Fn&& fn) {
        std::lock_guard<std::mutex> lk(m_);
        fn(value_);
    }

private:
    mutable std::mutex m_;
    T value_;
};

}  // namespace norvia
