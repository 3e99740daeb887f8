#include "platform/ui/PixelRelease.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/Threads.h"

namespace norvia::platform::ui {

namespace {

// The buffers waiting to be freed and the thread that frees them, started with the first one. Never
// destroyed: the main thread may still let go of images while the process exits.
struct Releaser {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> waiting;
    bool started = false;
};

std::atomic<Releaser*> gReleaser{nullptr};
std::atomic<std::uint64_t> gFreedApart{0};

void run(Releaser* r) {
    threads::prepareCurrentThread();
    std::unique_lock<std::mutex> lk(r->m);
    for (;;) {
        r->cv.wait(lk, [r] { return !r->waiting.empty(); });
        std::vector<std::string> batch;
        batch.swap(r->waiting);
        lk.unlock();
        const std::size_t n = batch.size();
        batch.clear();
        batch.shrink_to_fit();
        gFreedApart.fetch_add(n);
        lk.lock();
    }
}

// A child of fork has none of its parent's threads: it starts a releaser of its own (what its parent
// had waiting stays with the parent's, unused).
void forgetAfterFork() { gReleaser.store(new Releaser); }

Releaser& releaser() {
    static std::once_flag once;
    std::call_once(once, [] {
        gReleaser.store(new Releaser);
        ::pthread_atfork(nullptr, nullptr, &forgetAfterFork);
    });
    return *gReleaser.load();
}

}  // namespace

void releasePixels(std::string& pixels) {
    if (pixels.capacity() < kLargePixelBufferBytes || !dispatch::isMainThread()) {
        std::string().swap(pixels);
        return;
    }
    Releaser& r = releaser();
    bool start = false;
    {
        std::lock_guard<std::mutex> lk(r.m);
        r.waiting.push_back(std::move(pixels));
        start = !std::exchange(r.started, true);
    }
    pixels = std::string();
    if (start) {
        try {
            std::thread([p = &r] { run(p); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: this one frees what waits, as it would have without the releaser.
            std::vector<std::string> batch;
            std::lock_guard<std::mutex> lk(r.m);
            batch.swap(r.waiting);
            r.started = false;
        }
    }
    r.cv.notify_one();
}

std::uint64_t pixelBuffersFreedApart() { return gFreedApart.load(); }

}  // namespace norvia::platform::ui
